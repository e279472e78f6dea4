// ControllerSSH: a session on the controller VM, and the relay that runs
// shell commands on gateways through the controller's own ssh client.
//
// The controller VM reaches the gateways; this machine does not.  For each
// relayed command the controller's tool opens the gateway's SSH access, the
// controller logs in to the gateway with the key it keeps for it, and the
// access is closed again.  Values that go into a controller line (gateway
// name, address) are quoted for the controller's shell; the gateway command a
// caller asks for is run as given, since running it is the relay's job.
#include "hostprobe.hpp"
#include "shellword.hpp"

#include <string>

namespace py = pybind11;
using namespace hostprobe;
using shellword::kOneShell;

namespace {

constexpr int kTries = 3;
// Pauses before the first try: a ".pem" gateway answers soon after its access
// opens, the other kind needs longer; and between tries.
constexpr int kPemPause = 5;
constexpr int kKeyPause = 20;
constexpr int kRetryPause = 5;

const char *const kUser = "ubuntu";

void pause(int seconds) { mod("time").attr("sleep")(seconds); }

py::object send(py::object self, py::object line) {
    return self.attr("controller").attr("send_command")(line);
}

// "sudo /etc/quollix/quollix_cli gateway_ssh_access --enable <gw_name>"
py::str access_line(const char *flag, py::handle gw_name) {
    return py::str(std::string("sudo /etc/quollix/quollix_cli gateway_ssh_access ") + flag + " {}")
        .format(shellword::quoted(gw_name, kOneShell));
}

py::str key_probe_line(py::handle gw_name) {
    return py::str("ls ") + shellword::quoted(py::str("/var/quollix/") + py::str(gw_name) + py::str(".pem"), kOneShell);
}

// The controller line that runs `command` on the gateway.  " 2>&1" joins the
// ssh client's own messages (and the command's error output) to the lines
// read back.
py::str gateway_line(py::handle key_name, py::handle gw_public_ip, py::handle command) {
    return py::str("sudo ssh -o StrictHostKeyChecking=no -i ") +
           shellword::quoted(py::str("/var/quollix/") + py::str(key_name), kOneShell) + py::str(" ") +
           shellword::quoted(py::str(kUser) + py::str("@") + py::str(gw_public_ip), kOneShell) + py::str(" ") +
           py::str(command) + py::str(" 2>&1");
}

// Probe for the gateway's key, pause, and run the command up to three times
// until it prints something.  `counted`: once it has, run it again through
// "wc -l" on the controller and give that run's lines instead.
py::object relay(py::object self, py::object gw_name, py::object gw_public_ip, py::object gw_cmd, bool counted) {
    py::object logger = self.attr("logger");
    py::str listing = shellword::joined(send(self, key_probe_line(gw_name)));
    logger.attr("info")(py::str("output from controller: \n%s").attr("__mod__")(py::make_tuple(listing)));

    py::str key_name = py::str(gw_name) + py::str(".pem");
    bool pem = pyglue::truthy(listing.attr("__contains__")(key_name));
    if (!pem) key_name = py::str(gw_name) + py::str(".key");
    pause(pem ? kPemPause : kKeyPause);

    py::object result = py::none();
    for (int attempt = 1; attempt <= kTries; ++attempt) {
        logger.attr("info")(py::str("%d time we try to issue command for gateway").attr("__mod__")(attempt));
        logger.attr("info")(py::str("on gateway: ") + py::str(gw_name) + py::str(", we need to issue command: ") +
                            py::str(gw_cmd));
        result = send(self, gateway_line(key_name, gw_public_ip, gw_cmd));
        if (!result.is_none() && pyglue::truthy(result)) {
            logger.attr("info")(py::str(" output of the command from gateway: \n") + shellword::joined(result));
            if (counted) result = send(self, gateway_line(key_name, gw_public_ip, py::str(gw_cmd) + py::str(" | wc -l")));
            return result;
        }
        pause(kRetryPause);
    }
    logger.attr("error")("we are still not able to access gateway after 3 tries");
    return result;
}

void init(py::object self, py::object public_ip, py::object key_file) {
    self.attr("logger") = module_logger();
    self.attr("public_ip") = public_ip;
    self.attr("key_file") = key_file;
    self.attr("controller") = mod("SSHCmd")();
    self.attr("controller").attr("ssh_connect")(py::arg("hostname") = public_ip, py::arg("user") = kUser,
                                                py::arg("kf") = key_file);
}

py::bool_ reconnect(py::object self) {
    self.attr("controller").attr("ssh_connect")(self.attr("public_ip"), py::arg("user") = kUser,
                                                py::arg("kf") = self.attr("key_file"));
    return py::bool_(true);
}

// The access is closed again on every way out, also when the relay raises
// (an interrupted pause, a failure the session does not catch): a gateway
// left open would outlive the test.
py::object send_ssh_gateway_command(py::object self, py::object gw_name, py::object gw_public_ip, py::object gw_cmd) {
    py::object result;
    try {
        send(self, access_line("--enable", gw_name));
        result = relay(self, gw_name, gw_public_ip, gw_cmd, false);
    } catch (py::error_already_set &) {
        // The relay's own error is the one the caller gets.
        pyglue::try_except([&] { return send(self, access_line("--disable", gw_name)); },
                           [](py::object) { return py::object(); });
        throw;
    }
    send(self, access_line("--disable", gw_name));
    return result;
}

py::object send_ssh_gateway_command_with_wc(py::object self, py::object gw_name, py::object gw_public_ip,
                                            py::object gw_cmd) {
    return relay(self, gw_name, gw_public_ip, gw_cmd, true);
}

void ssh_disconnect(py::object self) {
    close_if_connected(self.attr("logger"), self.attr("controller").attr("ssh_client"));
}

}  // namespace

HOSTPROBE_METHOD(ControllerSSH, __init__) {
    pyglue::def_init(cls, &init, py::arg("public_ip"), py::arg("key_file"));
}

HOSTPROBE_METHOD(ControllerSSH, reconnect) { pyglue::def_method(cls, "reconnect", &reconnect); }

HOSTPROBE_METHOD(ControllerSSH, send_ssh_gateway_command) {
    pyglue::def_method(cls, "send_ssh_gateway_command", &send_ssh_gateway_command, py::arg("gw_name"),
                       py::arg("gw_public_ip"), py::arg("gw_cmd"));
}

HOSTPROBE_METHOD(ControllerSSH, send_ssh_gateway_command_with_wc) {
    pyglue::def_method(cls, "send_ssh_gateway_command_with_wc", &send_ssh_gateway_command_with_wc,
                       py::arg("gw_name"), py::arg("gw_public_ip"), py::arg("gw_cmd"));
}

HOSTPROBE_METHOD(ControllerSSH, ssh_disconnect) { pyglue::def_method(cls, "ssh_disconnect", &ssh_disconnect); }
