// The package's logging configuration, in dictConfig form.  Built at import,
// applied by Common.initLogLocation.
#include "pyglue.hpp"

namespace py = pybind11;
using namespace pyglue;

// Builds one nested dictionary at import and publishes it as logging_config; no logger is
// configured here. The helper below turns a brace list of name and value pairs into a Python dict,
// and nesting its calls gives the nested sections. Handlers refer to formatters by name, and
// loggers to handlers by name, so renaming an entry means renaming it wherever it is referred to.
static py::dict entry(std::initializer_list<std::pair<const char *, py::object>> items) {
    py::dict d;
    for (auto &kv : items) d[kv.first] = kv.second;
    return d;
}

PYBIND11_MODULE(journalsetup, m) {
    py::module_ logging = py::module_::import("logging");
    m.attr("logging") = logging;
    py::object DEBUG = logging.attr("DEBUG"), INFO = logging.attr("INFO"),
               ERROR = logging.attr("ERROR"), CRITICAL = logging.attr("CRITICAL");

    py::dict formatters = entry({
        {"extend", entry({{"format", py::str("%(asctime)s - %(name)s - %(levelname)s - %(message)s")}})},
        {"simpleTime", entry({{"format", py::str("%(asctime)s %(message)s")}})},
        {"simple", entry({{"format", py::str("%(message)s")}})},
    });
    // The class values are dotted names that dictConfig resolves when it is applied, so this
    // module need not import FailureLatch itself.
    py::dict handlers = entry({
        {"consoleHandler", entry({{"class", py::str("logging.StreamHandler")},
                                  {"formatter", py::str("simple")},
                                  {"level", INFO}})},
        {"logConsoleHandler", entry({{"class", py::str("logging.FileHandler")},
                                     {"formatter", py::str("simpleTime")},
                                     {"level", INFO},
                                     {"filename", py::str("ulvena_testlibs.log")},
                                     {"mode", py::str("a")}})},
        {"failureLatch", entry({{"class", py::str("ulvena_testlibs.bin.core.FailureLatch.FailureLatch")},
                                {"level", ERROR}})},
    });
    // The package logger lets DEBUG records through, but its handlers start at INFO or ERROR. A
    // propagate value of 0 keeps its records from also reaching the root's consoleHandler, which
    // would print them a second time.
    py::dict config = entry({
        {"version", py::int_(1)},
        {"formatters", formatters},
        {"handlers", handlers},
        {"root", entry({{"handlers", py::list(py::make_tuple("consoleHandler"))}, {"level", CRITICAL}})},
        {"loggers", entry({{"ulvena_testlibs",
                            entry({{"handlers", py::list(py::make_tuple("consoleHandler", "logConsoleHandler",
                                                                        "failureLatch"))},
                                   {"level", DEBUG},
                                   {"propagate", py::int_(0)}})}})},
    });
    m.attr("logging_config") = config;
}
