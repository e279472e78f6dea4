// ControllerSSH checks of gateway pairs in active-backup mode and of links
// told apart by their route metric: tunnel routes at given metrics on the
// primary gateway and its HA gateway ("<name>-hagw"), primary and backup link
// routes, and the pair's default routes.
#include "gwcheck.hpp"

#include <initializer_list>
#include <string>

namespace py = pybind11;
using namespace hostprobe;
using namespace hostprobe::gwcheck;

namespace {

// Reads "ip route" from one gateway or from a primary and HA pair and looks in the output for
// tunnel routes at given metrics. A check logs its expectation, fetches the table through relay or
// output_text, fills a pattern with a CIDR and tests it, and gives a false result once something
// required is missing. Pair checks take the two gateways in turn and leave the second alone when
// the first fails. The metrics and messages sit in constant tables, so one function serves several
// Python methods. The blocks at the end bind these functions to ControllerSSH under their Python
// names.
py::list texts(std::initializer_list<const char *> items) {
    py::list out;
    for (const char *item : items) out.append(py::str(item));
    return out;
}

py::object ha_gateway(py::handle gw_name) { return plus(gw_name, "-hagw"); }

// ------------------------------------------------------- metric matcher

py::object routes_metric(py::object self, py::object output, py::object metric_list, py::object cidr_list) {
    log(self, "info", "Start to check if gateway route cidr match metric:");
    // Every CIDR must be found at every metric, so two CIDRs and three metrics make six searches.
    // If either list is empty nothing is searched and the result is True.
    for (py::handle cidr : cidr_list) {
        for (py::handle metric : metric_list) {
            py::str pattern = percent_args("%s dev tun-.*-0 ?.*src .* metric %s", py::make_tuple(cidr, metric));
            if (!found(pattern, shellword::joined(output))) {
                // The first miss ends the check. The message names the CIDR but not the metric, so
                // the metric has to be worked out from the "is correct" lines logged before it.
                log(self, "error", percent_args("%s didn't match in main gw", cidr));
                return py::bool_(false);
            }
            // Logged once per metric, so a CIDR checked at 100, 125 and 200 gives this line three
            // times.
            log(self, "info", percent_args("link route for %s is correct", cidr));
        }
    }
    log(self, "info", "All gateway route cidr match metric");
    return py::bool_(true);
}

// One gateway's share of a two-gateway check: its VGW CIDRs (when there are
// any) and its BGP CIDRs at their metrics.
bool gateway_metrics(py::handle self, py::handle name, py::handle address, py::handle vgw_cidr_list,
                     py::handle bgp_cidr_list, py::list bgp_metrics) {
    // One read of the table serves both the VGW and the BGP match, so the two are judged on the
    // same state of the gateway.
    py::object output = relay(self, name, address, "ip route");
    // Taken from the Python object instead of calling routes_metric directly, so a subclass's
    // override or a patched method is used here too.
    py::object matcher = self.attr("check_gateway_active_backup_routes_metric");
    // An empty VGW list skips this match altogether. Otherwise each VGW CIDR needs all of 100, 125
    // and 200, the same on either gateway, which is why these metrics are not part of PairCheck.
    if (pyglue::truthy(vgw_cidr_list) &&
        !pyglue::truthy(matcher(output, py::arg("metric_list") = texts({"100", "125", "200"}),
                                py::arg("cidr_list") = vgw_cidr_list)))
        return false;
    // Not guarded like the VGW match: with an empty BGP list routes_metric has nothing to search
    // and returns True, so the gateway passes.
    return pyglue::truthy(matcher(output, py::arg("metric_list") = bgp_metrics, py::arg("cidr_list") = bgp_cidr_list));
}

// What differs between the two-gateway checks that pair_check runs. The metric lists are
// initializer_lists, which only point at their elements: the arrays live as long as the object
// they were written in, so instances belong at namespace scope, and a copy must not outlive its
// source.
struct PairCheck {
    const char *expectation;
    const char *first_when;  // `active_gw` holding this checks the primary gateway first
    // "First" and "second" mean the order in which the gateways are checked, not primary and HA;
    // which gateway gets which list depends on active_gw.
    std::initializer_list<const char *> first_bgp_metrics;
    std::initializer_list<const char *> second_bgp_metrics;
};

// Orders the two gateways by active_gw, then holds the first to first_bgp_metrics and the second
// to second_bgp_metrics. The same VGW and BGP CIDRs are expected on both.
py::object pair_check(py::handle self, const PairCheck &check, py::handle gw_name, py::handle gw_public_ip,
                      py::handle ha_gw_pub_ip, py::handle vgw_cidr_list, py::handle bgp_cidr_list,
                      py::handle active_gw) {
    log(self, "info", check.expectation);
    // Each array is a (name, address) pair, so swapping two pointers below swaps both values
    // together and a name can never meet the other gateway's address.
    py::object primary[] = {py::reinterpret_borrow<py::object>(gw_name),
                            py::reinterpret_borrow<py::object>(gw_public_ip)};
    py::object ha[] = {ha_gateway(gw_name), py::reinterpret_borrow<py::object>(ha_gw_pub_ip)};
    // A containment test, not equality. For kActiveBackup, active_gw "primary_gw" checks the
    // primary first at 100/200 and then the HA gateway at 200/300; a string without "primary_gw"
    // in it, such as "backup_gw", checks the HA gateway first at 100/200 and the primary at
    // 200/300.
    bool primary_first = pyglue::contains_item(active_gw, py::str(check.first_when));
    py::object *first = primary_first ? primary : ha;
    py::object *second = primary_first ? ha : primary;
    // A failure here returns before the second gateway is contacted, so the log then tells nothing
    // about that gateway.
    if (!gateway_metrics(self, first[0], first[1], vgw_cidr_list, bgp_cidr_list, texts(check.first_bgp_metrics)))
        return py::bool_(false);
    return py::bool_(
        gateway_metrics(self, second[0], second[1], vgw_cidr_list, bgp_cidr_list, texts(check.second_bgp_metrics)));
}

// The first string is only logged; the lists decide the result. Its "primary 100/200, hagw
// 200/300" describes the case where active_gw contains "primary_gw", and the roles swap otherwise.
const PairCheck kActiveBackup = {
    "braidlink gw active-backup enable should program cidrs  \nfor vgw: both primary/hagw are 100/125/200\n"
    "for bgp: primary 100/200, hagw:200/300",
    "primary_gw", {"100", "200"}, {"200", "300"}};
// The tag here is "backup_gw", the reverse of kActiveBackup: with active_gw "backup_gw" the
// primary is checked first and needs 200, then the HA gateway needs 200 and 100. With "primary_gw"
// the HA gateway comes first and needs 200, and the primary needs both.
const PairCheck kTunnelDown = {"on primary gw, only 200 routes, on hagw, 100/200", "backup_gw", {"200"},
                               {"200", "100"}};

py::object active_backup_routes(py::object self, py::object gw_name, py::object gw_public_ip,
                                py::object ha_gw_pub_ip, py::object vgw_cidr_list, py::object bgp_cidr_list,
                                py::object active_gw) {
    return pair_check(self, kActiveBackup, gw_name, gw_public_ip, ha_gw_pub_ip, vgw_cidr_list, bgp_cidr_list,
                      active_gw);
}

py::object tunnel_down_routes(py::object self, py::object gw_name, py::object gw_public_ip, py::object ha_gw_pub_ip,
                              py::object vgw_cidr_list, py::object bgp_cidr_list, py::object active_gw) {
    return pair_check(self, kTunnelDown, gw_name, gw_public_ip, ha_gw_pub_ip, vgw_cidr_list, bgp_cidr_list,
                      active_gw);
}

// Asks only the gateway passed in and looks only for its BGP CIDRs at metric 100. The matcher's
// result is handed back as it is, and an empty CIDR list passes.
py::object gateway_down_routes(py::object self, py::object gw_name, py::object gw_public_ip,
                               py::object bgp_cidr_list) {
    log(self, "info", "on primary gw, only 100");
    py::object output = relay(self, gw_name, gw_public_ip, "ip route");
    return self.attr("check_gateway_active_backup_routes_metric")(output, py::arg("metric_list") = texts({"100"}),
                                                                  py::arg("cidr_list") = bgp_cidr_list);
}

// The CIDR is one word on the gateway: quoted for the controller's shell and
// the gateway's login shell (a plain CIDR comes out unchanged).
py::object braidlink_metric(py::object self, py::object gw_name, py::object gw_public_ip, py::object cidr) {
    // Only fetches: the output goes back to the caller without any pattern being tried on it.
    return relay(self, gw_name, gw_public_ip, shellword::concat_quoted("ip route show ", cidr, shellword::kTwoShells));
}

// ------------------------------------------------- primary and backup links

struct LinkCheck {
    // Its %s takes the whole CIDR list, while the other four strings are filled with one CIDR at a
    // time.
    const char *expectation;
    const char *present;
    const char *missing_error;
    // Looser than the required pattern, as it names no device: a route for the CIDR with a source
    // address at this metric counts whatever interface it uses.
    const char *absent;
    const char *present_error;
};

const LinkCheck kBackupLink = {"braidlink gw should program cidrs (200 route only): %s",
                               "%s dev tun-.*-0 (scope link)?.*src .* metric 200",
                               "backup link route for %s is missing", "%s.*src .* metric 100",
                               "%s still has metric 100 route"};
// The mirror image of kBackupLink: 100 must be there and 200 must not. A change to one pattern's
// form usually belongs in the other as well.
const LinkCheck kPrimaryLink = {"braidlink gw should program cidrs (100 route only): %s",
                                "%s dev tun-.*-0 (scope link)?.*src .* metric 100",
                                "primary link route for %s is missing", "%s.*src .* metric 200",
                                "%s still has metric 200 route"};

// Reads the table once and puts each CIDR through two tests, the wanted metric present and the
// other one absent. It stops at the first CIDR that fails either, and an empty list passes.
py::object link_check(py::handle self, const LinkCheck &check, py::handle gw_name, py::handle gw_public_ip,
                      py::handle cidr_list) {
    log(self, "info", percent_args(check.expectation, cidr_list));
    py::str text = output_text(self, gw_name, gw_public_ip, "ip route");
    for (py::handle cidr : cidr_list) {
        // Tested before the unwanted metric, so a CIDR that has only the wrong route is reported
        // as missing and not as still having the other metric.
        if (!found(fill(check.present, cidr), text)) {
            log(self, "error", percent_args(check.missing_error, cidr));
            return py::bool_(false);
        }
        if (found(fill(check.absent, cidr), text)) {
            log(self, "error", percent_args(check.present_error, cidr));
            return py::bool_(false);
        }
    }
    return py::bool_(true);
}

py::object backup_link_routes(py::object self, py::object gw_name, py::object gw_public_ip, py::object cidr_list) {
    return link_check(self, kBackupLink, gw_name, gw_public_ip, cidr_list);
}

py::object primary_link_routes(py::object self, py::object gw_name, py::object gw_public_ip, py::object cidr_list) {
    return link_check(self, kPrimaryLink, gw_name, gw_public_ip, cidr_list);
}

// ------------------------------------------------------- pair default routes

struct DefaultCheck {
    const char *expectation;
    // Metrics that must all be found on the gateway named by gw_name; ha_metrics plays the same
    // part for its "-hagw" partner.
    std::initializer_list<const char *> primary_metrics;
    std::initializer_list<const char *> ha_metrics;
};

// The expectation of the "from peer" check speaks of metric 100 and 200, but
// the routes it looks for are the default routes at metrics 40 and 80, on
// both gateways.
const DefaultCheck kDefaultRoutes = {"verify 0.0.0.0/0 has 40/50/80 on both gws", {"40", "50", "80"},
                                     {"40", "50", "80"}};
// The one table here whose two gateways differ: 40 and 80 on the primary, 80 and 90 on the HA
// gateway.
const DefaultCheck kExtDefaultRoutes = {"verify 0.0.0.0/0 changed to 40/80 on primary, and 80/90 on hagw",
                                        {"40", "80"}, {"80", "90"}};
const DefaultCheck kDefaultRoutesFromPeer = {
    "verify default route on both gateway point to peer, with metric 100 *2/200", {"40", "80"}, {"40", "80"}};

// True only if the gateway has a tunnel default route at every metric given. It logs one line for
// the whole set, not one per metric.
bool default_routes_at(py::handle self, py::handle name, py::handle address,
                       std::initializer_list<const char *> metrics) {
    py::str text = shellword::joined(relay(self, name, address, "ip route"));
    // A miss clears the flag but the loop goes on; the single message after it covers the whole
    // set.
    bool all = true;
    for (const char *metric : metrics) {
        // The metric is appended first and the %s left in place for fill. Metric "40" ends as
        // "default dev tun-.*-0 (scope link)?.*src .* metric 40".
        std::string pattern = std::string("%s dev tun-.*-0 (scope link)?.*src .* metric ") + metric;
        if (!found(fill(pattern.c_str(), py::str("default")), text)) all = false;
    }
    if (!all) {
        log(self, "error", percent_args("%s didn't match in main gw", py::str("default")));
        return false;
    }
    log(self, "info", percent_args("link route for %s is correct", py::str("default")));
    return true;
}

// Checks the primary, and the HA gateway only if the primary passed. The HA gateway's name is
// derived from gw_name, so callers supply only its address.
py::object default_check(py::handle self, const DefaultCheck &check, py::handle gw_name, py::handle gw_public_ip,
                         py::handle ha_gw_pub_ip) {
    log(self, "info", check.expectation);
    if (!default_routes_at(self, gw_name, gw_public_ip, check.primary_metrics)) return py::bool_(false);
    return py::bool_(default_routes_at(self, ha_gateway(gw_name), ha_gw_pub_ip, check.ha_metrics));
}

py::object active_backup_default_routes(py::object self, py::object gw_name, py::object gw_public_ip,
                                        py::object ha_gw_pub_ip) {
    return default_check(self, kDefaultRoutes, gw_name, gw_public_ip, ha_gw_pub_ip);
}

py::object active_backup_ext_default_routes(py::object self, py::object gw_name, py::object gw_public_ip,
                                            py::object ha_gw_pub_ip) {
    return default_check(self, kExtDefaultRoutes, gw_name, gw_public_ip, ha_gw_pub_ip);
}

py::object active_backup_default_routes_from_peer(py::object self, py::object gw_name, py::object gw_public_ip,
                                                  py::object ha_gw_pub_ip) {
    return default_check(self, kDefaultRoutesFromPeer, gw_name, gw_public_ip, ha_gw_pub_ip);
}

// The methods whose list defaults callers introspect carry their signature
// in their docstring; each list default is made once, here.
template <typename F, typename... Extra>
void def_with_signature(py::object cls, const char *name, F &&f, const char *params, const Extra &...extra) {
    // pybind11 puts the former docstring settings back when this object goes out of scope, so its
    // generated signature is switched off for this one definition only.
    py::options options;
    options.disable_function_signatures();
    // Has to stay a named local: py::doc keeps just the pointer, so the string must live until
    // def_method has returned.
    std::string doc = pyglue::text_signature_doc(std::string(name) + "(self, " + params + ")");
    pyglue::def_method(cls, name, std::forward<F>(f), extra..., py::doc(doc.c_str()));
}

}  // namespace

