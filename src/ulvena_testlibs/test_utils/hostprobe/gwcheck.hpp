// What the gateway route and rule checks of ControllerSSH share: reading a
// gateway's command output through the object's relay, filling the route
// patterns and searching them.
//
// The relay, the logger and the other checks are looked up on the object at
// each call, so a relay or check replaced on the object or in a subclass
// takes effect.
#pragma once

#include "hostprobe.hpp"
#include "shellword.hpp"

#include <cstring>

namespace hostprobe {
namespace gwcheck {

namespace py = pybind11;

// The relay's result for one command on one gateway, unchanged: its output
// lines, an empty list, or None when the controller session failed.
inline py::object relay(py::handle self, py::handle gw_name, py::handle gw_public_ip, py::handle command) {
    return self.attr("send_ssh_gateway_command")(gw_name, gw_public_ip, command);
}

inline py::object relay(py::handle self, py::handle gw_name, py::handle gw_public_ip, const char *command) {
    return relay(self, gw_name, gw_public_ip, py::str(command));
}

// The relay's lines joined into one text; None gives the empty text.
inline py::str output_text(py::handle self, py::handle gw_name, py::handle gw_public_ip, const char *command) {
    return shellword::joined(relay(self, gw_name, gw_public_ip, command));
}

// Messages take their operand as given: a whole CIDR list prints as a list.
using pyglue::percent_args;

// `fmt % (...)` with `text` for every %s and `count` for every %d, in order.
inline py::str fill(const char *fmt, py::handle text, py::handle count = py::none()) {
    py::list operands;
    for (const char *p = std::strchr(fmt, '%'); p != nullptr; p = std::strchr(p + 1, '%')) {
        if (p[1] == 's') operands.append(text);
        if (p[1] == 'd') operands.append(count);
    }
    return percent_args(fmt, py::tuple(operands));
}

inline py::str fill(const char *fmt, py::handle text, int count) { return fill(fmt, text, py::int_(count)); }

// re.search(pattern, text) found something.
inline bool found(py::handle pattern, py::handle text) {
    return !mod("re").attr("search")(pattern, text).is_none();
}

inline void log(py::handle self, const char *level, py::handle message) {
    self.attr("logger").attr(level)(message);
}

inline void log(py::handle self, const char *level, const char *message) { log(self, level, py::str(message)); }

// The CIDRs of a list, in list order, must each pass; the first that does not
// is named in the ERROR line `error` (its %s) and ends the check with False.
template <typename Passes>
py::bool_ every_cidr(py::handle self, py::handle cidr_list, const char *error, Passes passes) {
    for (py::handle cidr : cidr_list) {
        if (!passes(cidr)) {
            log(self, "error", percent_args(error, cidr));
            return py::bool_(false);
        }
    }
    return py::bool_(true);
}

// Python's `a + b` (a gateway name that is not text raises its TypeError).
inline py::object plus(py::handle a, const char *b) {
    return py::reinterpret_borrow<py::object>(a) + py::str(b);
}

}  // namespace gwcheck
}  // namespace hostprobe
