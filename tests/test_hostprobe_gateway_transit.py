"""ControllerSSH transit gateway checks (VGW and peering routes, ip rules and
connection route tables, TGW routes) and the route removal check, judged on
state programmed with the real ip tool on a lab gateway."""
import shlex

import pytest

A, B = "10.1.0.0/16", "10.2.0.0/16"


def run(ctl, records, method, *args, **kwargs):
    ctl.calls.clear()
    records.clear()
    result = getattr(ctl, method)(*args, **kwargs)
    return result, records.messages("ERROR")


def build(*steps):
    """A layout made of steps, each called with the gateway and its tunnels."""
    def layout(gw):
        t = gw.tunnels(20)
        for step in steps:
            step(gw, t)
    return layout


# ------------------------------------------------------------ VGW routes

VGW = "check_transit_braidlink2_0_vgw_routes"
VGW_ERROR = "at least one of routes for %s is not programmed correctly"


def vgw_default(metrics=(40, 50), link_metric=80):
    def step(gw, t):
        for m in metrics:
            gw.route("default", t[0], m)
        if link_metric:
            gw.route("default", t[0], link_metric, scope="link")
    return step


def vgw_cidr(cidr, metrics=(100, 125)):
    def step(gw, t):
        for m in metrics:
            gw.route(cidr, t[1], m)
    return step


VGW_CASES = [
    ("default and cidrs", build(vgw_default(), vgw_cidr(A), vgw_cidr(B)), ["0.0.0.0/0", A, B], {}, None),
    ("flags change nothing", build(vgw_default(), vgw_cidr(A)), ["0.0.0.0/0", A],
     dict(hyspeed=True, ha=False, peer_ha=False), None),
    ("default without metric 50: named default", build(vgw_default(metrics=(40,)), vgw_cidr(A)),
     ["0.0.0.0/0", A], {}, "default"),
    ("default metric 80 without scope link", build(vgw_default(link_metric=None), vgw_cidr(A)),
     ["0.0.0.0/0"], {}, "default"),
    ("cidr without metric 125", build(vgw_default(), vgw_cidr(A, (100,))), ["0.0.0.0/0", A], {}, A),
    ("cidr routes not adjacent", build(vgw_cidr(A, (100, 110, 125))), [A], {}, A),
    ("second cidr missing", build(vgw_cidr(A)), [A, B], {}, B),
    ("0.0.0.0/0 with a blank is an ordinary cidr", build(vgw_default()), ["0.0.0.0/0 "], {}, "0.0.0.0/0 "),
]


@pytest.mark.parametrize("layout, cidrs, flags, failing", [c[1:] for c in VGW_CASES], ids=[c[0] for c in VGW_CASES])
def test_vgw_routes(ctl, gw, records, layout, cidrs, flags, failing):
    layout(gw)
    result, errors = run(ctl, records, VGW, gw.name, gw.address, cidrs, **flags)
    assert result is (failing is None)
    assert errors == ([] if failing is None else [VGW_ERROR % failing])
    assert ctl.calls == [((gw.name, gw.address, "ip route"), {})]
    assert "braidlink gw should program cidrs: %s" % cidrs in records.messages("INFO")


# ------------------------------------------------------- peering routes

PEERING = "check_transit_gateway_transit_peering_routes"
PEERING_ERROR = "at least one of route for %s is lost"


def peering_braidlink(cidr, nexthops, dead=0):
    def step(gw, t):
        gw.ecmp(cidr, t[:nexthops], 100)
        gw.route(cidr, t[-1], 200, scope="link")
        if dead:
            gw.down(*t[:dead])
    return step


def peering(cidr, second_metric=20, scope="link"):
    def step(gw, t):
        gw.route(cidr, t[0], None, scope=scope)
        if second_metric is not None:
            gw.route(cidr, t[1], second_metric, scope=scope)
    return step


