"""benchlaunch interrupted by SIGINT or SIGTERM while its record threads work,
run as a user runs it (the console script, as a subprocess) against the slow
AWS emulator (every request answered a little late, so that the threads are
caught in the middle), with the signal sent when a chosen console line shows
up.

An interrupted run must end within seconds with the shell's status for the
signal, never crash, stop its threads before they start new AWS work, say
what to do about what it left, and leave no output test config half written;
a revert run then removes what it left.
"""
import json
import signal
import subprocess
import threading
import time

import pytest

from lab.testvpc import Lab

INTERRUPTED = "  **Error** Run interrupted by {} - benchlaunch --revert removes what was created so far"


@pytest.fixture
def lab(slow_aws, tmp_path, address_echo):
    return Lab(tmp_path, address_echo, server=slow_aws)


def interrupt(lab, trigger, signum, *extra):
    """Starts a run, sends it `signum` once a console line starts with
    `trigger`; returns (status, console lines, seconds from the signal to the
    end)."""
    proc = lab.start("--output_test_config", "out.json", *extra)
    lines, sent = [], []

    def read():
        for line in proc.stderr:
            lines.append(line.rstrip("\n"))
            if not sent and line.startswith(trigger):
                sent.append(time.monotonic())
                proc.send_signal(signum)
    reader = threading.Thread(target=read)
    reader.start()
    try:
        status = proc.wait(120)
    finally:
        if proc.poll() is None:
            proc.kill()
        reader.join()
    assert sent, f"no line began with {trigger!r}:\n" + "\n".join(lines)
    return status, lines, time.monotonic() - sent[0]


def assert_interrupted_cleanly(lab, status, lines, seconds, signum):
    name = signal.Signals(signum).name
    assert status == 128 + signum, "\n".join(lines)
    console = "\n".join(lines)
    assert "Fatal Python error" not in console and "Traceback" not in console
    # the threads have stopped when the run says so: nothing comes after it
    assert lines[-1] == INTERRUPTED.format(name)
    assert INTERRUPTED.format(name) in (lab.path / "backup/log/ulvena_testlibs.log").read_text()
    assert seconds < 10
    # no output test config, whole or in part, and no file half written
    assert not (lab.path / "out.json").exists()
    assert [p.name for p in lab.path.rglob("*") if p.name.endswith(".tmp")] == []


def assert_revert_removes_everything(lab, vpc):
    run = lab.run("--revert")
    assert run.returncode == 0, run.stderr
    assert vpc.instances() == {}
    assert vpc.security_groups() == {}
    assert vpc.key_pair_name not in vpc.key_pairs()


@pytest.mark.parametrize("trigger, signum", [
    # the first instance launched: the other threads are launching theirs
    ("  Instance ulvena-test-ec2 ", signal.SIGINT),
    # second interfaces being attached
    ("- Attach network interface to ", signal.SIGTERM),
], ids=["first-launch", "attaching"])
def test_interrupted_deploy(lab, trigger, signum):
    vpc = lab.vpc(3)

    status, lines, seconds = interrupt(lab, trigger, signum)

    assert_interrupted_cleanly(lab, status, lines, seconds, signum)
    if trigger.startswith("  Instance"):
        # each thread stops at its next step: none gets as far as its interface
        assert not any(line.startswith("- Create network interface") for line in lines)
    assert_revert_removes_everything(lab, vpc)


def test_interrupted_revert(lab):
    vpc = lab.vpc(3)
    deployed = lab.run("--output_test_config", "deployed.json")
    assert deployed.returncode == 0, deployed.stderr
    assert len(json.loads((lab.path / "deployed.json").read_text())) == 3

    status, lines, seconds = interrupt(lab, "  terminate ", signal.SIGINT, "--revert")

    assert_interrupted_cleanly(lab, status, lines, seconds, signal.SIGINT)
    # the teardown of what the threads share never began
    assert not any(line.startswith("- Delete SG") for line in lines)
    assert_revert_removes_everything(lab, vpc)


# A record thread in a long pause, as in a waiter between two polls: no AWS
# request of its own will stop it soon.
PAUSING = """
import sys, time
from ulvena_testlibs.bin import benchlaunch

def create_ec2(**kwargs):
    print("- record thread pausing", file=sys.stderr, flush=True)
    time.sleep(30)

benchlaunch.createEc2 = create_ec2
sys.argv[0] = "benchlaunch"
benchlaunch.main()
"""


def test_a_second_signal_ends_the_run_at_once(aws, tmp_path, address_echo):
    lab = Lab(tmp_path, address_echo)
    lab.vpc(1)
    proc = lab.start(code=PAUSING)
    lines = []
    for line in proc.stderr:
        lines.append(line.rstrip("\n"))
        if line.startswith("- record thread pausing"):
            break
    proc.send_signal(signal.SIGINT)
    try:
        # the first signal waits for the thread to stop at its next step
        with pytest.raises(subprocess.TimeoutExpired):
            proc.wait(1)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        status = proc.wait(10)
    finally:
        if proc.poll() is None:
            proc.kill()
    lines += proc.stderr.read().splitlines()

    assert_interrupted_cleanly(lab, status, lines, time.monotonic() - sent, signal.SIGINT)
    assert time.monotonic() - sent < 5
