// VM handles: TestEC2 (a VM reached directly, with its own SSHCmd session)
// and PrivateTestEC2 (a VM reached through a jump VM's session).
#include "hostprobe.hpp"

namespace py = pybind11;
using namespace hostprobe;

namespace {

using pyglue::concat;
using pyglue::text;

// ---------------------------------------------------------------- TestEC2

void test_init(py::object self, py::object public_ip, py::object private_ip, py::object user, py::object passwd,
               py::object kf, py::object descr) {
    self.attr("logger") = module_logger();
    self.attr("public_ip") = public_ip;
    self.attr("private_ip") = private_ip;
    self.attr("user") = user;
    self.attr("passwd") = passwd;
    self.attr("kf") = kf;
    self.attr("descr") = descr;
    // Logged before the session is opened, so the line shows that the handle was being built, not
    // that the VM could be reached.
    self.attr("logger").attr("info")(
        concat({text("Created TestEC2 object: private ip="), private_ip, text(", public ip="), public_ip}));
    self.attr("ssh") = mod("SSHCmd")();
    // Connecting is part of construction: an exception raised by ssh_connect leaves the
    // constructor, and the caller gets no handle.
    self.attr("ssh").attr("ssh_connect")(py::arg("hostname") = public_ip, py::arg("user") = user,
                                         py::arg("passwd") = passwd, py::arg("kf") = kf);
}

py::str test_repr(py::object self) {
    return concat({text("TestEC2("), self.attr("public_ip"), text(", "), self.attr("private_ip"), text(", "),
                   self.attr("descr"), text(")")});
}

// Hands everything, retry included, to the session in one call. The arguments go by position, so
// their order must stay in step with the session's ping.
py::object test_ping(py::object self, py::object target_ip, py::object size, py::object count, py::object interval,
                     py::object DF, py::object wait, py::object retry, py::object loss_rate) {
    return self.attr("ssh").attr("ping")(target_ip, size, count, interval, DF, wait, retry, loss_rate);
}

py::str test_send_command(py::object self, py::object scmd) {
    return py::str(self.attr("ssh").attr("send_command")(scmd));
}

// Reads address and credentials from the attributes at the time of the call, so a caller can
// assign a new public_ip or kf first and then reconnect with it.
void refresh_ssh_connect(py::object self) {
    self.attr("ssh").attr("ssh_reconnect")(py::arg("hostname") = self.attr("public_ip"),
                                           py::arg("user") = self.attr("user"),
                                           py::arg("passwd") = self.attr("passwd"), py::arg("kf") = self.attr("kf"));
}

// Ends the connection but keeps the session object in self.ssh, which is the object
// refresh_ssh_connect calls.
void close_ssh_connect(py::object self) { self.attr("ssh").attr("ssh_disconnect")(); }

// ---------------------------------------------------------- PrivateTestEC2

void private_init(py::object self, py::object helper_ec2, py::object private_ip, py::object user, py::object descr) {
    self.attr("logger") = module_logger();
    // No session is opened for this VM. Every ping and command goes through helper_ec2.ssh, so the
    // helper must have a working session whenever this handle is used, and closing it cuts this
    // handle off too.
    self.attr("helper_ec2") = helper_ec2;
    // Set to None so that the attribute exists on both kinds of handle, although this VM is not
    // reached by a public address.
    self.attr("public_ip") = py::none();
    self.attr("private_ip") = private_ip;
    self.attr("user") = user;
    self.attr("descr") = descr;
    self.attr("logger").attr("info")(
        concat({text("Created PrivateTestEC2 object: private ip="), private_ip, text(", public ec2="), helper_ec2}));
}

py::str private_repr(py::object self) {
    return concat({text("PrivateTestEC2("), self.attr("helper_ec2"), text(", "), self.attr("private_ip"), text(", "),
                   self.attr("descr"), text(")")});
}

// Runs up to retry attempts from the private VM through the helper's session and returns True at
// the first that passes.
py::bool_ private_ping(py::object self, py::object target_ip, py::object size, py::object count, py::object interval,
                       py::object DF, py::object wait, py::object retry, py::object loss_rate) {
    // The retries are made here, so retry is not passed on. With retry 3 there are at most three
    // attempts; with 0 the loop is empty and the result is False without a ping.
    for (py::handle i : pyglue::builtin("range")(retry)) {
        // range counts from 0, so 1 is added to log the first attempt as "1 time".
        self.attr("logger").attr("debug")(concat({text("ping target "), target_ip, text(" "),
                                                  py::reinterpret_borrow<py::object>(i) + py::int_(1), text(" time")}));
        // loss_rate takes the place right after wait, since retry is left out; user goes by
        // keyword.
        py::object passed = self.attr("helper_ec2").attr("ssh").attr("help_test_ping_from_private_vm")(
            self.attr("private_ip"), target_ip, size, count, interval, DF, wait, loss_rate,
            py::arg("user") = self.attr("user"));
        if (pyglue::truthy(passed)) return py::bool_(true);
    }
    return py::bool_(false);
}

// The helper's session carries the command on to private_ip, and the result is turned into a
// Python string as in TestEC2.
py::str private_send_command(py::object self, py::object scmd) {
    return py::str(self.attr("helper_ec2").attr("ssh").attr("send_ssh_cmd_to_private_vm")(self.attr("private_ip"), scmd));
}

// Both handles' ping(target_ip, size=56, count=10, interval=1, DF=None,
// wait=None, retry=3, loss_rate=0).
template <typename Func>
void def_ping(py::object cls, Func &&impl) {
    // pybind11 pairs these names with the C++ parameters by position, so test_ping and
    // private_ping must keep the same eight parameters in the same order. A default changed here
    // changes for both classes.
    pyglue::def_method(cls, "ping", std::forward<Func>(impl), py::arg("target_ip"), py::arg("size") = 56,
                       py::arg("count") = 10, py::arg("interval") = 1, py::arg("DF") = py::none(),
                       py::arg("wait") = py::none(), py::arg("retry") = 3, py::arg("loss_rate") = 0);
}

}  // namespace

