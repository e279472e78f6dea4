"""The lab's AWS emulator start: the emulator ends with the test process that
started it, and its start is safe in a test process that runs threads."""
import os
import select
import signal
import subprocess
import sys
from pathlib import Path

# Run as a process of its own, which starts `true` as lab.aws starts the
# emulator.  The child kills this process before it asks to end with it, so
# that the parent is gone when the request is made, then reports through
# the descriptor given as the argument what became of it.  Loading a library
# in the child is made to fail.
ORPHANED_START = r"""
import ctypes
import os
import signal
import subprocess
import sys
import time

from lab import aws

def no_loading(*args, **kwargs):
    raise AssertionError("a library loaded after the fork")

ctypes.CDLL = no_loading
report = int(sys.argv[1])
parent = os.getpid()
end_with_parent = aws._end_with_parent(parent)

def orphaned_then_end_with_parent():
    os.kill(parent, signal.SIGKILL)
    while os.getppid() == parent:
        time.sleep(0.01)
    os.write(report, b"orphaned")
    try:
        end_with_parent()
    except BaseException as exc:
        os.write(report, f" then raised {exc!r}".encode())
    else:
        os.write(report, b" then went on")

subprocess.Popen(["true"], preexec_fn=orphaned_then_end_with_parent, pass_fds=(report,))
"""


def read_to_the_end(fd, timeout):
    data = b""
    while select.select([fd], [], [], timeout)[0]:
        chunk = os.read(fd, 4096)
        if not chunk:
            return data
        data += chunk
    raise AssertionError(f"no end of the report within {timeout} s; so far: {data!r}")


def test_an_emulator_whose_parent_ended_before_it_started_ends_at_once():
    reader, writer = os.pipe()
    try:
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(Path(__file__).parent),
                                                                         os.environ.get("PYTHONPATH")])))
        try:
            run = subprocess.run([sys.executable, "-c", ORPHANED_START, str(writer)], pass_fds=(writer,), env=env,
                                 capture_output=True, text=True, timeout=60)
        finally:
            os.close(writer)
        report = read_to_the_end(reader, 30)
    finally:
        os.close(reader)
    assert run.returncode == -signal.SIGKILL, run.stderr
    assert report == b"orphaned"
