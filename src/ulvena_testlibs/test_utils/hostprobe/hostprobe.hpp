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

// One command started with the client's exec_command (keyword arguments
// `kwargs`): its (stdin, stdout, stderr) files, whose channel is closed
// before the files are let go.  Every command is started here, so that no
// caller holds the files of one without this order.  paramiko's stdin file
// sends the channel's EOF when it is closed or collected, and sends it after
// letting go of the channel's lock; the transport thread may meanwhile take
// the server's CLOSE and answer it with CLOSE.  An EOF that follows that
// CLOSE names a channel the server has freed, and OpenSSH ends the whole
// connection for it ("ieof packet referred to nonexistent channel"), so every
// later command of the session fails.  Channel.close() sends EOF and CLOSE in
// that order from one thread (or nothing, when the transport thread has
// answered already); the stdin file then has no EOF left to send.
class CommandStreams {
public:
    CommandStreams(py::handle client, py::handle command, py::dict kwargs = py::dict())
        : streams_(client.attr("exec_command")(command, **kwargs)) {}
    CommandStreams(const CommandStreams &) = delete;
    CommandStreams &operator=(const CommandStreams &) = delete;
    ~CommandStreams() {
        try {
            streams_[py::int_(1)].attr("channel").attr("close")();
        } catch (py::error_already_set &) {
            // A channel that cannot be closed has gone with its connection.
        }
    }
    py::object stdout_file() const { return streams_[py::int_(1)]; }

private:
    py::object streams_;
};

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
