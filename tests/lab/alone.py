"""Tests that run with no other test at the same time (pytest plugin ``lab.alone``).

pytest-xdist runs the suite in several processes.  A test marked
``@pytest.mark.alone`` changes what every other test runs from (the README's
try-it command reinstalls the package into the checkout's .venv, and the
programs the other tests start come from there), so it waits until the tests
running in other processes have ended, and no test starts until it has.

Two lock files of the checkout do this: each test holds "run" shared; a
test marked alone takes "gate" and then "run" exclusively.  A test passes
the gate (shared, for a moment) before it takes "run", so a waiting alone
test is not starved by a stream of others that always overlap.
"""
import fcntl
import hashlib
import os
import tempfile

import pytest

CHECKOUT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _lock_file(name):
    tag = hashlib.sha1(CHECKOUT.encode()).hexdigest()[:12]
    return open(os.path.join(tempfile.gettempdir(), "ulvtest-%s-%s.lock" % (tag, name)), "a")


def pytest_configure(config):
    config.addinivalue_line("markers", "alone: runs while no other test runs, in any test process")


@pytest.fixture(autouse=True)
def _alone_or_shared(request):
    alone = request.node.get_closest_marker("alone") is not None
    with _lock_file("gate") as gate, _lock_file("run") as run:
        if alone:
            fcntl.flock(gate, fcntl.LOCK_EX)
            fcntl.flock(run, fcntl.LOCK_EX)
        else:
            fcntl.flock(gate, fcntl.LOCK_SH)
            fcntl.flock(run, fcntl.LOCK_SH)
            fcntl.flock(gate, fcntl.LOCK_UN)
        yield