PEERING_CASES = [
    ("braidlink", build(peering_braidlink(A, 2), peering_braidlink(B, 2)), dict(braidlink=True), None),
    ("braidlink hyspeed 20", build(peering_braidlink(A, 20), peering_braidlink(B, 20)), dict(braidlink=True, hyspeed=True), None),
    ("braidlink hyspeed 19", build(peering_braidlink(A, 19)), dict(braidlink=True, hyspeed="yes"), A),
    ("braidlink 3 for 2", build(peering_braidlink(A, 3)), dict(braidlink=True), A),
    ("braidlink dead nexthop", build(peering_braidlink(A, 2, dead=1)), dict(braidlink=True), A),
    ("braidlink second cidr missing", build(peering_braidlink(A, 2)), dict(braidlink=True), B),
    ("plain", build(peering(A), peering(B)), {}, None),
    ("plain second route at 200", build(peering(A, 200), peering(B)), {}, None),
    ("plain second route missing", build(peering(A, None), peering(B)), {}, A),
    ("plain routes without scope link", build(peering(A, scope="global"), peering(B)), {}, A),
    ("plain on a braidlink gateway", build(peering_braidlink(A, 2), peering_braidlink(B, 2)), {}, A),
]


@pytest.mark.parametrize("layout, flags, failing", [c[1:] for c in PEERING_CASES],
                         ids=[c[0] for c in PEERING_CASES])
def test_peering_routes(ctl, gw, records, layout, flags, failing):
    layout(gw)
    result, errors = run(ctl, records, PEERING, gw.name, gw.address, [A, B], **flags)
    assert result is (failing is None)
    assert errors == ([] if failing is None else [PEERING_ERROR % failing])
    assert ctl.calls == [((gw.name, gw.address, "ip route"), {})]
    assert "transit gw should program cidrs: ['10.1.0.0/16', '10.2.0.0/16']" in records.messages("INFO")


# ---------------------------------------------------- route removal, TGW

REMOVED = "check_gateway_routes_removed"
TGW = "check_transit_gw_tgw_routes"
NOT_RECOVERED = "0.0.0.0/0 route is not recovered to original"
STILL = "cidr %s is still in gateway's route table"
TGW_ERROR = "cidr %s from tgw is not correctly programmed at transit gateway's route table"


def eth0_defaults(gw, t):
    gw.eth0_defaults()


def one_eth0_default(gw, t):
    gw.ip("route add default via %s dev eth0 proto dhcp src %s metric 100" % (gw.eth0_next_hop, gw.src))


def tunnel_default(gw, t):
    gw.route("default", t[0], 50)


def tunnel_route(cidr):
    return lambda gw, t: gw.route(cidr, t[0], 100)


def via(cidr, dev="eth1"):
    def step(gw, t):
        if dev == "eth1":
            gw.via_eth1(cidr)
        else:
            gw.ip("route add %s via %s dev %s" % (cidr, gw.eth0_next_hop, dev))
    return step


def direct_eth1(cidr):
    def step(gw, t):
        gw.eth1()
        gw.ip("route add %s dev eth1" % cidr)
    return step


ROUTE_TABLE_CASES = [
    # (method, layout, cidrs, expected ERROR or None)
    (REMOVED, build(eth0_defaults), [A, "0.0.0.0/0", B], None),
    (REMOVED, build(eth0_defaults, tunnel_route(B)), [A, "0.0.0.0/0", B], STILL % B),
    (REMOVED, build(eth0_defaults, tunnel_route(A), tunnel_route(B)), [A, B], STILL % A),
    (REMOVED, build(eth0_defaults, tunnel_route("110.1.0.0/16")), [A], STILL % A),
    (REMOVED, build(one_eth0_default), ["0.0.0.0/0", A], NOT_RECOVERED),
    (REMOVED, build(eth0_defaults, tunnel_default), ["0.0.0.0/0"], NOT_RECOVERED),
    (REMOVED, build(eth0_defaults, tunnel_route(A)), [], None),
    (TGW, build(via(A), via(B)), [A, B], None),
    (TGW, build(via(A, "eth0"), via(B)), [A, B], TGW_ERROR % A),
    (TGW, build(via(A), direct_eth1(B)), [A, B], TGW_ERROR % B),
    (TGW, build(via(B, "eth0")), [A, B], TGW_ERROR % A),
    (TGW, build(), [], None),
]
ROUTE_TABLE_IDS = [
    "removed", "one still there", "first still there", "tail of a longer route", "one eth0 default",
    "tunnel default between", "empty list", "tgw via eth1", "tgw via eth0", "tgw direct on eth1",
    "tgw both missing: first named", "tgw empty list",
]
EXPECTATIONS = {REMOVED: "ulvena gw should remove cidrs: %s", TGW: "transit gw should program tgw cidrs: %s"}


