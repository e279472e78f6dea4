// SSHCmd session lifecycle: constructor, connect, reconnect and disconnect.
//
// A session owns one paramiko SSHClient in `ssh_client`.  The connect
// operations never raise on the failures they expect (refused login, SSH
// protocol errors, socket errors): they log one ERROR line and return None.
#include "hostprobe.hpp"

namespace py = pybind11;
using namespace hostprobe;

namespace {

const char *const kMasked = "******";

using pyglue::concat;
using pyglue::text;

// Without TCP_NODELAY, Nagle's algorithm holds a small SSH packet (a command,
// a window adjust) back until the peer's delayed acknowledgement arrives,
// about 40 ms on Linux, so each command would take that long or not
// depending on the connection's timing.  Set once connected, as OpenSSH
// does for interactive sessions.
void set_nodelay(py::object client) {
    py::object transport = client.attr("get_transport")();
    if (transport.is_none()) return;
    py::object socket = mod("socket");
    transport.attr("sock").attr("setsockopt")(socket.attr("IPPROTO_TCP"), socket.attr("TCP_NODELAY"), 1);
}

// Connect `client` with the first credential given (key file, private key,
// password).  `timeout` is passed on only when it is not None.
void connect_with(py::object self, py::object client, py::object hostname, py::object user,
                  py::object passwd, py::object kf, py::object privatkey, py::object timeout) {
    py::object logger = self.attr("logger");
    py::dict kwargs;
    kwargs["username"] = user;
    if (pyglue::truthy(kf)) {
        logger.attr("debug")(concat({text("connect to "), hostname, text(", with username="), user,
                                     text(", key_filename="), kf}));
        kwargs["key_filename"] = kf;
    } else if (pyglue::truthy(privatkey)) {
        logger.attr("debug")(concat({text("connect to "), hostname, text(", with username="), user,
                                     text(", password="), text(kMasked), text(", privatkey="),
                                     text(kMasked)}));
        kwargs["password"] = passwd;
        kwargs["pkey"] = privatkey;
    } else if (pyglue::truthy(passwd)) {
        logger.attr("debug")(concat({text("connect to "), hostname, text(", with username="), user,
                                     text(", password="), text(kMasked)}));
        kwargs["password"] = passwd;
    } else {
        logger.attr("error")("please select either kf, privatekey or passwd to do ssh connect");
        return;
    }
    if (!timeout.is_none()) kwargs["timeout"] = timeout;
    client.attr("connect")(hostname, **kwargs);
    set_nodelay(client);
}

// The guard shared by ssh_connect and ssh_reconnect: the expected failures
// become one ERROR line each, anything else reaches the caller.
template <typename Body>
void guarded_connect(py::object self, py::object hostname, Body &&body) {
    try {
        body();
    } catch (py::error_already_set &e) {
        py::object logger = self.attr("logger");
        py::object exc = py::reinterpret_borrow<py::object>(e.value());
        if (e.matches(mod("AuthenticationException"))) {
            logger.attr("error")(concat({text("Couldn't SSH into "), hostname,
                                         text(" due to AuthenticationException "), exc}));
        } else if (e.matches(mod("SSHException"))) {
            logger.attr("error")(concat({text("Couldn't SSH into "), hostname,
                                         text(" due to SSHException "), exc}));
        } else if (e.matches(mod("socket").attr("error"))) {
            logger.attr("error")(concat({text("SSH into "), hostname, text(" socket error "), exc}));
        } else {
            throw;
        }
    }
}

void init(py::object self) {
    self.attr("logger") = module_logger();
    self.attr("ssh_client") = py::none();
}

void ssh_connect(py::object self, py::object hostname, py::object user, py::object passwd, py::object kf,
                 py::object privatkey) {
    guarded_connect(self, hostname, [&] {
        py::object paramiko = mod("paramiko");
        py::object client = paramiko.attr("SSHClient")();
        self.attr("ssh_client") = client;
        client.attr("set_missing_host_key_policy")(paramiko.attr("AutoAddPolicy")());
        connect_with(self, client, hostname, user, passwd, kf, privatkey, py::none());
    });
}

void ssh_reconnect(py::object self, py::object hostname, py::object user, py::object passwd, py::object kf,
                   py::object privatkey) {
    guarded_connect(self, hostname, [&] {
        connect_with(self, self.attr("ssh_client"), hostname, user, passwd, kf, privatkey, py::int_(3600));
    });
}

void ssh_disconnect(py::object self) { close_if_connected(self.attr("logger"), self.attr("ssh_client")); }

}  // namespace

void hostprobe::close_if_connected(py::object logger, py::object client) {
    if (client.is_none()) return;
    py::object transport = client.attr("get_transport")();
    if (transport.is_none() || !pyglue::truthy(transport.attr("is_active")())) return;
    logger.attr("info")("Disconnect SSH Client");
    client.attr("close")();
}

HOSTPROBE_METHOD(SSHCmd, __init__) { pyglue::def_init(cls, &init); }

HOSTPROBE_METHOD(SSHCmd, ssh_connect) {
    pyglue::def_method(cls, "ssh_connect", &ssh_connect, py::arg("hostname"), py::arg("user"),
                       py::arg("passwd") = py::none(), py::arg("kf") = py::none(),
                       py::arg("privatkey") = py::none());
}

HOSTPROBE_METHOD(SSHCmd, ssh_disconnect) { pyglue::def_method(cls, "ssh_disconnect", &ssh_disconnect); }

HOSTPROBE_METHOD(SSHCmd, ssh_reconnect) {
    pyglue::def_method(cls, "ssh_reconnect", &ssh_reconnect, py::arg("hostname"), py::arg("user"),
                       py::arg("passwd") = py::none(), py::arg("kf") = py::none(),
                       py::arg("privatkey") = py::none());
}
