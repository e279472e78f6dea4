"""Routing state of lab gateways, programmed with the real ``ip`` tool.

A ``GatewayRoutes`` wraps one lab host that plays a gateway and programs on
it what a controller programs on a real one: tunnel interfaces (veth pairs
``tun-<n>-0`` / ``tq<n>``, both ends inside the gateway, so no packet leaves
it), routes over them, multipath (ECMP) routes with weights and metrics,
policy rules and named route tables.  The gateway's ``ip route`` and
``ip rule list`` then print exactly what this machine's iproute2 prints for
that state.

    gw = GatewayRoutes(host)
    gw.reset()                          # back to the host's own state
    t = gw.tunnels(4)                   # ["tun-1-0", ..., "tun-4-0"], up
    gw.ecmp("10.1.0.0/16", t[:2], 100)  # one route, a nexthop per tunnel
    gw.route("10.1.0.0/16", t[0], 200)  # one-line route ("scope global"
                                        # prints no scope; scope="link" does;
                                        # proto="static" prints "proto static")
    gw.down(t[1])                       # tunnel down: its nexthops "dead linkdown"
    gw.link_down(t[0])                  # far end down: its routes "linkdown"
    gw.ip("rule add pref 100 iif tun-1-0 lookup conn_rtb")
    gw.show("ip rule list")             # what the gateway prints

Route tables named in ``TABLES`` exist on every gateway (rt_tables.d in the
host's private /etc).  ``eth1`` is made as a veth pair inside the gateway
when the host has no such interface (``ETH1_NEXT_HOP`` is its next hop).
"""
import ipaddress

TABLES = {"exclude_gateway": 200, "conn1_rtb": 201, "xconn1_rtb": 202, "conn2_rtb": 203}
ETH1_ADDR = "169.254.201.1/30"
ETH1_NEXT_HOP = "169.254.201.2"


class GatewayRoutes:
    def __init__(self, host):
        self.host = host
        self.src = host.ip                 # the gateway's eth0 address
        net = ipaddress.ip_interface(self.src + "/24").network
        # next hop of the eth0 default routes: an address of the gateway's
        # network that no lab host holds, so nothing would ever answer
        self.eth0_next_hop = str(net.network_address + 254)
        self.made_eth1 = False
        host.write("/etc/iproute2/rt_tables.d/ulvlab-gateway.conf",
                   "".join("%d\t%s\n" % (n, name) for name, n in TABLES.items()), mode=0o644)

    # -- plumbing
    def batch(self, *commands):
        """Run `ip` commands (without the leading "ip") as one batch."""
        self.host.run("ip -batch -", input="".join(c + "\n" for c in commands))

    def ip(self, *commands):
        self.batch(*commands)

    def show(self, command="ip route"):
        return self.host.run(command).stdout

    def links(self):
        out = self.host.run("ip -o link show").stdout
        return [line.split(":")[1].strip().split("@")[0] for line in out.splitlines()]

    # -- state
    def reset(self):
        """Remove every tunnel, route, rule and table entry programmed here."""
        tunnels = [n for n in self.links() if n.startswith("tun-")]
        if self.made_eth1:
            tunnels.append("eth1")
            self.made_eth1 = False
        cmds = ["link del " + n for n in tunnels]
        cmds += ["route flush table %s" % t for t in TABLES]
        # routes added with ip are "proto boot" unless told otherwise; the
        # kernel's own ones (the connected networks) stay
        cmds += ["route flush table main proto %s" % p for p in ("boot", "dhcp", "static")]
        self.host.run("ip -force -batch - >/dev/null 2>&1 || true",
                      input="".join(c + "\n" for c in cmds))
        # rules: all but the three the kernel starts with
        for line in self.show("ip rule list").splitlines():
            pref, rule = line.split(":", 1)
            if rule.strip() not in ("from all lookup local", "from all lookup main",
                                    "from all lookup default"):
                self.host.run("ip rule del pref %s" % pref)

    def tunnels(self, count, start=1):
        names = ["tun-%d-0" % i for i in range(start, start + count)]
        self.batch(*["link add %s type veth peer name tq%d" % (n, i)
                     for i, n in zip(range(start, start + count), names)])
        self.batch(*["link set %s up" % n for n in names],
                   *["link set tq%d up" % i for i in range(start, start + count)])
        return names

    def down(self, *tunnels):
        self.batch(*["link set %s down" % t for t in tunnels])

    def link_down(self, *tunnels):
        self.batch(*["link set tq%s down" % t.split("-")[1] for t in tunnels])

    def eth1(self):
        if "eth1" not in self.links():
            self.batch("link add eth1 type veth peer name eth1p", "link set eth1 up",
                       "link set eth1p up", "addr add %s dev eth1" % ETH1_ADDR)
            self.made_eth1 = True
        return ETH1_NEXT_HOP

    # -- routes
    def ecmp(self, dest, tunnels, metric, table=None):
        hops = " ".join("nexthop dev %s weight 1" % t for t in tunnels)
        self.batch("route add %s src %s metric %s %s%s" % (dest, self.src, metric, hops, _table(table)))

    def route(self, dest, tunnel, metric=None, scope="global", table=None, proto=None):
        m = "" if metric is None else " metric %s" % metric
        p = "" if proto is None else " proto %s" % proto
        self.batch("route add %s dev %s%s src %s%s scope %s%s"
                   % (dest, tunnel, p, self.src, m, scope, _table(table)))

    def via_eth1(self, dest, table=None):
        hop = self.eth1()
        self.batch("route add %s via %s dev eth1%s" % (dest, hop, _table(table)))

    def eth0_defaults(self):
        """The two eth0 default routes a gateway starts with."""
        self.batch("route add default via %s dev eth0" % self.eth0_next_hop,
                   "route add default via %s dev eth0 proto dhcp src %s metric 100"
                   % (self.eth0_next_hop, self.src))


