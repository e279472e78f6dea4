"""Exit status, failure latch, logging configuration and Common utilities."""
import inspect
import json
import logging
import os
import subprocess
import sys
import textwrap

import pytest

from ulvena_testlibs.bin.core.FailureLatch import FailureLatch
from ulvena_testlibs.bin.core.MissingEntryError import MissingEntryError
from ulvena_testlibs.bin.core.Globals import Globals
from ulvena_testlibs.bin.lib.sharedkit import Common


def run_fresh(code, cwd, check_status=None):
    """Run `code` in a fresh interpreter (logging set-up is once per process)."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd,
                          capture_output=True, text=True, timeout=60)
    if check_status is not None:
        assert proc.returncode == check_status, proc.stderr
    return proc


def test_run_outcome_singleton_and_status(tmp_path):
    proc = run_fresh("""
        from ulvena_testlibs.bin.core.RunOutcome import RunOutcome
        assert not hasattr(RunOutcome, "instance") and not hasattr(RunOutcome, "status")
        first = RunOutcome()
        assert first is RunOutcome() and first.getStatus() == 0
        first.setStatus(40)
        assert RunOutcome().getStatus() == 40 and RunOutcome.status == 0
        assert "status" in vars(first)
        RunOutcome().setStatus(status=0)
        assert RunOutcome().getStatus() == 0
        try:
            RunOutcome(1)
        except TypeError:
            print("typeerror")
    """, tmp_path, 0)
    assert proc.stdout.strip() == "typeerror"


def test_run_outcome_first_calls_from_threads_share_one_object(tmp_path):
    run_fresh("""
        import threading
        from ulvena_testlibs.bin.core.RunOutcome import RunOutcome
        seen = []
        start = threading.Barrier(16)
        def first_call():
            start.wait()
            seen.append(RunOutcome())
        threads = [threading.Thread(target=first_call) for _ in range(16)]
        [t.start() for t in threads]
        [t.join() for t in threads]
        assert len({id(o) for o in seen}) == 1 and seen[0] is RunOutcome()
    """, tmp_path, 0)


def test_failure_latch_levels_and_arguments(tmp_path):
    proc = run_fresh("""
        import logging
        from ulvena_testlibs.bin.core.FailureLatch import FailureLatch
        from ulvena_testlibs.bin.core.RunOutcome import RunOutcome
        any_level = FailureLatch()
        any_level.handle(logging.makeLogRecord({"levelno": 20, "levelname": "INFO", "msg": "x"}))
        print(RunOutcome().getStatus())
        RunOutcome().setStatus(0)

        log = logging.getLogger("probe")
        log.propagate = False
        log.addHandler(FailureLatch(level=logging.ERROR))
        log.info("i"); log.warning("w")
        print(RunOutcome().getStatus())
        log.critical("c")
        print(RunOutcome().getStatus())
    """, tmp_path, 0)
    assert proc.stdout.split() == ["40", "0", "40"]


@pytest.mark.parametrize("args, kwargs", [((logging.ERROR,), {}), ((), {"colour": "red"})])
def test_failure_latch_rejects_bad_arguments(args, kwargs):
    with pytest.raises(TypeError):
        FailureLatch(*args, **kwargs)


def test_failure_latch_is_a_handler():
    latch = FailureLatch(level=logging.ERROR)
    assert isinstance(latch, logging.Handler) and latch.level == logging.ERROR
    assert FailureLatch.__module__ == "ulvena_testlibs.bin.core.FailureLatch"


def test_missing_entry_error():
    with pytest.raises(Exception) as info:
        raise MissingEntryError("instance has no address yet")
    assert str(info.value) == "instance has no address yet"
    assert MissingEntryError.__bases__ == (Exception,)
    assert MissingEntryError.__module__ == "ulvena_testlibs.bin.core.MissingEntryError"


def test_logging_config_as_built():
    from ulvena_testlibs.bin.core.journalsetup import logging_config
    assert json.loads(json.dumps(logging_config)) == logging_config
    assert list(logging_config) == ["version", "formatters", "handlers", "root", "loggers"]
    assert logging_config["formatters"] == {
        "extend": {"format": "%(asctime)s - %(name)s - %(levelname)s - %(message)s"},
        "simpleTime": {"format": "%(asctime)s %(message)s"},
        "simple": {"format": "%(message)s"},
    }
    handlers = logging_config["handlers"]
    assert list(handlers) == ["consoleHandler", "logConsoleHandler", "failureLatch"]
    assert list(handlers["logConsoleHandler"]) == ["class", "formatter", "level", "filename", "mode"]
    assert handlers["consoleHandler"] == {"class": "logging.StreamHandler", "formatter": "simple", "level": 20}
    assert handlers["logConsoleHandler"] == {"class": "logging.FileHandler", "formatter": "simpleTime",
                                             "level": 20, "filename": "ulvena_testlibs.log", "mode": "a"}
    assert handlers["failureLatch"] == {"class": "ulvena_testlibs.bin.core.FailureLatch.FailureLatch",
                                        "level": 40}
    assert logging_config["root"] == {"handlers": ["consoleHandler"], "level": 50}
    assert logging_config["loggers"] == {"ulvena_testlibs": {
        "handlers": ["consoleHandler", "logConsoleHandler", "failureLatch"], "level": 10, "propagate": 0}}


LOG_RUN = """
    import logging, sys
    library = logging.getLogger("somelib")
    from ulvena_testlibs.bin.lib.sharedkit import Common
    from ulvena_testlibs.bin.core.RunOutcome import RunOutcome
    from ulvena_testlibs.bin.core.journalsetup import logging_config
    Common.initLogLocation({path!r})
    handlers = logging_config["handlers"]
    print(handlers["logConsoleHandler"]["filename"], handlers["consoleHandler"]["level"],
          handlers["logConsoleHandler"]["level"], handlers["failureLatch"]["level"], file=sys.stdout)
    mod = logging.getLogger("ulvena_testlibs.bin.lib.s3")
    mod.debug("debug-line")
    mod.detail("detail-line")
    mod.info("info-line")
    print("after-info", RunOutcome().getStatus())
    library.warning("library-warning")
    logging.getLogger("otherlib").critical("library-critical")
    {tail}
    sys.exit(RunOutcome().getStatus())
