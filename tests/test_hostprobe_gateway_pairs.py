"""ControllerSSH checks of gateway pairs in active-backup mode (tunnel-route
metrics, primary and backup links, default routes), judged on routes
programmed with the real ip tool on the lab's primary gateway and its HA
gateway, read through the real relay."""
import pytest

from lab.gateways import HA, PRIMARY

V, C, D = "10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16"
MATCHER_START = "Start to check if gateway route cidr match metric:"
MATCHER_END = "All gateway route cidr match metric"
NO_MATCH = "%s didn't match in main gw"
CORRECT = "link route for %s is correct"


def routes_at(gw, plan):
    """plan: {destination: [metric, ...]}, each a one-line tunnel route
    ("proto static scope link", as the controller programs them)."""
    t = gw.tunnels(1)
    for dest, metrics in plan.items():
        for m in metrics:
            gw.route(dest, t[0], m, scope="link", proto="static")


def own_lines(records):
    """The checks' own records: the session's and the relay's are left out."""
    relay = ("send the command ", "stdout.readlines: ", "output from controller: ", " output of the command",
             "on gateway: ")
    return [(lvl, m) for lvl, m in records.lines()
            if not m.startswith(relay) and not m.endswith("time we try to issue command for gateway")]


def relayed_to(ctl):
    return [args[0] for args, kwargs in ctl.calls]


# ------------------------------------------------ two-gateway metric checks

AB = "check_gateway_active_backup_routes"
TD = "check_gateway_active_backup_tunnel_down_routes"
AB_INFO = ("braidlink gw active-backup enable should program cidrs  \nfor vgw: both primary/hagw are 100/125/200\n"
           "for bgp: primary 100/200, hagw:200/300")
TD_INFO = "on primary gw, only 200 routes, on hagw, 100/200"
VGW = [100, 125, 200]

PAIR_CASES = [
    # (method, primary plan, HA plan, active_gw (None: default), failing CIDR or None, gateways asked)
    ("active-backup", AB, {V: VGW, C: [100, 200]}, {V: VGW, C: [200, 300]}, None, None, [PRIMARY, HA]),
    ("backup active: HA first", AB, {V: VGW, C: [200, 300]}, {V: VGW, C: [100, 200]}, "backup_gw", None,
     [HA, PRIMARY]),
    ("primary_gw1 counts as primary", AB, {V: VGW, C: [100, 200]}, {V: VGW, C: [200, 300]}, "primary_gw1", None,
     [PRIMARY, HA]),
    ("primary lacks bgp 100: HA never asked", AB, {V: VGW, C: [200, 300]}, {V: VGW, C: [100, 200]}, None, C,
     [PRIMARY]),
    ("primary lacks vgw 125", AB, {V: [100, 200], C: [100, 200]}, {V: VGW, C: [200, 300]}, None, V, [PRIMARY]),
    ("HA lacks bgp 300", AB, {V: VGW, C: [100, 200]}, {V: VGW, C: [200]}, None, C, [PRIMARY, HA]),
    ("tunnel down", TD, {V: VGW, C: [200]}, {V: VGW, C: [200, 100]}, None, None, [PRIMARY, HA]),
    ("tunnel down, HA lacks bgp 100", TD, {V: VGW, C: [200]}, {V: VGW, C: [200]}, None, C, [PRIMARY, HA]),
    ("tunnel down, primary_gw: HA first", TD, {V: VGW, C: [200, 100]}, {V: VGW, C: [200]}, "primary_gw", None,
     [HA, PRIMARY]),
    ("tunnel down, metric 1000 counts as 100", TD, {V: VGW, C: [200]}, {V: VGW, C: [200, 1000]}, None, None,
     [PRIMARY, HA]),
]


@pytest.mark.parametrize("method, primary, ha, active_gw, failing, asked", [c[1:] for c in PAIR_CASES],
                         ids=[c[0] for c in PAIR_CASES])
