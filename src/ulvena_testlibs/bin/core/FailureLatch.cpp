// Logging handler that marks the run failed.
#include "pyglue.hpp"

namespace py = pybind11;
using namespace pyglue;

static const char *kModule = "ulvena_testlibs.bin.core.FailureLatch";

PYBIND11_MODULE(FailureLatch, m) {
    py::module_ logging = py::module_::import("logging");
    // emit reads these module attributes back by name on each call, so rebinding one changes later
    // calls.
    m.attr("logging") = logging;
    m.attr("Handler") = logging.attr("Handler");
    m.attr("RunOutcome") = py::module_::import("ulvena_testlibs.bin.core.RunOutcome").attr("RunOutcome");

    py::dict ns;
    ns["__doc__"] =
        "Logging handler for records at logging.ERROR or above.\n\n"
        "When an error or worse is logged, it sets the status held by RunOutcome\n"
        "so that the application ends with a non-zero (failing) exit code.";
    py::object cls = make_class_from(kModule, "FailureLatch", m.attr("Handler"), ns);
    py::object cls_ref = cls;

    // Capturing the class itself, not type(self), keeps the parent lookup starting at this class
    // even for a subclass instance. Arguments such as level must be passed by keyword.
    def_init(cls, [cls_ref](py::object self, py::kwargs kwargs) {
        super_attr(cls_ref, self, "__init__")(**kwargs);
    });
    // The record's own level is not checked here; whatever reaches emit stores logging.ERROR (40)
    // as the status, in the one instance that RunOutcome() returns.
    def_method(cls, "emit", [](py::object /*self*/, py::object /*record*/) {
        py::module_ mod = py::module_::import(kModule);
        py::object level = mod.attr("logging").attr("ERROR");
        mod.attr("RunOutcome")().attr("setStatus")(level);
    }, py::arg("record"));

    m.attr("FailureLatch") = cls;
}
