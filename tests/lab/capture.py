"""Capture of log records, right on the loggers that write them (pytest
plugin ``lab.capture``).

The handler sits on each named logger itself, so the capture works whatever
logging configuration other tests of the session have applied (one that stops
propagation at the package logger would hide the records from caplog).

    records.records                      # the LogRecords, in order
    records.lines(level=None)            # [(level name, message)] of hostprobe
    records.messages(level=None)         # [message] of hostprobe
    records.clear()

    logs = logger_records("ulvena_testlibs")   # a fixture, in a test module or
                                               # plugin: [(level name, message)]
"""
import logging

import pytest

HOSTPROBE = "ulvena_testlibs.test_utils.hostprobe"


class Records(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)

    def lines(self, level=None, name=HOSTPROBE):
        return [(r.levelname, r.getMessage()) for r in self.records
                if r.name == name and (level is None or r.levelname == level)]

    def messages(self, level=None, name=HOSTPROBE):
        return [m for _, m in self.lines(level, name)]

    def clear(self):
        self.records.clear()


@pytest.fixture
def records():
    """Every record of hostprobe's logger and of paramiko's, DEBUG and up."""
    handler = Records()
    loggers = [logging.getLogger(HOSTPROBE), logging.getLogger("paramiko")]
    saved = [(lg.level, lg.disabled) for lg in loggers]
    for lg in loggers:
        lg.setLevel(logging.DEBUG)
        lg.disabled = False
        lg.addHandler(handler)
    try:
        yield handler
    finally:
        for lg, (level, disabled) in zip(loggers, saved):
            lg.removeHandler(handler)
            lg.setLevel(level)
            lg.disabled = disabled


def logger_records(name):
    """A fixture giving the named logger's records as (level, message),
    captured directly whatever logging configuration an earlier test applied."""
    @pytest.fixture
    def logs(caplog, monkeypatch):
        logger = logging.getLogger(name)
        monkeypatch.setattr(logger, "disabled", False)
        monkeypatch.setattr(logger, "propagate", False)
        # setLevel, not the attribute: a logger remembers, per level, whether
        # it was enabled when last asked; setLevel forgets that, a new value
        # of the attribute does not, and a run at WARNING earlier in the
        # process would hide this test's INFO records.
        level = logger.level
        logger.setLevel(logging.DEBUG)
        caplog.handler.setLevel(logging.DEBUG)
        logger.addHandler(caplog.handler)
        yield lambda: [(r.levelname, r.getMessage()) for r in caplog.records if r.name == name]
        logger.removeHandler(caplog.handler)
        logger.setLevel(level)
    return logs
