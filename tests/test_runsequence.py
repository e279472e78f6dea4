"""Ordered test loading."""
import inspect
import sys
import textwrap
import types
import unittest

import pytest

from ulvena_testlibs.test_utils import runsequence
from ulvena_testlibs.test_utils.runsequence import load_ordered_tests


def standard_suite(*classes):
    loader = unittest.TestLoader()
    return unittest.TestSuite(loader.loadTestsFromTestCase(c) for c in classes)


def names(suite):
    return [(type(t).__name__, t._testMethodName) for t in suite]


class Written(unittest.TestCase):
    def test_b(self): pass
    def test_a(self): pass
    def test_c(self): pass


class Second(unittest.TestCase):
    def test_z(self): pass
    def test_y(self): pass


def same_line_methods():
    def make():
        def test(self): pass
        return test
    return type("SameLine", (unittest.TestCase,), {"test_q": make(), "test_p": make()})


SameLine = same_line_methods()


def test_source_order_per_class_and_classes_kept_apart():
    result = load_ordered_tests(unittest.TestLoader(), standard_suite(Second, Written), "test*.py")
    assert isinstance(result, unittest.TestSuite)
    assert names(result) == [("Second", "test_z"), ("Second", "test_y"),
                             ("Written", "test_b"), ("Written", "test_a"), ("Written", "test_c")]
    assert all(isinstance(t, unittest.TestCase) for t in result)


def test_equal_first_lines_order_by_method_name():
    assert names(load_ordered_tests(None, standard_suite(SameLine), None)) == [
        ("SameLine", "test_p"), ("SameLine", "test_q")]


def test_inherited_methods_placed_by_their_own_line(tmp_path, monkeypatch):
    # the base class lives in another file whose methods start on lines that
    # fall between and after the subclass's own methods
    (tmp_path / "ordered_base.py").write_text(textwrap.dedent("""
        import unittest


        class Base(unittest.TestCase):
            def test_base_early(self): pass
        """) + "\n" * 200 + "    def test_base_late(self): pass\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    import ordered_base

    class Child(ordered_base.Base):
        def test_child(self): pass

    line = Child.test_child.__code__.co_firstlineno
    assert ordered_base.Base.test_base_early.__code__.co_firstlineno < line
    assert ordered_base.Base.test_base_late.__code__.co_firstlineno > line
    assert [n for _, n in names(load_ordered_tests(None, standard_suite(Child), None))] == [
        "test_base_early", "test_child", "test_base_late"]


def test_duplicates_empty_suites_and_fresh_cases():
    case = Written("test_a")
    case.marker = "set by caller"
    given = unittest.TestSuite([unittest.TestSuite(), unittest.TestSuite([Written("test_c"), case, case])])
    result = list(load_ordered_tests(None, given, None))
    assert [t._testMethodName for t in result] == ["test_a", "test_a", "test_c"]
    assert result[0] is not case and not hasattr(result[0], "marker")
    assert list(load_ordered_tests(None, unittest.TestSuite(), None)) == []


def test_cases_of_two_classes_on_one_line_keep_their_order():
    Other = same_line_methods()
    Other.__name__ = "Other"
    mixed = [unittest.TestSuite([Other("test_q"), SameLine("test_p"), Other("test_p")])]
    assert names(load_ordered_tests(None, mixed, None)) == [
        ("Other", "test_p"), ("Other", "test_q"), ("SameLine", "test_p")]


def test_suite_class_read_from_the_module_at_call_time(monkeypatch):
    class Recorded(list):
        def __init__(self, cases):
            super().__init__(cases)

    monkeypatch.setattr(runsequence, "unittest", types.SimpleNamespace(TestSuite=Recorded))
    result = load_ordered_tests(None, [unittest.TestSuite([Written("test_a")])], None)
    assert type(result) is Recorded and [c._testMethodName for c in result] == ["test_a"]


def test_errors_pass_through():
    with pytest.raises(AttributeError):
        load_ordered_tests(None, [[object()]], None)


def test_hook_in_a_real_unittest_run(tmp_path):
    (tmp_path / "test_hooked.py").write_text(textwrap.dedent("""
        import unittest
        from ulvena_testlibs.test_utils.runsequence import load_ordered_tests as load_tests
        ran = []

        class Flow(unittest.TestCase):
            def test_zeta(self): ran.append("zeta")
            def test_alpha(self): ran.append("alpha")
            def test_mid(self): ran.append("mid")
            def test_zz_report(self): print(",".join(ran + ["report"]))
        """))
    import subprocess
    proc = subprocess.run([sys.executable, "-m", "unittest", "test_hooked"], cwd=tmp_path,
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "zeta,alpha,mid,report"


def test_signature_docstring_and_module_names():
    assert inspect.signature(load_ordered_tests) == inspect.Signature(
        [inspect.Parameter(n, inspect.Parameter.POSITIONAL_OR_KEYWORD)
         for n in ("loader", "standard_tests", "pattern")])
    assert load_ordered_tests.__doc__ == (
        "\n    Test loader that keeps the tests in the order they were declared in the class.\n    ")
    assert sorted(n for n in vars(runsequence) if not n.startswith("__")) == ["load_ordered_tests", "unittest"]
    result = load_ordered_tests(loader=None, standard_tests=standard_suite(Written), pattern=None)
    assert len(list(result)) == 3
