// The certificate check of every request to the controller, taken from the
// module attribute `controller_ca_bundle` of apicourier and authgate.
//
// requests reads a false `verify` as "do not verify at all", so a falsy
// setting that slipped in (an unset environment variable read as "", a
// False) would quietly turn TLS off.  None and True both mean the default
// trust store; anything else must name a CA bundle file or a folder of CA
// certificates (OpenSSL's hashed-name layout) that exists, or the call stops
// before it sends anything.
#pragma once

#include "pyglue.hpp"

namespace controller_tls {

namespace py = pybind11;

// The `verify` argument for requests: True for None or True, else the path
// of the bundle or folder.
inline py::object verify_setting(py::handle ca_bundle) {
    // True itself: 1, which compares equal to it, is refused like 0
    if (ca_bundle.is_none() || ca_bundle.ptr() == Py_True) return py::bool_(true);
    py::module_ os = py::module_::import("os");
    py::object path_types = py::make_tuple(pyglue::builtin("str"), os.attr("PathLike"));
    if (PyObject_IsInstance(ca_bundle.ptr(), path_types.ptr()) == 1) {
        py::object path = os.attr("fspath")(ca_bundle);
        py::object os_path = os.attr("path");
        if (pyglue::truthy(path) &&
            (pyglue::truthy(os_path.attr("isfile")(path)) || pyglue::truthy(os_path.attr("isdir")(path))))
            return path;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    throw py::value_error(
        py::str("controller_ca_bundle must be None or True (the default trust store) or the path of an existing "
                "CA bundle file or CA folder, not {!r}")
            .format(ca_bundle)
            .cast<std::string>());
}

}  // namespace controller_tls