def test_pair_metric_checks(ctl, gw, hagw, records, method, primary, ha, active_gw, failing, asked):
    routes_at(gw, primary)
    routes_at(hagw, ha)
    extra = {} if active_gw is None else dict(active_gw=active_gw)
    records.clear()
    result = getattr(ctl, method)(gw.name, gw.address, hagw.address, vgw_cidr_list=[V], bgp_cidr_list=[C], **extra)
    assert result is (failing is None)
    errors = [m for lvl, m in own_lines(records) if lvl == "ERROR"]
    assert errors == ([] if failing is None else [NO_MATCH % failing])
    assert relayed_to(ctl) == asked
    address = {PRIMARY: gw.address, HA: hagw.address}
    assert ctl.calls == [((name, address[name], "ip route"), {}) for name in asked]
    assert own_lines(records)[0] == ("INFO", AB_INFO if method == AB else TD_INFO)


def test_pair_check_logs_every_matching_pair(ctl, gw, hagw, records):
    routes_at(gw, {V: VGW, C: [100, 200], D: [100, 200]})
    routes_at(hagw, {V: VGW, C: [200, 300], D: [200, 300]})
    records.clear()
    assert ctl.check_gateway_active_backup_routes(gw.name, gw.address, hagw.address, [V], [C, D]) is True
    one_gateway = ([("INFO", MATCHER_START)] + [("INFO", CORRECT % V)] * 3 + [("INFO", MATCHER_END)]
                   + [("INFO", MATCHER_START)] + [("INFO", CORRECT % C)] * 2 + [("INFO", CORRECT % D)] * 2
                   + [("INFO", MATCHER_END)])
    assert own_lines(records) == [("INFO", AB_INFO)] + one_gateway + one_gateway


def test_pair_check_with_empty_lists_asks_both_gateways(ctl, gw, hagw, records):
    records.clear()
    assert ctl.check_gateway_active_backup_routes(gw.name, gw.address, hagw.address) is True
    assert relayed_to(ctl) == [PRIMARY, HA]
    assert own_lines(records) == [("INFO", AB_INFO)] + [("INFO", MATCHER_START), ("INFO", MATCHER_END)] * 2


@pytest.mark.parametrize("plan, failing", [({C: [100]}, None), ({C: [200]}, C), ({C: [100], D: [200]}, D)])
def test_gateway_down_check(ctl, gw, records, plan, failing):
    routes_at(gw, plan)
    records.clear()
    assert ctl.check_gateway_active_backup_gateway_down_routes(gw.name, gw.address, [C, D][:len(plan)]) is (
        failing is None)
    assert own_lines(records)[0] == ("INFO", "on primary gw, only 100")
    assert [m for lvl, m in own_lines(records) if lvl == "ERROR"] == ([] if failing is None else [NO_MATCH % failing])
    assert relayed_to(ctl) == [PRIMARY]


def test_checks_call_the_matcher_on_the_object(ctl, gw, records, monkeypatch):
    routes_at(gw, {C: [100]})
    seen = []

    def matcher(*args, **kwargs):
        seen.append((args, kwargs))
        return True

    monkeypatch.setattr(ctl, "check_gateway_active_backup_routes_metric", matcher)
    assert ctl.check_gateway_active_backup_gateway_down_routes(gw.name, gw.address) is True
    assert ctl.check_gateway_active_backup_gateway_down_routes(gw.name, gw.address) is True
    (args, kwargs), (_, again) = seen
    assert args[0][0].startswith("10.2.0.0/16 dev tun-1-0 proto static scope link src ")
    assert kwargs == {"metric_list": ["100"], "cidr_list": []}
    # the one default list of the parameter, handed to every call
    assert kwargs["cidr_list"] is again["cidr_list"]


# ---------------------------------------------- matcher and raw metric output

