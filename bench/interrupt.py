"""benchlaunch interrupted at random moments: how many runs crash.

Starts its own AWS emulator (moto server on loopback) that holds every
request a fixed time before answering (150 ms by default, so that the record
threads overlap for a while), and the lab's address-echo stand-in.  Each run
lays out a fresh VPC of 8 test-config records (or as many as given) and
starts the installed ``benchlaunch`` console script; every fourth run is a
revert of a deployment made just before it.  Once the record threads have
begun (their first line), the run gets SIGINT (or, every fifth run, SIGTERM)
after a random delay of up to ten request times, and the bench waits for it
to end.

A run counts as crashed when the process died of a signal other than the one
it was sent, or printed a fatal error of the interpreter (faulthandler is on).
It also counts runs that ended with another status than 130 (SIGINT) or 143
(SIGTERM), interrupted runs whose last console line is not the ERROR line
that says so (a thread still at work after it, or a traceback), runs that
left a partial output test config, and the time from the signal to the end of
the process.

    .venv/bin/python bench/interrupt.py [runs] [latency_ms] [records]

Fewer and shorter records (3 records at 50 ms) interrupt the main thread's
join of the first record thread while that thread is still the last one
working more often: the setting that crashed most often before the record
threads were made to stop and be joined after a signal.  Set PYTHONPATH to
a folder holding another build of the package to bench that build.
"""
import json
import os
import pathlib
import random
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from lab.aws import MotoServer, aws_environment  # noqa: E402
from lab.echo import echo_pki_in, start_address_echo  # noqa: E402
from lab.testvpc import IMAGE, TestVpc, closed_url, SITE_DIR  # noqa: E402

# lines that show the record threads at work
THREAD_LINES = ("- Create ulvena-test-ec2 in private", "- Delete ulvena-test-ec2 in", "- No attachment found")
EXPECTED = {signal.SIGINT: 130, signal.SIGTERM: 143}
INTERRUPTED = "  **Error** Run interrupted by "


def benchlaunch(cwd, env, *args):
    exe = os.path.join(os.path.dirname(sys.executable), "benchlaunch")
    argv = [exe, "--test_config", "config.json", "--backup_folder", "backup", "--image", IMAGE,
            "--output_test_config", "out.json", *args]
    return subprocess.Popen(argv, cwd=cwd, env=env, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)


def interrupted_run(cwd, env, revert, signum, delay_range):
    """(status, stderr, seconds from the signal to the end, output state)."""
    proc = benchlaunch(cwd, env, *(["--revert"] if revert else []))
    lines = []
    started = threading.Event()

    def read():
        for line in proc.stderr:
            lines.append(line)
            if line.startswith(THREAD_LINES):
                started.set()
        started.set()
    reader = threading.Thread(target=read)
    reader.start()
    started.wait(120)
    time.sleep(random.uniform(*delay_range))
    sent = time.monotonic()
    if proc.poll() is None:
        proc.send_signal(signum)
    try:
        status = proc.wait(60)
    except subprocess.TimeoutExpired:
        proc.kill()
        status = proc.wait()
    ended = time.monotonic() - sent
    reader.join()
    out = pathlib.Path(cwd) / "out.json"
    if not out.exists():
        output = "none"
    else:
        try:
            json.loads(out.read_text())
            output = "whole"
        except ValueError:
            output = "partial"
    return status, "".join(lines), ended, output


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    latency_ms = float(sys.argv[2]) if len(sys.argv) > 2 else 150
    records = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    random.seed(os.environ.get("BENCH_SEED"))
    # A shell starts background jobs with SIGINT ignored, and the runs would
    # inherit that; with a handler of its own here they start with the default.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    crashes, odd_status, untidy, partial, times, statuses = [], [], [], 0, [], {}
    with tempfile.TemporaryDirectory(prefix="bench-interrupt-") as tmp:
        server = MotoServer(tmp, latency_ms=latency_ms)
        echo = start_address_echo(echo_pki_in(tmp))
        try:
            env = dict(os.environ)
            env.update(aws_environment(tmp, server.url))
            env.update(PYTHONPATH=os.pathsep.join(filter(None, [SITE_DIR, os.environ.get("PYTHONPATH")])),
                       PYTHONFAULTHANDLER="1", REQUESTS_CA_BUNDLE=echo.ca_file,
                       LAB_PUBLIC_IP_URL=echo.url("/"), LAB_METADATA_URL=closed_url())
            os.environ.update(aws_environment(tmp, server.url))
            import boto3
            for n in range(runs):
                server.reset()
                cwd = pathlib.Path(tmp) / f"run{n}"
                cwd.mkdir()
                vpc = TestVpc(boto3.client("ec2"), records)
                vpc.write_config(cwd / "config.json")
                revert = n % 4 == 3
                if revert:
                    setup = benchlaunch(cwd, env)
                    setup.communicate()
                    (cwd / "out.json").unlink(missing_ok=True)
                signum = signal.SIGTERM if n % 5 == 4 else signal.SIGINT
                # the record threads of one run take about 13 request times
                status, err, ended, output = interrupted_run(cwd, env, revert, signum, (0, 10 * latency_ms / 1000))
                statuses[status] = statuses.get(status, 0) + 1
                times.append(ended)
                kind = f"run {n} ({'revert' if revert else 'deploy'}, {signal.Signals(signum).name})"
                if (status < 0 and status != -signum) or "Fatal Python error" in err:
                    crashes.append(kind)
                    print(f"{kind} crashed; its last console lines:\n" + "\n".join(err.splitlines()[-40:]))
                elif status != EXPECTED[signum] and status != 0:
                    odd_status.append(f"{kind}: status {status}")
                elif status != 0 and not (err.splitlines() or [""])[-1].startswith(INTERRUPTED):
                    untidy.append(kind)
                partial += output == "partial"
                print(f"{kind}: status {status}, ended {ended:.2f} s after the signal, output {output}",
                      flush=True)
        finally:
            echo.stop()
            server.stop()

    interrupted = runs - statuses.get(0, 0)
    print(f"\n{runs} runs of benchlaunch ({records} records, {latency_ms:g} ms per request), "
          f"{interrupted} of them interrupted (the others had ended before the signal)")
    print(f"  crashes: {len(crashes)}" + (f" ({', '.join(crashes)})" if crashes else ""))
    print(f"  other exit statuses: {len(odd_status)}" + (f" ({'; '.join(odd_status)})" if odd_status else ""))
    print(f"  interrupted runs not ending with their ERROR line: {len(untidy)}"
          + (f" ({', '.join(untidy)})" if untidy else ""))
    print(f"  statuses: {dict(sorted(statuses.items()))} (0: the run had ended before the signal)")
    print(f"  partial output test configs: {partial}")
    print(f"  time from the signal to the end: median {statistics.median(times):.2f} s, max {max(times):.2f} s")


if __name__ == "__main__":
    main()
