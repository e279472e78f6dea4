// ControllerSSH checks of a transit gateway's policy routing: its ip rules
// ("ip rule list") and the route table it keeps for a connection.
//
// Older gateways print every "ip rule list" line with a blank before its
// line end; today's iproute2 prints none.  The rule patterns take both.
#include "gwcheck.hpp"

namespace py = pybind11;
using namespace hostprobe;
using namespace hostprobe::gwcheck;

namespace {

// Checks policy routing on a transit gateway by matching the text of "ip rule list" and of one
// connection's route table. Each check fetches its text once through the controller, tests
// patterns on it, and logs an error and returns False at the first requirement not met. The rule
// checks want either the stock rules or a given number of rules for a connection; the table checks
// want either the bare blackhole default or a route over eth1 for each CIDR. The stock pattern is
// one block: its four lines must follow each other in this order, so a rule printed between them
// breaks the match.
const char *const kDefaultRules =
    "0:\tfrom all lookup local ?\n"
    "32765:\tfrom all iif lo lookup exclude_gateway ?\n"
    "32766:\tfrom all lookup main ?\n"
    "32767:\tfrom all lookup default ?\n";
// For a connection "c1" this matches lines that end in "lookup c1_rtb". The priority may be any
// number, and the line end after the optional blank keeps a table such as "c1_rtb2" from matching.
const char *const kEdgeSegmentationRule = "\\d+:\tfrom all iif tun-.*-0 lookup %s_rtb ?\n";
// A prefix routed through a next hop over eth1.
const char *const kEth1PrefixRoute = "(?:\\d+.){3}\\d+/\\d+ via.*dev eth1";

// "ip route show table <name>_rtb": the table name is one word to the
// controller's shell and to the gateway's login shell, whatever the
// connection's name holds (a plain name goes in as it is).
py::str connection_table_command(py::handle vorn_conn_name) {
    py::str table = fill("%s_rtb", vorn_conn_name);
    // Quoted after the suffix is added, so the shells see name and "_rtb" as a single word.
    return py::str(py::str("ip route show table ") + shellword::quoted(table, shellword::kTwoShells));
}

py::object check_rule_list_default(py::object self, py::object gw_name, py::object gw_public_ip) {
    log(self, "info", "checking transit gateway has the default ip rule list");
    py::object output = relay(self, gw_name, gw_public_ip, "ip rule list");
    // Logged before matching, so the rules actually read are on record when the check fails.
    log(self, "debug", percent_args("output: %s", py::make_tuple(output)));
    if (!found(py::str(kDefaultRules), shellword::joined(output))) {
        log(self, "error", "transit gateway ip rule list is not default");
        return py::bool_(false);
    }
    return py::bool_(true);
}

// Counts the rules that send tunnel traffic to the connection's table and compares the count with
// neighbor_amount.
py::object check_rule_list_edge_segmentation(py::object self, py::object gw_name, py::object gw_public_ip,
                                             py::object vorn_conn_name, py::object neighbor_amount) {
    log(self, "info", "checking ip rule list for 2 additional rules related to edge segmentation");
    py::str text = output_text(self, gw_name, gw_public_ip, "ip rule list");
    // findall and not found, because the number of rules matters. The pattern has no groups, so
    // the list holds one whole line per rule and its length is the count.
    py::object matches = mod("re").attr("findall")(fill(kEdgeSegmentationRule, vorn_conn_name), text);
    log(self, "debug", percent_args("matches: %s", py::make_tuple(matches)));
    // No match fails here whatever amount was asked for, so neighbor_amount 0 cannot pass.
    if (!pyglue::truthy(matches)) {
        log(self, "error", "transit gateway ip rule list missing additional edge segmentation rules");
        return py::bool_(false);
    }
    // Must be equal, so extra rules fail just as missing ones do. This compares Python objects:
    // the text "2" is not equal to the integer 2 and would fail.
    if (pyglue::compare(py::int_(py::len(matches)), neighbor_amount, Py_NE)) {
        log(self, "error", "transit gateway ip rule list has an incorrect amount edge segmentation rules");
        return py::bool_(false);
    }
    return py::bool_(true);
}

// Passes when the table has its blackhole default and no prefix routed through a next hop on eth1,
// that is, before any CIDR has been added for the connection.
py::object check_route_tables_default(py::object self, py::object gw_name, py::object gw_public_ip,
                                      py::object vorn_conn_name) {
    log(self, "info", "checking transit gateway route tables");
    py::str text = shellword::joined(relay(self, gw_name, gw_public_ip, connection_table_command(vorn_conn_name)));
    bool blackhole = found(py::str("blackhole default"), text);
    bool eth1_route = found(py::str(kEth1PrefixRoute), text);
    // Judged first, so a table with both problems is reported as lacking its default entry.
    if (!blackhole) {
        log(self, "error", "transit gateway route table missing default entry");
        return py::bool_(false);
    }
    if (eth1_route) {
        log(self, "error", "transit gateway route table has additional entry besides default entry");
        return py::bool_(false);
    }
    return py::bool_(true);
}

py::object check_route_tables_added_entries(py::object self, py::object gw_name, py::object gw_public_ip,
                                            py::object vorn_conn_name, py::object cidr_list) {
    log(self, "info", "checking transit gateway route tables for added cidr entries");
    // Read once ahead of the loop, so all CIDRs are tested against the same copy of the table.
    py::str text = shellword::joined(relay(self, gw_name, gw_public_ip, connection_table_command(vorn_conn_name)));
    return every_cidr(self, cidr_list, "transit gateway route table missing cidr %s entry",
                      [&](py::handle cidr) { return found(fill("%s via.*dev eth1", cidr), text); });
}

}  // namespace

HOSTPROBE_METHOD(ControllerSSH, check_transit_gateway_ip_rule_list_default) {
    pyglue::def_method(cls, "check_transit_gateway_ip_rule_list_default", &check_rule_list_default,
                       py::arg("gw_name"), py::arg("gw_public_ip"));
}

HOSTPROBE_METHOD(ControllerSSH, check_transit_gateway_ip_rule_list_edge_segmentation) {
    pyglue::def_method(cls, "check_transit_gateway_ip_rule_list_edge_segmentation",
                       &check_rule_list_edge_segmentation, py::arg("gw_name"), py::arg("gw_public_ip"),
                       py::arg("vorn_conn_name"), py::arg("neighbor_amount"));
}

HOSTPROBE_METHOD(ControllerSSH, check_transit_gateway_route_tables_default) {
    pyglue::def_method(cls, "check_transit_gateway_route_tables_default", &check_route_tables_default,
                       py::arg("gw_name"), py::arg("gw_public_ip"), py::arg("vorn_conn_name"));
}

HOSTPROBE_METHOD(ControllerSSH, check_transit_gateway_route_tables_added_entries) {
    pyglue::def_method(cls, "check_transit_gateway_route_tables_added_entries", &check_route_tables_added_entries,
                       py::arg("gw_name"), py::arg("gw_public_ip"), py::arg("vorn_conn_name"),
                       py::arg("cidr_list"));
}