def test_metric_matcher_on_a_gateways_output(ctl, gw, records):
    routes_at(gw, {"10.1.0.0/16": [200, 1000]})
    output = ctl.get_gateway_braidlink_metric(gw.name, gw.address, "10.1.0.0/16")
    # the relay's lines, unchanged
    assert output == ["10.1.0.0/16 dev tun-1-0 proto static scope link src %s metric 200 \n" % gw.src,
                      "10.1.0.0/16 dev tun-1-0 proto static scope link src %s metric 1000 \n" % gw.src]
    assert ctl.calls == [((gw.name, gw.address, "ip route show 10.1.0.0/16"), {})]
    match = ctl.check_gateway_active_backup_routes_metric
    records.clear()
    # metric 100 is found in metric 1000; a CIDR inside a longer one counts
    assert match(output, ["200", 100], ["10.1.0.0/16", "0.1.0.0/16"]) is True
    assert own_lines(records) == ([("INFO", MATCHER_START)] + [("INFO", CORRECT % "10.1.0.0/16")] * 2
                                  + [("INFO", CORRECT % "0.1.0.0/16")] * 2 + [("INFO", MATCHER_END)])
    records.clear()
    assert match(output, metric_list=["300"], cidr_list=["10.1.0.0/16"]) is False
    assert own_lines(records) == [("INFO", MATCHER_START), ("ERROR", NO_MATCH % "10.1.0.0/16")]
    # a route at that metric that is not on a tunnel does not count
    gw.ip("route add 10.1.0.0/16 via %s dev eth0 src %s metric 300" % (gw.eth0_next_hop, gw.src))
    output = ctl.get_gateway_braidlink_metric(gw.name, gw.address, "10.1.0.0/16")
    assert any(" dev eth0 " in line and "metric 300" in line for line in output)
    assert match(output, ["300"], ["10.1.0.0/16"]) is False
    records.clear()
    # the second CIDR lacks its metric: no success line for it, the first is named
    assert match(["10.2.0.0/16 dev tun-1-0 src 1.1.1.1 metric 100 \n"], ["100", "200"],
                 ["10.1.0.0/16", "10.2.0.0/16"]) is False
    assert own_lines(records) == [("INFO", MATCHER_START), ("ERROR", NO_MATCH % "10.1.0.0/16")]


def test_raw_metric_output_takes_the_cidr_as_one_word(ctl, gateways, gw):
    cidr = "10.1.0.0/16;echo PWNED;touch /tmp/metric-pwned"
    hosts = (gw.host, gateways.controller)
    try:
        output = ctl.get_gateway_braidlink_metric(gw.name, gw.address, cidr)
        # the gateway's ip names the whole text as the one prefix it could not read
        assert len(output) == 1 and cidr in output[0]
        for host in hosts:
            assert host.run("test -e /tmp/metric-pwned", check=False).returncode == 1
    finally:
        for host in hosts:
            host.run("rm -f /tmp/metric-pwned")


@pytest.mark.parametrize("output, metrics, cidrs, expected", [
    (None, [], [], True),
    (None, ["100"], [], True),
    (None, ["100"], [C], False),
    ([], ["100"], [C], False),
])
def test_metric_matcher_without_output(ctl, records, output, metrics, cidrs, expected):
    assert ctl.check_gateway_active_backup_routes_metric(output, metrics, cidrs) is expected


# ---------------------------------------------------- primary and backup links

BACKUP, PRIMARY_LINK = "check_gateway_backup_link_routes", "check_gateway_primary_link_routes"


def eth0_route(metric):
    def step(gw):
        gw.ip("route add %s via %s dev eth0 src %s metric %d" % (C, gw.eth0_next_hop, gw.src, metric))
    return step


def tunnel(metric, scope="link"):
    def step(gw):
        gw.route(C, gw.tunnels(1, start=metric)[0], metric, scope=scope, proto="static")
    return step


LINK_CASES = [
    # (method, steps, CIDRs, ERROR or None)
    (BACKUP, [tunnel(200)], [C], None),
    (BACKUP, [tunnel(200, scope="global")], [C], None),
    (BACKUP, [tunnel(200), eth0_route(100)], [C], "%s still has metric 100 route" % C),
    (BACKUP, [tunnel(200), eth0_route(1000)], [C], "%s still has metric 100 route" % C),
    (BACKUP, [eth0_route(100)], [C], "backup link route for %s is missing" % C),
    (BACKUP, [eth0_route(200)], [C], "backup link route for %s is missing" % C),
    (BACKUP, [], [C], "backup link route for %s is missing" % C),
    (BACKUP, [tunnel(200)], [C, D], "backup link route for %s is missing" % D),
    (BACKUP, [tunnel(200)], [], None),
    (PRIMARY_LINK, [tunnel(100)], [C], None),
    (PRIMARY_LINK, [tunnel(100), tunnel(200)], [C], "%s still has metric 200 route" % C),
    (PRIMARY_LINK, [tunnel(200)], [C], "primary link route for %s is missing" % C),
]
LINK_IDS = ["backup", "backup without scope link", "backup and eth0 at 100", "backup and a metric 1000",
            "only the primary route", "200 route on eth0", "no route", "second cidr missing", "empty list", "primary",
            "primary and backup", "only the backup route"]
