"""Tests marked alone run while no other test runs."""
import fcntl

import pytest

from lab import alone


def test_every_test_holds_the_run_lock_shared():
    with alone._lock_file("run") as run:
        with pytest.raises(BlockingIOError):
            fcntl.flock(run, fcntl.LOCK_EX | fcntl.LOCK_NB)
        fcntl.flock(run, fcntl.LOCK_SH | fcntl.LOCK_NB)     # others still run beside it


@pytest.mark.alone
def test_a_test_marked_alone_holds_it_exclusively():
    with alone._lock_file("run") as run:
        with pytest.raises(BlockingIOError):
            fcntl.flock(run, fcntl.LOCK_SH | fcntl.LOCK_NB)
    with alone._lock_file("gate") as gate:
        with pytest.raises(BlockingIOError):
            fcntl.flock(gate, fcntl.LOCK_SH | fcntl.LOCK_NB)
