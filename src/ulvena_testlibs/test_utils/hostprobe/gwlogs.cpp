// ControllerSSH: gather the controller's and its gateways' logs into a
// scratch folder on the controller VM, pack them into two archives there and
// download them; list the gateways the controller knows; download one file.
//
// These work on the controller session directly.  The controller copies each
// gateway's logs itself, as root, with the key it keeps for that gateway.
// Gateway names and addresses come from the controller's own files (folder
// listing, inventory files); one that is not a plain gateway name or an IPv4
// address never reaches a root command or an "rm -rf": that gateway is
// skipped with an ERROR line naming it, in the list of gateways as well as in
// the collection.
#include "hostprobe.hpp"
#include "shellword.hpp"

#include <string>

namespace py = pybind11;
using namespace hostprobe;
using shellword::kOneShell;

namespace {

const char *const kLogs = "/home/ubuntu/logs";
const char *const kInventoryDir = "/etc/localgateway";
const char *const kInventorySuffix = "-vpc_name_region.txt";
const char *const kGatewayName = R"([A-Za-z0-9][A-Za-z0-9_.-]*)";

void info(py::object self, py::object message) { self.attr("logger").attr("info")(message); }

using pyglue::percent_whole;

py::object send(py::object self, const py::str &line) {
    return self.attr("controller").attr("send_command")(line);
}

py::object open_sftp(py::object self) { return self.attr("controller").attr("ssh_client").attr("open_sftp")(); }

py::str q(py::handle value) { return shellword::quoted(value, kOneShell); }

bool valid_name(py::handle name) {
    return !mod("re").attr("fullmatch")(kGatewayName, py::str(name)).is_none();
}

// The gateway's address as the copy lines name it: the text of the parsed
// IPv4 address (a gateway's public address is one), never the raw value.
// None when the value is not an IPv4 address.  IPv6 is refused on purpose:
// its scope id ("fe80::1%<text>") takes almost any text, blanks and shell
// characters included, and scp hands the remote part of its argument to the
// gateway's shell.
py::object parsed_address(py::handle address) {
    return pyglue::try_except(
        [&]() -> py::object { return py::str(pyglue::attr("ipaddress", "IPv4Address")(address)); },
        [](py::object) -> py::object { return py::none(); });
}

// The gateway's address from its inventory file: the last "public_ip" line
// that holds a quoted value.  None when there is none.
py::object inventory_address(py::object self, py::handle gw_name) {
    py::str path = percent_whole("/etc/localgateway/%s-vpc_name_region.txt", gw_name);
    py::object inventory = open_sftp(self).attr("open")(path);
    py::object address = py::none();
    for (py::handle line : inventory) {
        if (!pyglue::truthy(line.attr("__contains__")("public_ip"))) continue;
        py::object match = mod("re").attr("search")("\"public_ip\": \"(.*)\"", line);
        if (!match.is_none()) address = match.attr("group")(1);
    }
    return address;
}

// Callers hand these names on to root commands on the controller (the
// relay's gateway-access tool, the log copies), so a name that is not a plain
// gateway name (one that would read as an option, or holds shell characters)
// is left out here already.
py::list get_all_gateways(py::object self) {
    py::object names = open_sftp(self).attr("listdir")(kInventoryDir);
    py::list gateways;
    const size_t cut = std::char_traits<char>::length(kInventorySuffix);
    for (py::handle name : names) {
        if (!pyglue::truthy(name.attr("endswith")(kInventorySuffix))) continue;
        py::object gw_name = name[py::slice(0, py::len(name) - cut, 1)];
        if (!valid_name(gw_name)) {
            self.attr("logger").attr("error")(
                percent_whole("invalid gateway name %r in /etc/localgateway, left out of the gateway list", gw_name));
            continue;
        }
        gateways.append(gw_name);
    }
    info(self, percent_whole("controller has gateways: %s", gateways));
    return gateways;
}

void collect_controller_logs(py::object self) {
    info(self, py::str("create directory controller"));
    send(self, py::str("rm -rf /home/ubuntu/logs/controller"));
    send(self, py::str("mkdir -p /home/ubuntu/logs/controller"));
    send(self, py::str("cp /var/log/quollix/*log* /home/ubuntu/logs/controller"));
    send(self, py::str("cp /var/log/syslog* /home/ubuntu/logs/controller"));
}

void collect_gateway_logs(py::object self, py::object gw_name) {
    py::object logger = self.attr("logger");
    if (!valid_name(gw_name)) {
        logger.attr("error")(percent_whole("invalid gateway name %r, its logs are not collected", gw_name));
        return;
    }
    py::object listing = send(self, py::str("ls /home/ubuntu/logs/gateways"));
    info(self, percent_whole("output of ls /home/ubuntu/logs/gateways: %s", listing));
    if (listing.is_none() || !pyglue::truthy(listing)) send(self, py::str("mkdir -p /home/ubuntu/logs/gateways"));

    py::str folder = percent_whole("/home/ubuntu/logs/gateways/%s/", gw_name);
    send(self, py::str("rm -rf ") + q(folder));
    send(self, py::str("mkdir ") + q(folder));

    py::object address = inventory_address(self, gw_name);
    if (address.is_none()) {
        logger.attr("error")(
            percent_whole("no public_ip for gateway %s in its inventory file, its logs are not copied", gw_name));
        return;
    }
    py::object ip = parsed_address(address);
    if (ip.is_none()) {
        logger.attr("error")(py::str("invalid public_ip {!r} for gateway {}, its logs are not copied")
                                 .format(address, gw_name));
        return;
    }
    py::str key = percent_whole("/var/quollix/%s.pem", gw_name);
    py::str source = py::str("ubuntu@") + py::str(ip);
    for (const char *remote : {"://var/log/quollix/*log* ", "://var/log/syslog* "})
        send(self, py::str("sudo scp -i ") + q(key) + py::str(" ") + q(source) + py::str(remote) + q(folder));
}

void download_ulvena_logs(py::object self, py::object local_dir, py::object name_suffix, py::object gws) {
    send(self, py::str("rm -rf ") + py::str(kLogs));
    send(self, py::str("mkdir ") + py::str(kLogs));
    info(self, py::str("collect controller logs"));
    self.attr("collect_controller_logs")();
    if (gws.is_none()) gws = self.attr("get_all_gateways")();
    if (pyglue::truthy(gws)) {
        for (py::handle name : gws) {
            info(self, percent_whole("collect logs for gateway %s", name));
            self.attr("collect_gateway_logs")(name);
        }
    }
    info(self, py::str("tar log files"));
    py::str gateways_local = py::str(local_dir) + py::str("gateways_") + py::str(name_suffix) + py::str(".tar.zip");
    py::str controller_local = py::str(local_dir) + py::str("controller_") + py::str(name_suffix) + py::str(".tar.zip");
    info(self, percent_whole("*** controller log local path: %s", controller_local));
    info(self, percent_whole("*** gateways log local path: %s", gateways_local));
    send(self, py::str("cd /home/ubuntu/logs;tar zcvf controller.tar.gz controller"));
    send(self, py::str("cd /home/ubuntu/logs;tar zcvf gateways.tar.gz gateways"));

    info(self, py::str("download file from remote to local"));
    py::object sftp = open_sftp(self);
    sftp.attr("get")("/home/ubuntu/logs/gateways.tar.gz", gateways_local);
    sftp.attr("get")("/home/ubuntu/logs/controller.tar.gz", controller_local);
    sftp.attr("close")();
    info(self, py::str("Successfully Download the file!"));
}

void download_file(py::object self, py::object remote_file, py::object local_dir) {
    info(self, py::str("download file from remote to local"));
    py::object sftp = open_sftp(self);
    sftp.attr("get")(remote_file, local_dir);
    sftp.attr("close")();
    info(self, py::str("Successfully Download the file!"));
}

}  // namespace

HOSTPROBE_METHOD(ControllerSSH, get_all_gateways) {
    pyglue::def_method(cls, "get_all_gateways", &get_all_gateways);
}

HOSTPROBE_METHOD(ControllerSSH, download_ulvena_logs) {
    pyglue::def_method(cls, "download_ulvena_logs", &download_ulvena_logs, py::arg("local_dir"),
                       py::arg("name_suffix"), py::arg("gws") = py::none());
}

HOSTPROBE_METHOD(ControllerSSH, download_file) {
    pyglue::def_method(cls, "download_file", &download_file, py::arg("remote_file"), py::arg("local_dir"));
}

HOSTPROBE_METHOD(ControllerSSH, collect_gateway_logs) {
    pyglue::def_method(cls, "collect_gateway_logs", &collect_gateway_logs, py::arg("gw_name"));
}

HOSTPROBE_METHOD(ControllerSSH, collect_controller_logs) {
    pyglue::def_method(cls, "collect_controller_logs", &collect_controller_logs);
}
