// load_tests hook that runs each test class's tests in source order.
#include "pyglue.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace pyglue;

static py::object load_ordered_tests(py::object /*loader*/, py::object standard_tests, py::object /*pattern*/) {
    py::list ordered_cases;
    for (py::handle suite : standard_tests) {
        // (line, class, method name); classes of one suite are ranked by first
        // appearance so that cases of two classes starting on one line still
        // have an order.
        py::list ordered;
        py::list classes;
        for (py::handle test_case : suite) {
            py::object method_name = test_case.attr("_testMethodName");
            py::object method = py::getattr(test_case, method_name);
            py::object line = method.attr("__code__").attr("co_firstlineno");
            py::object klass = py::type::of(test_case);
            if (!classes.contains(klass)) classes.append(klass);
            ordered.append(py::make_tuple(line, klass, method_name));
        }
        py::object index = classes.attr("index");
        py::cpp_function key([index](py::tuple e) {
            return py::make_tuple(e[0], index(e[1]), e[2]);
        });
        ordered.attr("sort")(py::arg("key") = key);
        for (py::handle entry : ordered) {
            py::tuple e = py::reinterpret_borrow<py::tuple>(entry);
            ordered_cases.append(e[1](e[2]));
        }
    }
    // The module's own `unittest` global, read when the call gets here.
    py::object unittest = py::module_::import("ulvena_testlibs.test_utils.runsequence").attr("unittest");
    return unittest.attr("TestSuite")(ordered_cases);
}

PYBIND11_MODULE(runsequence, m) {
    m.attr("unittest") = py::module_::import("unittest");
    py::options options;
    options.disable_function_signatures();
    static const std::string doc = text_signature_doc(
        "load_ordered_tests(loader, standard_tests, pattern)",
        "\n    Test loader that keeps the tests in the order they were declared in the class.\n    ");
    m.def("load_ordered_tests", &load_ordered_tests, py::arg("loader"), py::arg("standard_tests"),
          py::arg("pattern"), doc.c_str());
}
