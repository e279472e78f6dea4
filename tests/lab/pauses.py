"""Pauses recorded instead of waited (pytest plugin ``lab.pauses``).

The product pauses through a module's binding: hostprobe, the controller API
sender and the retry package through their ``time`` (``time.sleep`` looked up
at each call), benchlaunch through the ``sleep`` it imported.  A recorder
takes the place of that one binding, so the SSH library, the lab's servers
and the test itself keep the real clock.

    sleeps = pauses_through("ulvena_testlibs.bin.lib.apicourier.time")  # fixture

    recorder.pauses      # the pauses asked for, in seconds, in order
    recorder.on_pause    # called with each pause's seconds: a test waits
                         # there for what the pause is for

The fixtures made here:
    pause_recorder, hostprobe_pauses   hostprobe's (the recorder, its list)
    retry_clock, retry_pauses          the retry package's, which benchlaunch's
                                       retry policies sleep through
    pauses                             benchlaunch's own
"""
import time

import pytest


class PauseRecorder:
    """Stands in for the time module (whose other functions stay the real
    ones) or, through its ``sleep``, for a sleep function."""

    def __init__(self):
        self.pauses = []
        self.on_pause = None

    def sleep(self, seconds):
        self.pauses.append(seconds)
        if self.on_pause:
            self.on_pause(seconds)

    def __getattr__(self, name):
        return getattr(time, name)


def pauses_through(binding):
    """A fixture giving a PauseRecorder put in the place of `binding`, a dotted
    name as monkeypatch.setattr takes it: a module's binding of the time
    module ("retry.api.time") or of a sleep function
    ("ulvena_testlibs.bin.benchlaunch.sleep"; "time.sleep" itself takes every
    caller's pauses).  The module is imported when a test asks for the fixture."""
    is_sleep = binding.rsplit(".", 1)[-1] == "sleep"

    @pytest.fixture
    def recorder(monkeypatch):
        recorder = PauseRecorder()
        monkeypatch.setattr(binding, recorder.sleep if is_sleep else recorder)
        return recorder
    return recorder


pause_recorder = pauses_through("ulvena_testlibs.test_utils.hostprobe.time")
retry_clock = pauses_through("retry.api.time")
pauses = pauses_through("ulvena_testlibs.bin.benchlaunch.sleep")


@pytest.fixture
def hostprobe_pauses(pause_recorder):
    """The pauses hostprobe asked for, in seconds."""
    return pause_recorder.pauses


@pytest.fixture
def retry_pauses(retry_clock):
    """The pauses of benchlaunch's retry policies, in seconds."""
    return retry_clock.pauses
