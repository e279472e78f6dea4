"""Capture of the records that hostprobe objects write to their logger.

The handler sits on the logger itself, so the capture works whatever logging
configuration other tests of the session have applied (a configuration that
stops propagation at the package logger would hide the records from caplog).
"""
import logging

import pytest

HOSTPROBE_LOGGER = "ulvena_testlibs.test_utils.hostprobe"


class RecordList(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)

    def lines(self, level=None):
        """(level name, message) of every record, optionally of one level only."""
        return [(r.levelname, r.getMessage()) for r in self.records
                if level is None or r.levelname == level]

    def messages(self, level=None):
        return [m for _, m in self.lines(level)]

    def clear(self):
        self.records.clear()


@pytest.fixture
def hostprobe_log():
    logger = logging.getLogger(HOSTPROBE_LOGGER)
    handler = RecordList()
    saved = logger.level, logger.disabled
    logger.setLevel(logging.DEBUG)
    logger.disabled = False
    logger.addHandler(handler)
    try:
        yield handler
    finally:
        logger.removeHandler(handler)
        logger.setLevel(saved[0])
        logger.disabled = saved[1]
