// Shared declarations of the hostprobe module's source files.
//
// Each class's methods are written in the file of their concern and
// registered under "Class.method"; the module frame (module.cpp) creates the
// classes and adds their methods in the order of definition listed there.
#pragma once

#include "pyglue.hpp"

#include <map>
#include <string>

namespace hostprobe {

namespace py = pybind11;

constexpr const char *kModule = "ulvena_testlibs.test_utils.hostprobe";

using Definer = void (*)(py::object cls);

inline std::map<std::string, Definer> &registry() {
    static std::map<std::string, Definer> methods;
    return methods;
}

struct Registration {
    Registration(const char *key, Definer definer) { registry()[key] = definer; }
};

// HOSTPROBE_METHOD(SSHCmd, ping) { pyglue::def_method(cls, "ping", ...); }
#define HOSTPROBE_METHOD(Class, name)                                                   \
    static void define_##Class##_##name(pybind11::object cls);                          \
    static ::hostprobe::Registration register_##Class##_##name(#Class "." #name,        \
                                                               &define_##Class##_##name); \
    static void define_##Class##_##name(pybind11::object cls)

// A binding of the module (time, re, socket, paramiko, ...), read at call
// time so that tests can patch, for example, hostprobe.time.sleep.
inline py::object mod(const char *name) { return py::module_::import(kModule).attr(name); }

// The logger every object of the module takes in its constructor.
inline py::object module_logger() { return pyglue::get_logger(kModule); }

// Close an SSH client whose connection is up, with the INFO line
// "Disconnect SSH Client"; a client without a live connection (or None) is
// left alone.  Sessions and the controller handle disconnect through it.
void close_if_connected(py::object logger, py::object client);

}  // namespace hostprobe
