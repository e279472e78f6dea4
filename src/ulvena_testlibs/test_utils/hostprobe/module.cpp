// The hostprobe module frame: its imports and its classes, in order.
#include "hostprobe.hpp"

#include <initializer_list>

namespace py = pybind11;
using namespace hostprobe;

namespace {

// Importing the extension runs this code, which assembles its Python classes from a static table.
// The table fixes which classes exist and the order of their methods, while the C++ bodies are
// found by name in a registry that must be filled before the import starts. Imported modules and
// exception types are placed on the module first, then each class is made, given its methods and
// published. A name listed without a registered definition stops the whole import, so the table
// and the definitions must change together.
struct ClassFrame {
    const char *name;
    // Holds only a reference to the names. The backing arrays live as long as kClasses because
    // they are initialised with it; a ClassFrame assigned from a braced list at run time would be
    // left dangling.
    std::initializer_list<const char *> methods;
};

// Classes in order of creation, each with its methods in order of definition.
const ClassFrame kClasses[] = {
    {"SSHCmd",
     {"__init__", "ssh_connect", "send_command", "upload_file", "run_openvpn", "make_openvpn_command",
      "verify_by_log", "ping_private_ip_of_instance", "terminate_openvpn", "ssh_disconnect", "ping",
      "sweep_ping", "nping", "nping_customized", "send_ssh_cmd_to_private_vm",
      "help_test_ping_from_private_vm", "help_test_nping_from_private_vm", "get_vm_private_ip",
      "ssh_reconnect"}},
    {"ControllerSSH",
     {"__init__", "reconnect", "send_ssh_gateway_command", "send_ssh_gateway_command_with_wc", "ssh_disconnect",
      "gateway_block_an_address", "gateway_delete_block_an_address", "check_gateway_braidlink_routes",
      "check_gateway_braidlink_routes_with_onetunneldown", "check_spoke_gateway_default_routes",
      "check_transit_gateway_default_routes", "check_transit_braidlink2_0_vgw_routes",
      "check_transit_gateway_transit_peering_routes", "check_transit_gateway_ip_rule_list_default",
      "check_transit_gateway_ip_rule_list_edge_segmentation", "check_transit_gateway_route_tables_default",
      "check_transit_gateway_route_tables_added_entries", "check_gateway_active_backup_routes_metric",
      "check_gateway_active_backup_routes", "check_gateway_active_backup_tunnel_down_routes",
      "check_gateway_active_backup_gateway_down_routes", "get_gateway_braidlink_metric",
      "check_gateway_backup_link_routes", "check_gateway_primary_link_routes",
      "check_gateway_active_backup_default_routes", "check_gateway_active_backup_ext_default_routes",
      "check_gateway_active_backup_default_routes_from_peer", "check_gateway_routes_removed",
      "check_transit_gw_tgw_routes", "get_all_gateways", "download_ulvena_logs", "download_file",
      "collect_gateway_logs", "collect_controller_logs"}},
    {"TestEC2",
     {"__init__", "__repr__", "ping", "send_command", "refresh_ssh_connect", "close_ssh_connect"}},
    {"PrivateTestEC2", {"__init__", "__repr__", "ping", "send_command"}},
    {"E2ETest",
     {"__init__", "test_e2e_ping", "full_mesh_e2e_ping", "test_ec2_ping_ip_list", "verify_internet_traffic_source_ip",
      "verify_internet_firewall_traffic_source_ip", "verify_internet_traffic_source_ip_with_count",
      "verify_traffic_destination_ip", "verify_traffic_source_ip", "verify_traffic_source_ip_from_ulv_gw"}},
    {"EC2",
     {"__init__", "stop_ec2_ins", "start_ec2_ins", "wait_until_stopped_ec2_ins",
      "wait_until_running_ec2_ins"}},
};

}  // namespace

PYBIND11_MODULE(hostprobe, m) {
    // An import that fails here throws out of the module body, so a missing paramiko or boto3
    // shows up when hostprobe is imported and not at the first call.
    for (const char *name : {"logging", "re", "time", "socket", "paramiko", "itertools", "boto3", "traceback"})
        m.attr(name) = py::module_::import(name);
    py::module_ ssh_exception = py::module_::import("paramiko.ssh_exception");
    m.attr("SSHException") = ssh_exception.attr("SSHException");
    m.attr("AuthenticationException") = ssh_exception.attr("AuthenticationException");

    // The keys have the form "SSHCmd.nping": the class name, a dot and the method name, both
    // spelled exactly as in the table.
    for (const ClassFrame &frame : kClasses) {
        py::object cls = pyglue::make_plain_class(kModule, frame.name);
        for (const char *method : frame.methods) {
            std::string key = std::string(frame.name) + "." + method;
            // find() leaves the registry as it was, so a misspelt name can be reported instead of
            // becoming an empty entry.
            auto it = registry().find(key);
            // A listed method without a definition is a build fault: fail the import.
            if (it == registry().end()) throw py::import_error("hostprobe: no definition of " + key);
            // Runs the registered definer, which attaches its method to the class passed in.
            it->second(cls);
        }
        // Published last, so the module attribute refers to a class that already has every listed
        // method.
        m.attr(frame.name) = cls;
    }
}
