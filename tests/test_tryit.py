"""The README's "Try it" command, run as a user runs it.

The command is taken from the README (its first code block marked sh) and run
in a session of its own, so every process it starts can be found afterwards
by its session id. The run folder lands in the test's temp folder (TMPDIR).
"""
import ipaddress
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent
SCENARIO = REPO / "scripts" / "tryit.py"


def sh_blocks():
    text = (REPO / "README.md").read_text()
    return re.findall(r"^```sh\n(.*?)^```", text, re.M | re.S)


def session_processes(sid):
    """Pids of the live processes of session ``sid`` (zombies do not count)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if fields[0] != "Z" and int(fields[3]) == sid:
            found.append(int(entry))
    return found


def listening(port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


def server_ports(output):
    return [int(p) for p in re.findall(r"at https?://127\.0\.0\.1:(\d+)", output)]


def start(command, tmp_path, env=None, base=None):
    return subprocess.Popen(
        command, cwd=REPO,
        env={**(os.environ if base is None else base), "TMPDIR": str(tmp_path), **(env or {})},
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True)


def user_environment():
    """The environment of a user's shell: without what a test run of the
    suite adds to the interpreter (the sanitizer run's preloaded runtime,
    allocator setting and module path), which the set-up's build tools and the
    ordinary build it installs must not get."""
    return {k: v for k, v in os.environ.items()
            if k not in ("LD_PRELOAD", "PYTHONMALLOC", "PYTHONPATH", "ASAN_OPTIONS", "UBSAN_OPTIONS")}


def assert_nothing_left(proc, output):
    ports = server_ports(output)
    assert len(ports) == 2, output                     # the emulator and the controller
    assert not [p for p in ports if listening(p)]
    assert session_processes(proc.pid) == []


def run_folder(tmp_path):
    folders = list(tmp_path.glob("ulvena-try-*"))
    assert len(folders) == 1
    return folders[0]


def test_readme_commands():
    blocks = sh_blocks()
    assert len(blocks) >= 2
    assert blocks[0].strip() == "scripts/try" and "\n" not in blocks[0].strip()
    assert blocks[1].strip() == "scripts/test"


@pytest.mark.alone     # it reinstalls the package the other tests' programs run from
def test_try_it_runs_the_whole_preparation(tmp_path):
    proc = start(["bash", "-c", sh_blocks()[0].strip()], tmp_path, base=user_environment())
    output, _ = proc.communicate(timeout=1200)
    assert proc.returncode == 0, output
    assert_nothing_left(proc, output)

    folder = run_folder(tmp_path)
    config = folder / "backup" / "subnet.config"
    deployed = folder / "backup" / "deployed.config"
    log = folder / "backup" / "log" / "ulvena_testlibs.log"
    for path in (config, deployed, log):
        assert str(path) in output

    # the test config, as berthseek wrote it for the spoke and its HA peer
    records = json.loads(config.read_text())
    assert config.read_text() == json.dumps(records, indent=2) + "\n"
    assert [list(r) for r in records] == [[
        "gw_name", "gw_private_ip", "gw_subnet_id", "gw_subnet_cidr",
        "private_subnet_id", "private_subnet_cidr", "private_subnet_gw_ip"]] * 2
    assert [(r["gw_name"], r["gw_subnet_cidr"], r["private_subnet_cidr"], r["private_subnet_gw_ip"])
            for r in records] == [
        ("spoke-try", "10.10.0.0/24", "10.10.10.0/24", "10.10.10.1"),
        ("spoke-try-hagw", "10.10.1.0/24", "10.10.11.0/24", "10.10.11.1")]
    for r in records:
        assert ipaddress.ip_address(r["gw_private_ip"]) in ipaddress.ip_network(r["gw_subnet_cidr"])
        # the subnets are the ones the layout printed for this gateway
        assert f"subnet {r['gw_subnet_id']} ({r['gw_subnet_cidr']})" in output
        assert f"private subnet {r['private_subnet_id']} ({r['private_subnet_cidr']})" in output

    # benchlaunch gave each record a test instance with its second interface
    # in the record's private subnet
    out = json.loads(deployed.read_text())
    assert [{k: v for k, v in r.items() if k not in ("ec2_ip", "ec2_2nd_private_ip")}
            for r in out] == records
    for r in out:
        ipaddress.ip_address(r["ec2_ip"])
        assert ipaddress.ip_address(r["ec2_2nd_private_ip"]) in \
            ipaddress.ip_network(r["private_subnet_cidr"])

    assert "no test instance left" in output
    log_text = log.read_text()
    assert "benchlaunch --revert" in log_text
    # the controller password (made for the run) went in at berthseek's
    # prompt, not on any command line
    assert "Enter Ulvena Controller Password: " in output
    assert "--controller_password" not in output + log_text


def plant(tmp_path, **actions):
    """A sitecustomize that acts in the named programs only (program=action):
    the way these tests watch one step of the run, or make it fail or hang,
    with nothing changed in the scenario."""
    folder = tmp_path / "plant"
    folder.mkdir()
    (folder / "sitecustomize.py").write_text("import os, sys, time\n" + "".join(
        f"if os.path.basename(sys.argv[0]) == {program!r}:\n    {action}\n" for program, action in actions.items()))
    return {"PYTHONPATH": os.pathsep.join(filter(None, [str(folder), os.environ.get("PYTHONPATH")]))}


def alive(pid):
    """Whether the process lives (a zombie does not count)."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2:].split()[0] != "Z"


