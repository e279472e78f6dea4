// The certificate check of every request to the controller, taken from the
// module attribute `controller_ca_bundle` of apicourier and authgate.
//
// requests reads a false `verify` as "do not verify at all", so a falsy
// setting that slipped in (an unset environment variable read as "", a
// False) would quietly turn TLS off.  Only None means the system's trust
// store; anything else must name a file that exists, or the call stops
// before it sends anything.
#pragma once

#include "pyglue.hpp"

namespace controller_tls {

namespace py = pybind11;

// The `verify` argument for requests: True for None, else the bundle's path.
inline py::object verify_setting(py::handle ca_bundle) {
    if (ca_bundle.is_none()) return py::bool_(true);
    py::module_ os = py::module_::import("os");
    py::object path_types = py::make_tuple(pyglue::builtin("str"), os.attr("PathLike"));
    if (PyObject_IsInstance(ca_bundle.ptr(), path_types.ptr()) == 1) {
        py::object path = os.attr("fspath")(ca_bundle);
        if (pyglue::truthy(path) && pyglue::truthy(os.attr("path").attr("isfile")(path))) return path;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    throw py::value_error(
        py::str("controller_ca_bundle must be None (the system's trust store) or the path of an existing "
                "CA bundle file, not {!r}")
            .format(ca_bundle)
            .cast<std::string>());
}

}  // namespace controller_tls
