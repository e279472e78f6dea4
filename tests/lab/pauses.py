"""Pauses of hostprobe, recorded instead of waited (pytest plugin ``lab.pauses``).

hostprobe pauses through its module binding ``time`` (``time.sleep`` looked
up at each call).  The recorder takes the place of that binding only, so the
SSH library and the test itself keep the real clock.
"""
import time

import pytest


class PauseRecorder:
    def __init__(self):
        self.pauses = []
        self.on_pause = None    # a test may wait here for what the pause is for

    def sleep(self, seconds):
        self.pauses.append(seconds)
        if self.on_pause:
            self.on_pause(seconds)

    def __getattr__(self, name):
        return getattr(time, name)


@pytest.fixture
def pause_recorder(monkeypatch):
    from ulvena_testlibs.test_utils import hostprobe
    recorder = PauseRecorder()
    monkeypatch.setattr(hostprobe, "time", recorder)
    return recorder


@pytest.fixture
def hostprobe_pauses(pause_recorder):
    """The list of pauses hostprobe asked for, in seconds."""
    return pause_recorder.pauses
