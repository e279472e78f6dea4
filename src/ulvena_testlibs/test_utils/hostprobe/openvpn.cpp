// SSHCmd OpenVPN client control: start the client as a daemon, build its
// start-up text, look for a message in a log, and stop every client.
#include "hostprobe.hpp"
#include "shellword.hpp"

namespace py = pybind11;
using namespace hostprobe;
using namespace hostprobe::shellword;

namespace {

// The client log; emptied as root (a redirection after sudo would be done by
// the unprivileged shell and leave the old lines in place).
const char *kClearLog = "sudo truncate -s 0 /var/log/openvpn.log";

// Stop every client, make tun0, then start the client with `start_line`.
py::str startup_text(py::handle start_line) {
    // The commands are separated by newlines, not "&&", so each runs even if the one before
    // failed. That matters for killall, which fails when no client is running. The start line must
    // come last, since killall would end a client started before it.
    return py::str(py::str("sudo killall openvpn\n") + py::str("sudo openvpn --mktun --dev tun0\n") +
                   py::reinterpret_borrow<py::object>(start_line));
}

// An auth_file of None or any other false value leaves out --auth-user-pass. With background set,
// the line ends in "&", so the shell does not wait for the command. Both forms end in a newline,
// completing the text for a shell that reads line by line.
py::str start_line(py::handle config_file, py::handle auth_file, bool background) {
    if (pyglue::truthy(auth_file)) {
        const char *fmt = background
                              ? "sudo openvpn --config {} --auth-user-pass {} --log /var/log/openvpn.log --daemon &\n"
                              : "sudo openvpn --config {} --auth-user-pass {} --log /var/log/openvpn.log --daemon\n";
        // Quoted for one shell, so the text suits a shell on the VM itself and not one reached
        // through a relay.
        return pyglue::format(fmt, quoted(config_file, kOneShell), quoted(auth_file, kOneShell));
    }
    const char *fmt = background ? "sudo openvpn --config {} --log /var/log/openvpn.log --daemon &\n"
                                 : "sudo openvpn --config {} --log /var/log/openvpn.log --daemon \n";
    return pyglue::format(fmt, quoted(config_file, kOneShell));
}

// Runs `body`; an SSHException ends it with `message` and its traceback
// logged at ERROR, and None.
template <typename Body>
py::object guarded(py::object self, const char *message, Body body) {
    // Callers can get three results: the True or False of the body, or None when the SSH layer
    // failed. Both False and None are false in a plain truth test.
    try {
        return body();
    } catch (py::error_already_set &e) {
        // Subclasses of SSHException match too, AuthenticationException among them. Anything else,
        // such as a TypeError from a bad argument, is rethrown unchanged.
        if (!e.matches(mod("SSHException"))) throw;
        // The exception object is passed explicitly because pybind11 has already taken the error
        // out of the interpreter, so exc_info=True would find no current exception to log.
        self.attr("logger").attr("error")(message, py::arg("exc_info") = e.value());
        return py::none();
    }
}

py::object run_openvpn(py::object self, py::object config_file, py::object auth_file) {
    self.attr("logger").attr("info")("Run openvpn on the client");
    // Sits outside the guard, so an SSHException from this command reaches the caller instead of
    // becoming None.
    self.attr("send_command")(kClearLog);
    return guarded(self, "Could not establish sftp connection", [&]() -> py::object {
        py::str text = startup_text(start_line(config_file, auth_file, true));
        self.attr("send_command")(text);
        // True means that the commands were sent without an SSHException. The reply is not
        // examined, so it does not show that the tunnel came up.
        return py::bool_(true);
    });
}

py::object make_openvpn_command(py::object self, py::object config_file, py::object auth_file) {
    self.attr("logger").attr("info")("Combine openvpn cmd");
    // Nothing is sent. The caller gets the same three commands as run_openvpn sends, with the last
    // one lacking the "&".
    return startup_text(start_line(config_file, auth_file, false));
}

py::object verify_by_log(py::object self, py::object log_path, py::object message) {
    self.attr("logger").attr("info")("Verify the result by checking the log message");
    return guarded(self, "Could not establish sftp connection", [&]() -> py::object {
        // A log_path that is not text raises TypeError here, which the guard lets through.
        py::object logs = self.attr("send_command")(concat_quoted("sudo cat ", log_path, kOneShell));
        if (!logs.is_none()) {
            for (py::handle line : logs) {
                // A plain, case-sensitive substring test on one line at a time: characters special
                // to regular expressions have no meaning, and a message spread over two lines is
                // not found.
                int found = PySequence_Contains(line.ptr(), message.ptr());
                // A negative result means that Python raised, for example because message is not
                // text. It must be turned into a C++ exception before more Python code runs.
                if (found < 0) throw py::error_already_set();
                if (found) {
                    self.attr("logger").attr("info")(pyglue::format("Found {} in {}", message, log_path));
                    return py::bool_(true);
                }
            }
        }
        self.attr("logger").attr("info")("Failed to find the log");
        return py::bool_(false);
    });
}

py::object terminate_openvpn(py::object self) {
    self.attr("logger").attr("info")("Ready to terminate openvpn client on the remote host");
    return guarded(self, "Failed to execute the command via SSH", [&]() -> py::object {
        self.attr("send_command")("sudo killall openvpn");
        // killall sends its signal and returns without waiting, so the clients get three seconds
        // to exit before they are looked for.
        mod("time").attr("sleep")(3);
        py::object result = self.attr("send_command")("pgrep openvpn");
        // pgrep prints nothing when no process matches, which gives an empty list. A None reply
        // does not equal an empty list, so a failed check is not taken for success.
        if (equal(result, py::list())) {
            self.attr("logger").attr("info")("All openvpn processes are terminated");
            return py::bool_(true);
        }
        return py::bool_(false);
    });
}

}  // namespace

HOSTPROBE_METHOD(SSHCmd, run_openvpn) {
    pyglue::def_method(cls, "run_openvpn", &run_openvpn, py::arg("config_file"), py::arg("auth_file") = py::none());
}

HOSTPROBE_METHOD(SSHCmd, make_openvpn_command) {
    pyglue::def_method(cls, "make_openvpn_command", &make_openvpn_command, py::arg("config_file"),
                       py::arg("auth_file") = py::none());
}

HOSTPROBE_METHOD(SSHCmd, verify_by_log) {
    pyglue::def_method(cls, "verify_by_log", &verify_by_log, py::arg("log_path"), py::arg("message"));
}

HOSTPROBE_METHOD(SSHCmd, terminate_openvpn) {
    pyglue::def_method(cls, "terminate_openvpn", &terminate_openvpn);
}