def _table(table):
    return "" if table is None else " table %s" % table


# ---------------------------------------------------------------- fixtures
# (pytest plugin ``lab.gwroutes``)
#
# gw, hagw: the GatewayRoutes of the lab's gateway pair (lab.gateways: the
# primary gateway and its HA peer), reset before and after the test; each
# gateway's name and address, as the controller knows them, are .name and
# .address.  ctl: a ControllerSSH on the lab's controller VM, so every check
# reaches the gateways through the real relay; it records each relay call's
# (positional args, keyword args) in .calls, and the relay's pauses are
# recorded instead of waited (lab.pauses).

import pytest  # noqa: E402

from lab.gateways import HA, PRIMARY  # noqa: E402
from ulvena_testlibs.test_utils import hostprobe  # noqa: E402


class RecordingController(hostprobe.ControllerSSH):
    """A ControllerSSH that records the relay calls the checks make."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.calls = []

    def send_ssh_gateway_command(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return super().send_ssh_gateway_command(*args, **kwargs)


@pytest.fixture(scope="session")
def gateway_routes(gateway_lab):
    pair = {}
    for name in (PRIMARY, HA):
        routes = GatewayRoutes(gateway_lab[name])
        routes.name, routes.address = name, gateway_lab.ip(name)
        pair[name] = routes
    return pair


@pytest.fixture(scope="session")
def controller_session(gateway_lab):
    c = RecordingController(gateway_lab.controller.ip, gateway_lab.key_file)
    yield c
    c.ssh_disconnect()


@pytest.fixture
def ctl(controller_session, gateways, pause_recorder):
    controller_session.calls.clear()
    return controller_session


def _reset(routes):
    routes.reset()
    yield routes
    routes.reset()


@pytest.fixture
def gw(gateway_routes):
    yield from _reset(gateway_routes[PRIMARY])


@pytest.fixture
def hagw(gateway_routes):
    yield from _reset(gateway_routes[HA])