LINK_INFO = {BACKUP: "braidlink gw should program cidrs (200 route only): %s",
             PRIMARY_LINK: "braidlink gw should program cidrs (100 route only): %s"}


@pytest.mark.parametrize("method, steps, cidrs, error", LINK_CASES, ids=LINK_IDS)
def test_link_route_checks(ctl, gw, records, method, steps, cidrs, error):
    for step in steps:
        step(gw)
    records.clear()
    assert getattr(ctl, method)(gw.name, gw.address, cidrs) is (error is None)
    assert own_lines(records) == [("INFO", LINK_INFO[method] % cidrs)] + ([] if error is None else [("ERROR", error)])
    assert ctl.calls == [((gw.name, gw.address, "ip route"), {})]


# ------------------------------------------------------ pair default routes

DEFAULTS = "check_gateway_active_backup_default_routes"
EXT = "check_gateway_active_backup_ext_default_routes"
FROM_PEER = "check_gateway_active_backup_default_routes_from_peer"
DEFAULT_INFO = {
    DEFAULTS: "verify 0.0.0.0/0 has 40/50/80 on both gws",
    EXT: "verify 0.0.0.0/0 changed to 40/80 on primary, and 80/90 on hagw",
    FROM_PEER: "verify default route on both gateway point to peer, with metric 100 *2/200",
}


def default_at(gw, metrics, scope="link"):
    """metrics: a metric for a default route over a tunnel, or ("eth0", metric)."""
    t = gw.tunnels(1)
    for m in metrics:
        if isinstance(m, tuple):
            gw.ip("route add default via %s dev %s src %s metric %d" % (gw.eth0_next_hop, m[0], gw.src, m[1]))
        else:
            gw.route("default", t[0], m, scope=scope)


DEFAULT_CASES = [
    # (method, primary metrics, HA metrics, passes, gateways asked)
    ("40/50/80 on both", DEFAULTS, [40, 50, 80], [40, 50, 80], True, [PRIMARY, HA]),
    ("primary lacks 50", DEFAULTS, [40, 80], [40, 50, 80], False, [PRIMARY]),
    ("HA lacks 80", DEFAULTS, [40, 50, 80], [40, 50], False, [PRIMARY, HA]),
    ("primary's 50 on eth0", DEFAULTS, [40, ("eth0", 50), 80], [40, 50, 80], False, [PRIMARY]),
    ("metric 400 counts as 40", DEFAULTS, [400, 50, 80], [40, 50, 800], True, [PRIMARY, HA]),
    ("ext", EXT, [40, 80], [80, 90], True, [PRIMARY, HA]),
    ("ext with 40 still on HA", EXT, [40, 80], [40, 80, 90], True, [PRIMARY, HA]),
    ("ext HA lacks 90", EXT, [40, 80], [40, 80], False, [PRIMARY, HA]),
    ("from peer", FROM_PEER, [40, 80], [40, 80], True, [PRIMARY, HA]),
    ("from peer HA lacks 40", FROM_PEER, [40, 80], [80, 90], False, [PRIMARY, HA]),
    ("from peer primary lacks 80", FROM_PEER, [40, 50], [40, 80], False, [PRIMARY]),
]


@pytest.mark.parametrize("method, primary, ha, passes, asked", [c[1:] for c in DEFAULT_CASES],
                         ids=[c[0] for c in DEFAULT_CASES])
def test_pair_default_routes(ctl, gw, hagw, records, method, primary, ha, passes, asked):
    default_at(gw, primary)
    default_at(hagw, ha, scope="global")   # with and without "scope link"
    records.clear()
    assert getattr(ctl, method)(gw.name, gw.address, hagw.address) is passes
    expected = [("INFO", DEFAULT_INFO[method])] + [("INFO", CORRECT % "default")] * (len(asked) - 1)
    expected.append(("INFO", CORRECT % "default") if passes else ("ERROR", NO_MATCH % "default"))
    assert own_lines(records) == expected
    address = {PRIMARY: gw.address, HA: hagw.address}
    assert ctl.calls == [((name, address[name], "ip route"), {}) for name in asked]
