// Process-wide holder of the run's exit status.
#include "pyglue.hpp"

namespace py = pybind11;
using namespace pyglue;

PYBIND11_MODULE(RunOutcome, m) {
    py::dict ns;
    ns["__doc__"] = "Singleton class that tracks the application's exit code.";
    py::object cls = make_plain_class("ulvena_testlibs.bin.core.RunOutcome", "RunOutcome", ns);

    // The check and the creation below run without giving up the GIL, so two
    // threads calling RunOutcome() for the first time still share one object.
    def_staticmethod(cls, "__new__", [](py::object klass) -> py::object {
        if (!has_attr_any(klass, "instance")) {
            py::object obj = builtin("object").attr("__new__")(klass);
            klass.attr("instance") = obj;
            klass.attr("status") = 0;
        }
        return klass.attr("instance");
    }, py::arg("cls"));

    def_method(cls, "getStatus", [](py::object self) { return self.attr("status"); });
    def_method(cls, "setStatus", [](py::object self, py::object status) {
        self.attr("status") = status;
    }, py::arg("status"));

    m.attr("RunOutcome") = cls;
}
