// ControllerSSH braidlink route checks: the ECMP routes of a CIDR list (also
// with half of the tunnels down) and the ECMP default routes of spoke and
// transit gateways, read from the gateway's "ip route".
#include "gwcheck.hpp"

namespace py = pybind11;
using namespace hostprobe;
using namespace hostprobe::gwcheck;

namespace {

// Route shapes of one HA layout; the four pattern sets below are indexed by it.
enum Shape { kEcmpBackup, kEcmp, kSingleBackup, kSingle };

struct Layout {
    Shape shape;
    int nexthops;
};

// The expected shape of a destination's routes: the backup route is there
// exactly when the gateway has HA; the ECMP group counts both sides' tunnels
// (2, or 20 in hyspeed mode) when the peer has HA, one side's (1 or 10) when
// it has not, and a single tunnel is a plain one-line route.
Layout braidlink_layout(py::handle ha, py::handle peer_ha, py::handle hyspeed) {
    bool h = pyglue::truthy(ha), p = pyglue::truthy(peer_ha), fast = pyglue::truthy(hyspeed);
    if (h && p) return {kEcmpBackup, fast ? 20 : 2};
    if (!h && p) return {kEcmp, fast ? 20 : 2};
    if (h && !p) return fast ? Layout{kEcmpBackup, 10} : Layout{kSingleBackup, 1};
    return fast ? Layout{kEcmp, 10} : Layout{kSingle, 0};
}

const char *const kCidrRoutes[] = {
    "%s src .* metric 100 \n(\tnexthop dev tun-.*-0 weight 1 \n){%d}%s dev tun-.*-0.*src .* metric 200",
    "%s src .* metric 100 \n(\tnexthop dev tun-.*-0 weight 1 \n){%d}",
    "(%s dev tun-.*-0 src .* metric 100 \n){%d}%s dev tun-.*-0.*src .* metric 200",
    "%s dev tun-.*-0 src .* metric 100",
};

const char *const kSpokeDefaultRoutes[] = {
    "%s src .* metric 40 \n(\tnexthop dev tun-.*-0 weight 1 \n){%d}%s dev tun-.*-0.*src .* metric 80",
    "%s src .* metric 40 \n(\tnexthop dev tun-.*-0 weight 1 \n){%d}",
    "(%s dev tun-.*-0 src .* metric 40 \n){%d}%s dev tun-.*-0.*src .* metric 80",
    "%s dev tun-.*-0 src .* metric 40",
};

// A transit gateway's default routes go on with a metric-90 route.
const char *const kTransitDefaultRoutes[] = {
    "%s src .* metric 40 \n(\tnexthop dev tun-.*-0 weight 1 \n){%d}%s dev tun-.*-0.*src .* metric 80 \n"
    "%s dev tun-.*-0.*src .* metric 90",
    "%s src .* metric 40 \n(\tnexthop dev tun-.*-0 weight 1 \n){%d}%s dev tun-.*-0.*src .* metric 90",
    "(%s dev tun-.*-0 src .* metric 40 \n){%d}%s dev tun-.*-0.*src .* metric 80 \n"
    "%s dev tun-.*-0.*src .* metric 90",
    "%s dev tun-.*-0 src .* metric 40",
};

// Half of the ECMP nexthops marked dead, either all before or all after the
// live ones; the first two with the backup route behind the group.
const char *const kDeadFirstBackup =
    "%s src .* metric 100 \n(\tnexthop dev tun-.*-0 weight 1 dead linkdown \n){%d}"
    "(\tnexthop dev tun-.*-0 weight 1 \n){%d}%s dev tun-.*-0.*src .* metric 200";
const char *const kAliveFirstBackup =
    "%s src .* metric 100 \n(\tnexthop dev tun-.*-0 weight 1 \n){%d}"
    "(\tnexthop dev tun-.*-0 weight 1 dead linkdown \n){%d}%s dev tun-.*-0.*src .* metric 200";
const char *const kDeadFirst =
    "%s src .* metric 100 \n(\tnexthop dev tun-.*-0 weight 1 dead linkdown \n){%d}"
    "(\tnexthop dev tun-.*-0 weight 1 \n){%d}";
const char *const kAliveFirst =
    "%s src .* metric 100 \n(\tnexthop dev tun-.*-0 weight 1 \n){%d}"
    "(\tnexthop dev tun-.*-0 weight 1 dead linkdown \n){%d}";
// A gateway with one tunnel has a one-line route over it; the kernel keeps
// that route while the tunnel's link is down and marks it "linkdown" (a
// tunnel set administratively down takes its one-line routes away).
const char *const kSingleDown = "%s dev tun-.*-0 .*src .* metric 100 (dead )?linkdown \n";

py::object check_routes(py::object self, py::object gw_name, py::object gw_public_ip, py::object cidr_list,
                        py::object hyspeed, py::object ha, py::object peer_ha) {
    log(self, "info", percent_args("braidlink gw should program cidrs: %s", cidr_list));
    py::str text = output_text(self, gw_name, gw_public_ip, "ip route");
    return every_cidr(self, cidr_list, "at least one of routes for %s is missing", [&](py::handle cidr) {
        Layout layout = braidlink_layout(ha, peer_ha, hyspeed);
        return found(fill(kCidrRoutes[layout.shape], cidr, layout.nexthops), text);
    });
}

py::object check_routes_one_tunnel_down(py::object self, py::object gw_name, py::object gw_public_ip,
                                        py::object cidr_list, py::object hyspeed, py::object ha) {
    log(self, "info", percent_args("braidlink gw should program cidrs: %s", cidr_list));
    py::str text = output_text(self, gw_name, gw_public_ip, "ip route");
    const char *error = "at least one of routes for %s is not programmed correctly";
    return every_cidr(self, cidr_list, error, [&](py::handle cidr) {
        bool h = pyglue::truthy(ha), fast = pyglue::truthy(hyspeed);
        if (!h && !fast) return found(fill(kSingleDown, cidr), text);
        // both sides' tunnels with HA, one side's (10 in hyspeed mode) without
        int half = (h ? (fast ? 20 : 2) : 10) / 2;
        // both searches are made: the dead nexthops all first, or all last
        bool dead_first = found(fill(h ? kDeadFirstBackup : kDeadFirst, cidr, half), text);
        bool alive_first = found(fill(h ? kAliveFirstBackup : kAliveFirst, cidr, half), text);
        return dead_first || alive_first;
    });
}

py::object check_default_routes(py::object self, py::object gw_name, py::object gw_public_ip, py::object hyspeed,
                                py::object ha, py::object peer_ha, const char *const *patterns) {
    log(self, "info", "check braidlink gw program default routes");
    py::str text = output_text(self, gw_name, gw_public_ip, "ip route");
    Layout layout = braidlink_layout(ha, peer_ha, hyspeed);
    if (!found(fill(patterns[layout.shape], py::str("default"), layout.nexthops), text)) {
        log(self, "error", "at least one of default routes is missing");
        return py::bool_(false);
    }
    return py::bool_(true);
}

py::object check_spoke_default_routes(py::object self, py::object gw_name, py::object gw_public_ip,
                                      py::object hyspeed, py::object ha, py::object peer_ha) {
    return check_default_routes(self, gw_name, gw_public_ip, hyspeed, ha, peer_ha, kSpokeDefaultRoutes);
}

py::object check_transit_default_routes(py::object self, py::object gw_name, py::object gw_public_ip,
                                        py::object hyspeed, py::object ha, py::object peer_ha) {
    return check_default_routes(self, gw_name, gw_public_ip, hyspeed, ha, peer_ha, kTransitDefaultRoutes);
}

}  // namespace