HOSTPROBE_METHOD(ControllerSSH, check_gateway_active_backup_routes_metric) {
    // The signature text and the py::arg list are written separately, so a changed default must be
    // changed in both. The default lists are shared by all calls that omit them, which works
    // because routes_metric only iterates over them.
    def_with_signature(cls, "check_gateway_active_backup_routes_metric", &routes_metric,
                       "output, metric_list=[], cidr_list=[]", py::arg("output"), py::arg("metric_list") = py::list(),
                       py::arg("cidr_list") = py::list());
}

// The default active_gw contains the table's "primary_gw" tag, so by default the primary gateway
// is checked first.
HOSTPROBE_METHOD(ControllerSSH, check_gateway_active_backup_routes) {
    def_with_signature(cls, "check_gateway_active_backup_routes", &active_backup_routes,
                       "gw_name, gw_public_ip, ha_gw_pub_ip, vgw_cidr_list=[], bgp_cidr_list=[], "
                       "active_gw='primary_gw'",
                       py::arg("gw_name"), py::arg("gw_public_ip"), py::arg("ha_gw_pub_ip"),
                       py::arg("vgw_cidr_list") = py::list(), py::arg("bgp_cidr_list") = py::list(),
                       py::arg("active_gw") = "primary_gw");
}

// The default is "backup_gw" here because that is the tag in kTunnelDown; a call that leaves it
// out still starts with the primary gateway.
HOSTPROBE_METHOD(ControllerSSH, check_gateway_active_backup_tunnel_down_routes) {
    def_with_signature(cls, "check_gateway_active_backup_tunnel_down_routes", &tunnel_down_routes,
                       "gw_name, gw_public_ip, ha_gw_pub_ip, vgw_cidr_list=[], bgp_cidr_list=[], "
                       "active_gw='backup_gw'",
                       py::arg("gw_name"), py::arg("gw_public_ip"), py::arg("ha_gw_pub_ip"),
                       py::arg("vgw_cidr_list") = py::list(), py::arg("bgp_cidr_list") = py::list(),
                       py::arg("active_gw") = "backup_gw");
}

