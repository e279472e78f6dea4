// E2ETest capture check on a gateway: through a session on the controller VM
// the gateway's SSH access is opened, a background tcpdump is started on the
// gateway, the private VM pings, the capture file is read back from the
// gateway and searched for an echo packet between the expected source and the
// test address.  The access is closed again on every way out.
#include "e2e.hpp"
#include "shellword.hpp"

namespace py = pybind11;
using namespace hostprobe;
using namespace hostprobe::e2e;
using namespace pybind11::literals;

namespace {

// `text` for the inside of a double-quoted word of a shell: the characters
// that stay special there get a backslash.
py::str inside_double_quotes(const py::str &text) {
    py::object escaped = text;
    for (const char *special : {"\\", "$", "`", "\""})
        escaped = escaped.attr("replace")(special, std::string("\\") + special);
    return py::str(escaped);
}

// "sudo ssh -o StrictHostKeyChecking=no -i /var/quollix/<gw><key_suffix> ubuntu@<ip> <remote> 2>&1";
// the key path and the login are quoted for the controller's shell, the
// remote command is sent as it is built.
py::str gateway_command(const char *key_suffix, py::handle gw_name, py::handle gw_public_ip, const py::str &remote) {
    py::str key_path = py::str(py::str("/var/quollix/") + py::str(gw_name) + py::str(key_suffix));
    py::str login = py::str(py::str("ubuntu@") + py::str(gw_public_ip));
    return py::str(py::str("sudo ssh -o StrictHostKeyChecking=no -i {} {} {} 2>&1")
                       .format(shellword::quoted(key_path, shellword::kOneShell),
                               shellword::quoted(login, shellword::kOneShell), remote));
}

py::str access_command(const char *switch_, py::handle gw_name) {
    return py::str(py::str(std::string("sudo /etc/quollix/quollix_cli gateway_ssh_access ") + switch_ + " {}")
                       .format(shellword::quoted(gw_name, shellword::kOneShell)));
}

// Both directions of an exchange match: echo requests and replies alike.
py::str echo_pattern(py::handle source, py::handle destination) {
    return packet_pattern(source, destination, ": ICMP echo");
}

py::bool_ verify_traffic_source_ip_from_ulv_gw(py::object self, py::object private_ec2, py::object contr_ec2,
                                               py::object gw_name, py::object gw_public_ip, py::object test_ip,
                                               py::object expect_source_ip, py::object eth_number,
                                               py::object cloud_type) {
    py::object logger = self.attr("logger");
    logger.attr("info")("setup tcpdump on target ec2");
    const char *key_suffix = equal(cloud_type, py::str("azure")) ? ".key" : ".pem";
    // The capture command passes the controller's shell inside its double
    // quotes and then the gateway's shell: the interface name is quoted for
    // the gateway's shell and escaped for the double quotes.
    py::str interface = inside_double_quotes(shellword::quoted(eth_number, shellword::kOneShell));
    py::str capture = percent_whole("\"sudo tcpdump -c 3 -ni %s icmp &> snat_single_ip1 &\"", interface);

    auto send = [&](const py::str &line) { contr_ec2.attr("ssh").attr("send_command")(line); };
    bool closed = false;
    auto close_access = [&] {
        closed = true;
        send(access_command("--disable", gw_name));
    };

    send(access_command("--enable", gw_name));
    try {
        send(gateway_command(key_suffix, gw_name, gw_public_ip, capture));
        if (!pyglue::truthy(private_ec2.attr("ping")(test_ip, "count"_a = 15, "retry"_a = 2, "loss_rate"_a = 0))) {
            logger.attr("error")("can not ping target ec2");
            close_access();
            return py::bool_(false);
        }
        logger.attr("info")(
            percent_whole("verify from target that ping packet source ip should be: %s", expect_source_ip));
        py::str read_command = gateway_command(key_suffix, gw_name, gw_public_ip, py::str("cat snat_single_ip1\n"));
        py::str output = read_back(contr_ec2.attr("ssh").attr("ssh_client"), read_command,
                                   [] { mod("time").attr("sleep")(3); });
        logger.attr("info")(percent_whole("tcpdump output:\n%s", output));
        if (search(echo_pattern(expect_source_ip, test_ip), output).is_none()) {
            logger.attr("error")(percent_whole("source ip is not %s!", expect_source_ip));
            if (search(echo_pattern(test_ip, expect_source_ip), output).is_none()) {
                logger.attr("error")(percent_whole("destination ip is not %s!", test_ip));
                close_access();
                return py::bool_(false);
            }
        }
        close_access();
        logger.attr("info")("private vm's internet packet sent with expect source ip");
        return py::bool_(true);
    } catch (py::error_already_set &) {
        // A step that raised still leaves the gateway's access closed; the
        // step's own error is the one the caller gets.
        if (!closed) pyglue::try_except([&] { close_access(); }, [](py::object) {});
        throw;
    }
}

}  // namespace

HOSTPROBE_METHOD(E2ETest, verify_traffic_source_ip_from_ulv_gw) {
    pyglue::def_method(cls, "verify_traffic_source_ip_from_ulv_gw", &verify_traffic_source_ip_from_ulv_gw,
                       py::arg("private_ec2"), py::arg("contr_ec2"), py::arg("gw_name"), py::arg("gw_public_ip"),
                       py::arg("test_ip"), py::arg("expect_source_ip"), py::arg("eth_number") = "eth0",
                       py::arg("cloud_type") = "aws");
}
