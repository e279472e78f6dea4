import signal

import pytest

# Every lab module that defines fixtures is listed here, so a test takes a
# lab fixture in one way only: by naming it as an argument.  Test modules
# import from the lab only what they call (classes, helpers, constants).  A
# plugin comes after the plugins it imports: pytest rewrites the asserts of a
# plugin only if it is the one to load it.
pytest_plugins = ["lab.alone", "lab.aws", "lab.capture", "lab.controller", "lab.echo", "lab.gateways",
                  "lab.gwroutes", "lab.hosts", "lab.metadata", "lab.pauses", "lab.probes", "lab.traffic",
                  "lab.benchlaunch", "lab.specialfiles"]


@pytest.fixture(autouse=True)
def _no_public_services(monkeypatch):
    """No test reaches a public service by accident: benchlaunch's
    address-echo and instance-metadata URLs point at a closed loopback port
    unless the test points them at a lab stand-in."""
    from lab.testvpc import closed_url
    from ulvena_testlibs.bin import benchlaunch

    monkeypatch.setattr(benchlaunch, "PUBLIC_IP_URL", closed_url())
    monkeypatch.setattr(benchlaunch, "METADATA_DOCUMENT_URL", closed_url())


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """Test workers send their reports to the main process as UTF-8: a
    captured log line holding a file name that is not UTF-8 (a lone
    surrogate) would end the worker.  Such characters travel escaped."""
    outcome = yield
    report = outcome.get_result()
    report.sections = [(title, text.encode("utf-8", "backslashreplace").decode("utf-8"))
                       for title, text in report.sections]


def pytest_configure(config):
    """Some tests send SIGINT to their own process and expect the
    interpreter's Ctrl-C handling.  A shell without job control (a CI
    runner's script, `scripts/test &`) starts background jobs with SIGINT
    ignored, and Python then leaves it so: the test processes take it as an
    interpreter started from a terminal does."""
    if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)