// Only the two addresses are required. passwd and kf may both be left as None, and are then passed
// to ssh_connect like that.
HOSTPROBE_METHOD(TestEC2, __init__) {
    pyglue::def_init(cls, &test_init, py::arg("public_ip"), py::arg("private_ip"), py::arg("user") = "ubuntu",
                     py::arg("passwd") = py::none(), py::arg("kf") = py::none(), py::arg("descr") = py::none());
}

HOSTPROBE_METHOD(TestEC2, __repr__) { pyglue::def_method(cls, "__repr__", &test_repr); }

HOSTPROBE_METHOD(TestEC2, ping) { def_ping(cls, &test_ping); }

HOSTPROBE_METHOD(TestEC2, send_command) {
    pyglue::def_method(cls, "send_command", &test_send_command, py::arg("scmd"));
}

HOSTPROBE_METHOD(TestEC2, refresh_ssh_connect) {
    pyglue::def_method(cls, "refresh_ssh_connect", &refresh_ssh_connect);
}

HOSTPROBE_METHOD(TestEC2, close_ssh_connect) { pyglue::def_method(cls, "close_ssh_connect", &close_ssh_connect); }

// Takes no password or key, as the handle opens no connection of its own; the user given here is
// the one ping passes on.
HOSTPROBE_METHOD(PrivateTestEC2, __init__) {
    pyglue::def_init(cls, &private_init, py::arg("helper_ec2"), py::arg("private_ip"), py::arg("user") = "ubuntu",
                     py::arg("descr") = py::none());
}

HOSTPROBE_METHOD(PrivateTestEC2, __repr__) { pyglue::def_method(cls, "__repr__", &private_repr); }

HOSTPROBE_METHOD(PrivateTestEC2, ping) { def_ping(cls, &private_ping); }

HOSTPROBE_METHOD(PrivateTestEC2, send_command) {
    pyglue::def_method(cls, "send_command", &private_send_command, py::arg("scmd"));
}
