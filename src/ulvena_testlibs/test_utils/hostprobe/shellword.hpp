// Values put into remote shell commands, and the loss figures read back.
//
// A value is quoted the way shlex.quote does it once for every shell that
// parses the command line: one for a command run on the session's VM, two for
// one relayed through that VM to a private VM (the jump VM's shell and the
// private VM's login shell both parse it).  Plain values (addresses, numbers,
// names, paths) come out unchanged.
#pragma once

#include "hostprobe.hpp"

namespace hostprobe {
namespace shellword {

namespace py = pybind11;

// Shells a command passes through.
enum Shells { kOneShell = 1, kTwoShells = 2 };

// str(value), quoted for `shells` shells.
inline py::str quoted(py::handle value, int shells) {
    py::object quote = pyglue::attr("shlex", "quote");
    py::object text = py::str(value);
    for (int i = 0; i < shells; ++i) text = quote(text);
    return py::str(text);
}

// `prefix + value` as the interpreter's `+` does it (a value that is not text
// raises its TypeError), with the value quoted.
inline py::str concat_quoted(const char *prefix, py::handle value, int shells) {
    py::str head(prefix);
    head + py::reinterpret_borrow<py::object>(value);  // only text joins a text
    return py::str(head + quoted(value, shells));
}

// The loss figure of a ping output line: the whole number directly before
// the first percent sign, fractions included ("33.3333% packet loss" gives
// 33.3333, "10% packet loss" gives the int 10).  None when the line holds none.
inline py::object ping_loss_figure(py::handle line) {
    py::object match = mod("re").attr("search")(R"((\d+(?:\.\d+)?)%)", line);
    if (match.is_none()) return py::none();
    py::str digits = match.attr("group")(1);
    if (pyglue::truthy(digits.attr("__contains__")(".")))
        return pyglue::builtin("float")(digits);
    return pyglue::builtin("int")(digits);
}

// Python's `a < b`, `a == b` and `a <= b`.
inline bool less(py::handle a, py::handle b) { return pyglue::compare(a, b, Py_LT); }
inline bool equal(py::handle a, py::handle b) { return pyglue::compare(a, b, Py_EQ); }
inline bool less_equal(py::handle a, py::handle b) { return pyglue::compare(a, b, Py_LE); }

// A loss figure passes when it is below the threshold, or when it is 0.
inline bool loss_passes(py::handle figure, py::handle loss_rate) {
    return less(figure, loss_rate) || equal(figure, py::int_(0));
}

// The second-to-last line of an output line list; None when there is none.
inline py::object second_to_last(py::handle lines) {
    if (lines.is_none() || py::len(lines) < 2) return py::none();
    return py::reinterpret_borrow<py::object>(lines)[py::int_(-2)];
}

// Whether the summary line of an output (its second-to-last line) reports a
// loss that passes `loss_rate`; false when there is no such line or figure.
inline bool summary_loss_passes(py::handle lines, py::object (*loss_figure)(py::handle), py::handle loss_rate) {
    py::object line = second_to_last(lines);
    if (line.is_none()) return false;
    py::object figure = loss_figure(line);
    return !figure.is_none() && loss_passes(figure, loss_rate);
}

// "".join(lines), with None (a failed command) joining as nothing.
inline py::str joined(py::handle lines) {
    if (lines.is_none()) return py::str("");
    return py::str("").attr("join")(lines);
}

}  // namespace shellword
}  // namespace hostprobe