HOSTPROBE_METHOD(ControllerSSH, check_gateway_active_backup_gateway_down_routes) {
    def_with_signature(cls, "check_gateway_active_backup_gateway_down_routes", &gateway_down_routes,
                       "gw_name, gw_public_ip, bgp_cidr_list=[]", py::arg("gw_name"), py::arg("gw_public_ip"),
                       py::arg("bgp_cidr_list") = py::list());
}

HOSTPROBE_METHOD(ControllerSSH, get_gateway_braidlink_metric) {
    def_with_signature(cls, "get_gateway_braidlink_metric", &braidlink_metric, "gw_name, gw_public_ip, cidr",
                       py::arg("gw_name"), py::arg("gw_public_ip"), py::arg("cidr"));
}

HOSTPROBE_METHOD(ControllerSSH, check_gateway_backup_link_routes) {
    pyglue::def_method(cls, "check_gateway_backup_link_routes", &backup_link_routes, py::arg("gw_name"),
                       py::arg("gw_public_ip"), py::arg("cidr_list"));
}

HOSTPROBE_METHOD(ControllerSSH, check_gateway_primary_link_routes) {
    pyglue::def_method(cls, "check_gateway_primary_link_routes", &primary_link_routes, py::arg("gw_name"),
                       py::arg("gw_public_ip"), py::arg("cidr_list"));
}

HOSTPROBE_METHOD(ControllerSSH, check_gateway_active_backup_default_routes) {
    pyglue::def_method(cls, "check_gateway_active_backup_default_routes", &active_backup_default_routes,
                       py::arg("gw_name"), py::arg("gw_public_ip"), py::arg("ha_gw_pub_ip"));
}

HOSTPROBE_METHOD(ControllerSSH, check_gateway_active_backup_ext_default_routes) {
    pyglue::def_method(cls, "check_gateway_active_backup_ext_default_routes", &active_backup_ext_default_routes,
                       py::arg("gw_name"), py::arg("gw_public_ip"), py::arg("ha_gw_pub_ip"));
}

HOSTPROBE_METHOD(ControllerSSH, check_gateway_active_backup_default_routes_from_peer) {
    pyglue::def_method(cls, "check_gateway_active_backup_default_routes_from_peer",
                       &active_backup_default_routes_from_peer, py::arg("gw_name"), py::arg("gw_public_ip"),
                       py::arg("ha_gw_pub_ip"));
}