@pytest.mark.parametrize("how", ["sigint-group", "sigterm"])
def test_interrupted_run_stops_what_it_started(tmp_path, how):
    """Ctrl-C reaches the whole process group; SIGTERM the scenario alone,
    which then stops the program that is running (berthseek, held here)."""
    # berthseek runs without a terminal, in a session of its own: it notes its pid
    pid_file = tmp_path / "berthseek.pid"
    proc = start([sys.executable, str(SCENARIO)], tmp_path,
                 env=plant(tmp_path, berthseek=f"open({str(pid_file)!r}, 'w').write(str(os.getpid())); "
                                               "time.sleep(600)"))
    seen = []
    for line in proc.stdout:
        seen.append(line)
        if line.startswith("$ berthseek"):
            break
    assert seen and seen[-1].startswith("$ berthseek"), "".join(seen)
    for _ in range(300):        # until berthseek itself runs
        if pid_file.exists() and pid_file.read_text():
            break
        time.sleep(0.1)
    if how == "sigint-group":
        os.killpg(proc.pid, signal.SIGINT)
    else:
        proc.send_signal(signal.SIGTERM)
    rest, _ = proc.communicate(timeout=60)
    output = "".join(seen) + rest
    assert proc.returncode == 130, output
    assert "Interrupted." in output and "stopped the servers this run started" in output
    assert_nothing_left(proc, output)
    assert not alive(int(pid_file.read_text()))


def test_failing_step_stops_the_servers(tmp_path):
    """A program that fails ends the run with a non-zero status, says which
    step failed and still stops the servers.  berthseek, before it, got the
    controller password at its prompt: its command line, which every local
    user can read, holds none."""
    cmdline = tmp_path / "berthseek.cmdline"
    proc = start([sys.executable, str(SCENARIO)], tmp_path,
                 env=plant(tmp_path, benchlaunch="os._exit(7)",
                           berthseek=f"open({str(cmdline)!r}, 'wb').write(open('/proc/self/cmdline', 'rb').read())"))
    output, _ = proc.communicate(timeout=600)
    assert proc.returncode == 1, output
    assert "FAILED: benchlaunch ended with exit status 7" in output
    assert "stopped the servers this run started" in output
    assert_nothing_left(proc, output)
    # berthseek logged in and wrote the test config: the password it read was right
    assert (run_folder(tmp_path) / "backup" / "subnet.config").exists()
    argv = cmdline.read_bytes().decode().split("\0")
    assert "spoke" in argv and "--controller_user" in argv
    assert not [a for a in argv if a.startswith("--controller_p")]
    assert "Enter Ulvena Controller Password: " in output


FIXED_PYTHON = any(Path(p).exists() for p in ("/usr/bin/python3.12", "/usr/local/bin/python3.12"))


@pytest.mark.parametrize("compiler, missing", [
    pytest.param(True, "missing python3.12", marks=pytest.mark.skipif(
        FIXED_PYTHON, reason="a python3.12 at a fixed path is always found")),
    (False, "missing a C++17 compiler"),
])
def test_set_up_says_what_is_missing(tmp_path, compiler, missing):
    """On a machine without them, the set-up names what it needs and stops."""
    copy = tmp_path / "checkout"
    (copy / "scripts").mkdir(parents=True)
    (copy / "scripts" / "try").write_text((REPO / "scripts" / "try").read_text())
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool in ("bash", "dirname", "id"):
        os.symlink(shutil.which(tool), bin_dir / tool)
    if compiler:
        os.symlink(shutil.which("true"), bin_dir / "c++")   # found is enough here
    run = subprocess.run([str(bin_dir / "bash"), str(copy / "scripts" / "try")], capture_output=True, text=True,
                         env={"PATH": str(bin_dir), "HOME": str(tmp_path), "PYENV_ROOT": str(tmp_path / "none")},
                         timeout=60)
    assert run.returncode == 1
    assert run.stderr.startswith("scripts/try: " + missing), run.stderr
    assert not (copy / ".venv").exists()


def test_emulator_interrupted_while_starting_leaves_no_process(tmp_path, monkeypatch):
    """Ctrl-C while the emulator is coming up (the run's first step) must not
    leave the emulator's process behind: nothing holds it yet to stop it."""
    from lab.aws import MotoServer

    started = []

    def interrupted(self):
        started.append(self.proc)
        raise KeyboardInterrupt

    monkeypatch.setattr(MotoServer, "_wait_until_up", interrupted)
    with pytest.raises(KeyboardInterrupt):
        MotoServer(str(tmp_path))
    assert len(started) == 1 and started[0].poll() is not None