"""


def test_log_location_console_file_and_exit_status(tmp_path):
    proc = run_fresh(LOG_RUN.format(path="out", tail='mod.error("error-line")'), tmp_path, 40)
    log_file = tmp_path / "out" / "log" / "ulvena_testlibs.log"
    assert proc.stdout.splitlines()[0] == "out/log/ulvena_testlibs.log 15 15 40"
    assert "after-info 0" in proc.stdout
    assert proc.stderr.splitlines() == ["detail-line", "info-line", "library-critical", "error-line"]
    lines = log_file.read_text().splitlines()
    assert [line.split(" ", 2)[2] for line in lines] == ["detail-line", "info-line", "error-line"]
    assert all(line[:4].isdigit() for line in lines)

    # a second run with the same folder appends and, without errors, exits 0
    run_fresh(LOG_RUN.format(path="out", tail="pass"), tmp_path, 0)
    assert len(log_file.read_text().splitlines()) == 5


@pytest.mark.parametrize("path, folder", [("out/", "out//log"), (None, "None/log")])
def test_log_location_path_is_not_normalised(tmp_path, path, folder):
    proc = run_fresh(LOG_RUN.format(path=path, tail="pass"), tmp_path, 0)
    assert proc.stdout.split()[0] == folder + "/ulvena_testlibs.log"
    assert (tmp_path / folder / "ulvena_testlibs.log").is_file()


def test_second_log_location_raises_and_changes_nothing(tmp_path):
    proc = run_fresh("""
        import copy, logging
        from ulvena_testlibs.bin.lib.sharedkit import Common
        from ulvena_testlibs.bin.core.journalsetup import logging_config
        Common.initLogLocation("first")
        before = copy.deepcopy(logging_config)
        handlers = list(logging.getLogger("ulvena_testlibs").handlers)
        try:
            Common.initLogLocation("second")
        except AttributeError as exc:
            print(exc)
        import os
        assert logging_config == before and not os.path.exists("second")
        assert logging.getLogger("ulvena_testlibs").handlers == handlers
        logging.getLogger("ulvena_testlibs.x").info("still-first")
    """, tmp_path, 0)
    assert proc.stdout.strip() == "DETAIL already defined in logging module"
    assert "still-first" in (tmp_path / "first" / "log" / "ulvena_testlibs.log").read_text()


def test_unwritable_log_folder_raises_oserror_and_keeps_config(tmp_path):
    (tmp_path / "afile").write_text("not a folder")
    proc = run_fresh("""
        import copy, logging
        from ulvena_testlibs.bin.lib.sharedkit import Common
        from ulvena_testlibs.bin.core.journalsetup import logging_config
        before = copy.deepcopy(logging_config)
        try:
            Common.initLogLocation("afile/out")
        except OSError as exc:
            print("oserror", type(exc).__name__)
        assert logging_config == before
        assert logging.DETAIL == 15
        assert not logging.getLogger("ulvena_testlibs").handlers
    """, tmp_path, 0)
    assert proc.stdout.startswith("oserror")


def test_log_file_that_cannot_be_opened_raises_valueerror(tmp_path):
    (tmp_path / "out" / "log" / "ulvena_testlibs.log").mkdir(parents=True)
    proc = run_fresh("""
        from ulvena_testlibs.bin.lib.sharedkit import Common
        from ulvena_testlibs.bin.core.journalsetup import logging_config
        try:
            Common.initLogLocation("out")
        except ValueError:
            print("valueerror", logging_config["handlers"]["logConsoleHandler"]["filename"])
    """, tmp_path, 0)
    assert proc.stdout.split() == ["valueerror", "out/log/ulvena_testlibs.log"]


def test_add_logging_level(tmp_path):
    proc = run_fresh("""
        import logging, sys
        from ulvena_testlibs.bin.lib.sharedkit import Common
        logging.basicConfig(level=1, stream=sys.stdout, format="%(levelname)s %(name)s %(message)s")
        Common.addLoggingLevel("TRACE", 5)
        logging.getLogger("app").trace("via %s", "logger")
        logging.trace("via %s", "root")
        print(logging.TRACE, logging.getLevelName(5))
        Common.addLoggingLevel(levelName="NOTE", levelNum=25, methodName="")
        logging.getLogger("app").note("empty method name")
        Common.addLoggingLevel("LOUD", 45, "t")
        logging.t("custom method name")
        for args in [("TRACE", 5), ("INFO2", 21, "info"), ("FRESH", 22, "debug"), ("OTHER", 23, "note")]:
            try:
                Common.addLoggingLevel(*args)
            except AttributeError as exc:
                print(exc)
        logging.getLogger("app").setLevel(logging.INFO)
        logging.getLogger("app").trace("filtered out")
        assert not hasattr(logging, "INFO2") and not hasattr(logging, "FRESH")
    """, tmp_path, 0)
    assert proc.stdout.splitlines() == [
        "TRACE app via logger",
        "TRACE root via root",
        "5 TRACE",
        "NOTE app empty method name",
        "LOUD root custom method name",
        "TRACE already defined in logging module",
        "info already defined in logging module",
        "debug already defined in logging module",
        "note already defined in logging module",
    ]


def test_level_name_that_is_not_text_raises_typeerror():
    with pytest.raises(TypeError):
        Common.addLoggingLevel(5, 5, "fivelevel")
    assert not hasattr(logging, "fivelevel")


def test_existing_logger_class_method_blocks_new_level(tmp_path):
    proc = run_fresh("""
        import logging
        from ulvena_testlibs.bin.lib.sharedkit import Common
        logging.Logger.detail = lambda self, msg: None
        try:
            Common.initLogLocation("out")
        except AttributeError as exc:
            print(exc)
        assert not hasattr(logging, "DETAIL")
    """, tmp_path, 0)
    assert proc.stdout.strip() == "detail already defined in logger class"


RULE = "#" * 45


@pytest.mark.parametrize("command, shown, secrets", [
    ("berthseek --vpc vpc-1 spoke", "berthseek --vpc vpc-1 spoke", []),
    ("berthseek --controller_password s3cret --vpc vpc-1",
     "berthseek --controller_password ****** --vpc vpc-1", ["s3cret"]),
    ("berthseek --controller_password=s3cret --vpc vpc-1",
     "berthseek --controller_password=****** --vpc vpc-1", ["s3cret"]),
    ("prog --controller_password two words here --x 1", "prog --controller_password ****** --x 1",
     ["two", "words", "here"]),
    ("prog --controller_password=pw1 pw2=pw3 pw4 -v", "prog --controller_password=****** -v",
     ["pw1", "pw2", "pw3", "pw4"]),
    ("prog --db_password xyz1 --controller_password xyz2 xyz3",
     "prog --db_password ****** --controller_password ******", ["xyz1", "xyz2", "xyz3"]),
    ("prog --vpc vpc-1 --controller_password", "prog --vpc vpc-1 --controller_password", []),
    ("prog password --other password", "prog password --other password", []),
])
def test_command_banner_masks_password_values(tmp_path, command, shown, secrets):
    proc = run_fresh(f"""
        import logging
        from ulvena_testlibs.bin.lib.sharedkit import Common
        Common.initLogLocation("out")
        Common.logCommandOptions({command!r})
    """, tmp_path, 0)
    assert proc.stderr.split("\n") == ["", RULE, "", shown, "", RULE, "", ""]
    log_text = (tmp_path / "out" / "log" / "ulvena_testlibs.log").read_text()
    assert len(log_text.splitlines()) == 7 and shown in log_text
    assert not [s for s in secrets if s in log_text or s in proc.stderr]


def test_remove_prefix():
    text = "b/c"
    assert Common.remove_prefix(text, "a/") is text
    assert Common.remove_prefix("a/b/c", "a/") == "b/c"
    assert Common.remove_prefix(text="a/a/b", prefix="a/") == "a/b"
    assert Common.remove_prefix("abc", "") == "abc"
    assert Common.remove_prefix("abc", "abc") == ""


def test_common_is_a_namespace_of_class_methods():
    assert Common.__bases__ == (object,) and Common.__doc__ is None
    names = [n for n, v in vars(Common).items() if isinstance(v, classmethod)]
    assert names == ["addLoggingLevel", "initLogLocation", "logCommandOptions", "remove_prefix"]
    assert "TRACE" in Common.addLoggingLevel.__doc__
    assert not Common.addLoggingLevel.__doc__.startswith("addLoggingLevel(")
    assert [Common.initLogLocation.__doc__, Common.logCommandOptions.__doc__, Common.remove_prefix.__doc__] == \
        [None, None, None]
    assert str(inspect.signature(Common.addLoggingLevel)) == "(levelName, levelNum, methodName=None)"
    assert str(inspect.signature(Common.remove_prefix)) == "(text, prefix)"


def test_globals_defaults():
    assert Globals.dry_run is False
    assert isinstance(Globals.VIRTUAL_NATGW, str) and not "nat-0123".startswith(Globals.VIRTUAL_NATGW)
    assert not Globals.VIRTUAL_NATGW == "" and not "nat-".startswith(Globals.VIRTUAL_NATGW)
