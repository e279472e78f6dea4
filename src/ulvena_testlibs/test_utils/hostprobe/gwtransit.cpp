// ControllerSSH checks of a gateway's main route table ("ip route"): the
// transit gateway's VGW and transit-peering routes, its routes learnt from a
// TGW, and routes that must be gone.
#include "gwcheck.hpp"

namespace py = pybind11;
using namespace hostprobe;
using namespace hostprobe::gwcheck;

namespace {

// Matches a gateway's main route table against the routes that should be there, or should be gone,
// for a list of CIDRs. Each check logs the list, reads "ip route" once, and tests every CIDR on
// that text until one fails. Some patterns span several lines, so the order of the routes and the
// blank that "ip route" leaves before a line end are part of the match. This one needs three
// adjacent lines at metrics 40, 50 and 80, in that order.
const char *const kVgwDefault =
    "%s dev tun-.*-0 src .* metric 40 \n%s dev tun-.*-0 src .* metric 50 \n%s dev tun-.*-0 scope link src .* metric 80";
// Both %s take the same CIDR. The route at 125 must come on the line right after the one at 100.
const char *const kVgwCidr = "%s dev tun-.*-0 src .* metric 100 \n%s dev tun-.*-0 src .* metric 125";
// The %d sets how many nexthop lines stand between the two routes. With 2, the metric 100 line
// must be followed by exactly two tunnel nexthops of weight 1 and then at once by the metric 200
// line.
const char *const kPeeringBraidlink =
    "%s src .* metric 100 \n(\tnexthop dev tun-.*-0 weight 1 \n){%d}%s dev tun-.*-0.*src .* metric 200";
// Two neighbouring tunnel routes for the same CIDR, the second at metric 20.
const char *const kPeering = "%s dev tun-.*-0 scope link src .*\n%s dev tun-.*-0 scope link src .* metric 20";

// Before any route is added the gateway holds its two eth0 default routes.
const char *const kOriginalDefault = "default via .* dev eth0 \ndefault via .* dev eth0 proto dhcp src .* metric 100";

bool is_default(py::handle cidr) { return shellword::equal(cidr, py::str("0.0.0.0/0")); }

py::object check_vgw_routes(py::object self, py::object gw_name, py::object gw_public_ip, py::object cidr_list,
                            py::object /*hyspeed*/, py::object /*ha*/, py::object /*peer_ha*/) {
    log(self, "info", percent_args("braidlink gw should program cidrs: %s", cidr_list));
    py::str text = output_text(self, gw_name, gw_public_ip, "ip route");
    for (py::handle cidr : cidr_list) {
        bool dflt = is_default(cidr);
        // The name as the table prints it, used both in the pattern and in the error message.
        py::object name = dflt ? py::str("default") : py::reinterpret_borrow<py::object>(cidr);
        if (!found(fill(dflt ? kVgwDefault : kVgwCidr, name), text)) {
            log(self, "error", percent_args("at least one of routes for %s is not programmed correctly", name));
            return py::bool_(false);
        }
    }
    return py::bool_(true);
}

py::object check_peering_routes(py::object self, py::object gw_name, py::object gw_public_ip, py::object cidr_list,
                                py::object braidlink, py::object hyspeed) {
    log(self, "info", percent_args("transit gw should program cidrs: %s", cidr_list));
    py::str text = output_text(self, gw_name, gw_public_ip, "ip route");
    return every_cidr(self, cidr_list, "at least one of route for %s is lost", [&](py::handle cidr) {
        // hyspeed counts only when braidlink is set: it raises the expected nexthops from 2 to 20.
        // Without braidlink the plain two-route pattern is used whatever hyspeed says.
        if (pyglue::truthy(braidlink))
            return found(fill(kPeeringBraidlink, cidr, pyglue::truthy(hyspeed) ? 20 : 2), text);
        return found(fill(kPeering, cidr), text);
    });
}

// Passes when no listed CIDR is left in the table. An empty list passes even if the output could
// not be read.
py::object check_routes_removed(py::object self, py::object gw_name, py::object gw_public_ip, py::object cidr_list) {
    log(self, "info", percent_args("ulvena gw should remove cidrs: %s", cidr_list));
    py::str text = output_text(self, gw_name, gw_public_ip, "ip route");
    // A gateway's route table always holds routes (its eth0 network at least):
    // output without a single route line (none at all, or only the ssh client's
    // complaint about an unreachable gateway) proves nothing removed.
    if (pyglue::truthy(cidr_list) && !pyglue::truthy(text.attr("__contains__")(" dev "))) {
        log(self, "error", py::str("cannot read the route table of gateway ") + py::str(gw_name));
        return py::bool_(false);
    }
    for (py::handle cidr : cidr_list) {
        if (is_default(cidr)) {
            if (!found(py::str(kOriginalDefault), text)) {
                log(self, "error", "0.0.0.0/0 route is not recovered to original");
                return py::bool_(false);
            }
        } else if (found(cidr, text)) {
            // The CIDR alone is the pattern, so a route for it counts as left over whatever its
            // device or metric.
            log(self, "error", percent_args("cidr %s is still in gateway's route table", cidr));
            return py::bool_(false);
        }
    }
    return py::bool_(true);
}

// Each CIDR needs a route through a next hop on eth1; tunnel routes for it do not count.
py::object check_tgw_routes(py::object self, py::object gw_name, py::object gw_public_ip, py::object cidr_list) {
    log(self, "info", percent_args("transit gw should program tgw cidrs: %s", cidr_list));
    py::str text = output_text(self, gw_name, gw_public_ip, "ip route");
    return every_cidr(self, cidr_list, "cidr %s from tgw is not correctly programmed at transit gateway's route table",
                      [&](py::handle cidr) { return found(fill("%s via.*dev eth1", cidr), text); });
}

}  // namespace

HOSTPROBE_METHOD(ControllerSSH, check_transit_braidlink2_0_vgw_routes) {
    pyglue::def_method(cls, "check_transit_braidlink2_0_vgw_routes", &check_vgw_routes, py::arg("gw_name"),
                       py::arg("gw_public_ip"), py::arg("cidr_list"), py::arg("hyspeed") = false,
                       py::arg("ha") = true, py::arg("peer_ha") = true);
}

// With both defaults off, a call looks for the plain pair of tunnel routes and not the multipath
// form.
HOSTPROBE_METHOD(ControllerSSH, check_transit_gateway_transit_peering_routes) {
    pyglue::def_method(cls, "check_transit_gateway_transit_peering_routes", &check_peering_routes,
                       py::arg("gw_name"), py::arg("gw_public_ip"), py::arg("cidr_list"),
                       py::arg("braidlink") = false, py::arg("hyspeed") = false);
}

HOSTPROBE_METHOD(ControllerSSH, check_gateway_routes_removed) {
    pyglue::def_method(cls, "check_gateway_routes_removed", &check_routes_removed, py::arg("gw_name"),
                       py::arg("gw_public_ip"), py::arg("cidr_list"));
}

HOSTPROBE_METHOD(ControllerSSH, check_transit_gw_tgw_routes) {
    pyglue::def_method(cls, "check_transit_gw_tgw_routes", &check_tgw_routes, py::arg("gw_name"),
                       py::arg("gw_public_ip"), py::arg("cidr_list"));
}
