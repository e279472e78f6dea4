// Shared pieces of the E2ETest source files: message building and the
// interpreter's operators the checks are judged with.
#pragma once

#include "hostprobe.hpp"

#include <initializer_list>

namespace hostprobe {
namespace e2e {

namespace py = pybind11;

using pyglue::concat;
using pyglue::text;

using pyglue::percent_whole;

// The interpreter's `a == b` and `item in container`.
inline bool equal(py::handle a, py::handle b) { return pyglue::compare(a, b, Py_EQ); }

using pyglue::contains_item;

// "IP <source> > <destination><tail>", the addresses as given (a "." in them
// matches any character).
inline py::str packet_pattern(py::handle source, py::handle destination, const char *tail) {
    return concat({text("IP "), py::reinterpret_borrow<py::object>(source), text(" > "),
                   py::reinterpret_borrow<py::object>(destination), text(tail)});
}

// The interpreter's `a += b`.
inline py::object in_place_add(py::handle a, py::handle b) {
    PyObject *r = PyNumber_InPlaceAdd(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// re.search(pattern, text) through the module's own binding.
inline py::object search(py::handle pattern, py::handle text) { return mod("re").attr("search")(pattern, text); }

// The output of a command started with `exec_command(command)` on a client:
// standard output read to its end, decoded as ASCII, newlines stripped from
// both ends.  `before_read` runs between the start and the read.
template <typename BeforeRead>
inline py::str read_back(py::handle ssh_client, py::handle command, BeforeRead &&before_read) {
    CommandStreams streams(ssh_client, command);
    py::object stdout_stream = streams.stdout_file();
    before_read();
    py::object data = stdout_stream.attr("read")();
    return py::str(data.attr("decode")("ascii").attr("strip")("\n"));
}

}  // namespace e2e
}  // namespace hostprobe