@pytest.mark.parametrize("method, layout, cidrs, error", ROUTE_TABLE_CASES, ids=ROUTE_TABLE_IDS)
def test_route_removal_and_tgw_routes(ctl, gw, records, method, layout, cidrs, error):
    layout(gw)
    result, errors = run(ctl, records, method, gw.name, gw.address, cidrs)
    assert result is (error is None)
    assert errors == ([] if error is None else [error])
    assert ctl.calls == [((gw.name, gw.address, "ip route"), {})]
    assert records.messages("INFO")[0] == EXPECTATIONS[method] % cidrs


# ------------------------------------------------ ip rules, route tables

RULES_DEFAULT = "check_transit_gateway_ip_rule_list_default"
EDGE = "check_transit_gateway_ip_rule_list_edge_segmentation"
TABLE_DEFAULT = "check_transit_gateway_route_tables_default"
TABLE_ENTRIES = "check_transit_gateway_route_tables_added_entries"

NOT_DEFAULT = "transit gateway ip rule list is not default"
EDGE_MISSING = "transit gateway ip rule list missing additional edge segmentation rules"
EDGE_AMOUNT = "transit gateway ip rule list has an incorrect amount edge segmentation rules"
TABLE_MISSING = "transit gateway route table missing default entry"
TABLE_EXTRA = "transit gateway route table has additional entry besides default entry"
ENTRY_MISSING = "transit gateway route table missing cidr %s entry"


def rules(*rule_texts):
    return lambda gw, t: gw.ip(*["rule add " + s for s in rule_texts])


EXCLUDE = "pref 32765 iif lo lookup exclude_gateway"


def edge(count, table="conn1_rtb", start=100):
    return rules(*["pref %d iif tun-%d-0 lookup %s" % (start + i, i + 1, table) for i in range(count)])


def table_route(route_text, table="conn1_rtb"):
    """A route of a connection's table; {eth0} and {eth1} stand for the next hops."""
    def step(gw, t):
        hops = dict(eth0=gw.eth0_next_hop, eth1=gw.eth1())
        gw.ip("route add %s table %s" % (route_text.format(**hops), table))
    return step


BLACKHOLE = table_route("blackhole default")

RULE_CASES = [
    # (method, layout, extra args, command, expected ERROR or None)
    (RULES_DEFAULT, build(rules(EXCLUDE)), (), "ip rule list", None),
    (RULES_DEFAULT, build(rules(EXCLUDE, "pref 40000 iif tun-1-0 lookup main")), (), "ip rule list", None),
    (RULES_DEFAULT, build(rules(EXCLUDE, "pref 100 iif tun-1-0 lookup main")), (), "ip rule list", NOT_DEFAULT),
    (RULES_DEFAULT, build(), (), "ip rule list", NOT_DEFAULT),
    (EDGE, build(rules(EXCLUDE), edge(2)), ("conn1", 2), "ip rule list", None),
    (EDGE, build(edge(3)), ("conn1", 2), "ip rule list", EDGE_AMOUNT),
    (EDGE, build(rules(EXCLUDE), edge(1)), ("conn1", 2), "ip rule list", EDGE_AMOUNT),
    (EDGE, build(edge(2)), ("conn1", "2"), "ip rule list", EDGE_AMOUNT),
    (EDGE, build(rules(EXCLUDE)), ("conn1", 0), "ip rule list", EDGE_MISSING),
    (EDGE, build(edge(2, table="xconn1_rtb")), ("conn1", 2), "ip rule list", EDGE_MISSING),
    (EDGE, build(edge(2), edge(1, table="conn2_rtb", start=200)), ("conn1", 2), "ip rule list", None),
    (TABLE_DEFAULT, build(BLACKHOLE), ("conn1",), "ip route show table conn1_rtb", None),
    (TABLE_DEFAULT, build(BLACKHOLE, table_route("10.5.0.0/16 via {eth1} dev eth1")), ("conn1",),
     "ip route show table conn1_rtb", TABLE_EXTRA),
    (TABLE_DEFAULT, build(BLACKHOLE, table_route("10.5.0.0/16 via {eth0} dev eth0"),
                          table_route("10.6.0.0/16 dev eth1")), ("conn1",), "ip route show table conn1_rtb", None),
    (TABLE_DEFAULT, build(table_route("10.5.0.0/16 via {eth1} dev eth1")), ("conn1",),
     "ip route show table conn1_rtb", TABLE_MISSING),
    (TABLE_DEFAULT, build(BLACKHOLE), ("conn2",), "ip route show table conn2_rtb", TABLE_MISSING),
    (TABLE_ENTRIES, build(BLACKHOLE, table_route(A + " via {eth1} dev eth1"), table_route(B + " via {eth1} dev eth1")),
     ("conn1", [A, B]), "ip route show table conn1_rtb", None),
    (TABLE_ENTRIES, build(table_route(A + " via {eth0} dev eth0"), table_route(B + " via {eth1} dev eth1")),
     ("conn1", [B, A]), "ip route show table conn1_rtb", ENTRY_MISSING % A),
    (TABLE_ENTRIES, build(BLACKHOLE), ("conn1", []), "ip route show table conn1_rtb", None),
]
RULE_IDS = [
    "default rules", "default rules and a later one", "rule between the defaults", "exclude rule missing",
    "two edge rules", "three for two", "one for two", "amount as text", "amount 0 never passes", "other table with that tail",
    "other connection's rules not counted", "blackhole default", "prefix via eth1", "other routes do not count",
    "no blackhole", "other connection's table", "entries via eth1", "entry via eth0", "no entries asked",
]
RULE_INFO = {
    RULES_DEFAULT: "checking transit gateway has the default ip rule list",
    EDGE: "checking ip rule list for 2 additional rules related to edge segmentation",
    TABLE_DEFAULT: "checking transit gateway route tables",
    TABLE_ENTRIES: "checking transit gateway route tables for added cidr entries",
}


