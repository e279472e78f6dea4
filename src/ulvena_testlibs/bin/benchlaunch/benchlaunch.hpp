// Shared declarations of the benchlaunch module's source files.
//
// The module is built from several files: the top level (imports, the
// user-data template, the exception class, the retry-wrapped functions), the
// AWS resource functions, and the deployment engine with main.  The module
// frame (module.cpp) runs their init functions in that order, so the module's
// names are bound in the order the program's top level binds them.
#pragma once

#include "pyglue.hpp"

namespace benchlaunch {

namespace py = pybind11;

constexpr const char *kModule = "ulvena_testlibs.bin.benchlaunch";

// A module-level name (sleep, requests, boto3, ...), read at call time so that
// tests can patch it on the module.
inline py::object mod(const char *name) { return py::module_::import(kModule).attr(name); }

// Imports, module constants and the exception class.
void init_frame(py::module_ &m);
// The AWS resource functions.
void init_resources(py::module_ &m);
// The deployment engine and main.
void init_engine(py::module_ &m);

}  // namespace benchlaunch