HOSTPROBE_METHOD(ControllerSSH, check_gateway_braidlink_routes) {
    pyglue::def_method(cls, "check_gateway_braidlink_routes", &check_routes, py::arg("gw_name"),
                       py::arg("gw_public_ip"), py::arg("cidr_list"), py::arg("hyspeed") = false,
                       py::arg("ha") = true, py::arg("peer_ha") = true);
}

HOSTPROBE_METHOD(ControllerSSH, check_gateway_braidlink_routes_with_onetunneldown) {
    pyglue::def_method(cls, "check_gateway_braidlink_routes_with_onetunneldown", &check_routes_one_tunnel_down,
                       py::arg("gw_name"), py::arg("gw_public_ip"), py::arg("cidr_list"),
                       py::arg("hyspeed") = false, py::arg("ha") = true);
}

HOSTPROBE_METHOD(ControllerSSH, check_spoke_gateway_default_routes) {
    pyglue::def_method(cls, "check_spoke_gateway_default_routes", &check_spoke_default_routes, py::arg("gw_name"),
                       py::arg("gw_public_ip"), py::arg("hyspeed") = false, py::arg("ha") = true,
                       py::arg("peer_ha") = true);
}

HOSTPROBE_METHOD(ControllerSSH, check_transit_gateway_default_routes) {
    pyglue::def_method(cls, "check_transit_gateway_default_routes", &check_transit_default_routes,
                       py::arg("gw_name"), py::arg("gw_public_ip"), py::arg("hyspeed") = false,
                       py::arg("ha") = true, py::arg("peer_ha") = true);
}