@pytest.mark.parametrize("method, layout, args, command, error", RULE_CASES, ids=RULE_IDS)
def test_rules_and_route_tables(ctl, gw, records, method, layout, args, command, error):
    layout(gw)
    result, errors = run(ctl, records, method, gw.name, gw.address, *args)
    assert result is (error is None)
    assert errors == ([] if error is None else [error])
    assert ctl.calls == [((gw.name, gw.address, command), {})]
    assert records.messages("INFO")[0] == RULE_INFO[method]


def test_rule_checks_read_both_line_ends(ctl, gw, records, monkeypatch):
    """Today's iproute2 ends "ip rule list" lines without a blank; older
    gateways print one.  This machine only has today's, so the older form is
    made from the real output by appending the blank in a relay wrapped on
    the object."""
    build(rules(EXCLUDE), edge(2, start=40000))(gw)
    real = ctl.send_ssh_gateway_command
    today = real(gw.name, gw.address, "ip rule list")
    assert today[0] == "0:\tfrom all lookup local\n"
    older = [line[:-1] + " \n" for line in today]
    for lines in (today, older):
        monkeypatch.setattr(ctl, "send_ssh_gateway_command", lambda *args, lines=lines: lines)
        records.clear()
        assert ctl.check_transit_gateway_ip_rule_list_default(gw.name, gw.address) is True
        assert records.lines("DEBUG") == [("DEBUG", "output: %s" % lines)]
        records.clear()
        assert ctl.check_transit_gateway_ip_rule_list_edge_segmentation(gw.name, gw.address, "conn1", 2) is True
        matched = [line for line in lines if "conn1_rtb" in line]
        assert len(matched) == 2 and records.lines("DEBUG") == [("DEBUG", "matches: %s" % matched)]


@pytest.mark.parametrize("method, args", [
    (TABLE_DEFAULT, ()),
    (TABLE_ENTRIES, (["blackhole default"],)),
], ids=["table default", "table entries"])
def test_connection_name_is_one_word_on_the_gateway(ctl, gw, records, method, args):
    # a connection name is one table name to the shells, whatever it holds:
    # here it would otherwise end the listing and print a table of its own
    # (the quotes keep ip's complaint, which repeats the name, from doing so)
    name = "conn1; echo blackhole de''fault via 10.0.0.1 dev eth1; :"
    result, errors = run(ctl, records, method, gw.name, gw.address, name, *args)
    assert result is False
    assert ctl.calls == [((gw.name, gw.address, "ip route show table " + shlex.quote(shlex.quote(name + "_rtb"))),
                          {})]
    assert errors == [TABLE_MISSING if method == TABLE_DEFAULT else ENTRY_MISSING % "blackhole default"]
