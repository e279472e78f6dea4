// UlvenaException: raised when a controller API request keeps failing.
#include "pyglue.hpp"

namespace py = pybind11;
using namespace pyglue;

// Creates the exception class at import and gives it an __init__ that hands the message to
// Exception, so str() of a raised instance yields that message.
PYBIND11_MODULE(apifault, m) {
    py::options options;
    options.disable_function_signatures();
    py::object cls = new_exception("ulvena_testlibs.bin.lib.apifault.UlvenaException");
    def_init(
        cls,
        [](py::object self, py::object message) {
            py::handle base = PyExc_Exception;
            base.attr("__init__")(self, message);
        },
        py::arg("message"), py::doc("__init__(self, message)\n--\n\n"));
    m.attr("UlvenaException") = cls;
}
