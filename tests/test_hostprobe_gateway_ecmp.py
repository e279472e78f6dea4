"""ControllerSSH braidlink route checks (ECMP routes of CIDRs, with half of
the tunnels down, and the ECMP default routes of spoke and transit gateways),
judged on routes programmed with the real ip tool on a lab gateway."""
import pytest

A, B = "10.1.0.0/16", "10.2.0.0/16"


# ------------------------------------------------------------------ layouts

def braidlink(nexthops, backup=True, metric=100, backup_metric=200, third_metric=None, skip=()):
    """Per destination: an ECMP route over `nexthops` tunnels (a one-line
    route for one tunnel), then the backup route over the first tunnel and,
    with `third_metric`, one more route over the last."""
    def build(gw, dests):
        t = gw.tunnels(nexthops)
        for d in dests:
            if d in skip:
                continue
            if nexthops == 1:
                gw.route(d, t[0], metric)
            else:
                gw.ecmp(d, t, metric)
            if backup:
                gw.route(d, t[0], backup_metric, scope="link")
            if third_metric:
                gw.route(d, t[-1], third_metric, scope="link")
    return build


def half_down(nexthops, dead_first=True, backup=True, alternate=False, metric=100, backup_metric=200):
    """ECMP routes over `nexthops` tunnels, then half of the tunnels set down
    (their nexthops print "dead linkdown"); the backup route runs over a live
    tunnel."""
    def build(gw, dests):
        t = gw.tunnels(nexthops)
        half = nexthops // 2
        dead = t[::2] if alternate else (t[:half] if dead_first else t[half:])
        alive = [x for x in t if x not in dead]
        for d in dests:
            gw.ecmp(d, t, metric)
            if backup:
                gw.route(d, alive[0], backup_metric, scope="link")
        gw.down(*dead)
    return build


def single_link_down(up=False):
    """One tunnel, a one-line route over it; the tunnel's far end down."""
    def build(gw, dests):
        t = gw.tunnels(1)
        for d in dests:
            gw.route(d, t[0], 100)
        if not up:
            gw.link_down(t[0])
    return build


def run(ctl, records, method, *args, **kwargs):
    ctl.calls.clear()
    records.clear()
    result = getattr(ctl, method)(*args, **kwargs)
    return result, records.messages("ERROR")


# ------------------------------------------------------ ECMP routes of CIDRs

NOT_FOUND = "at least one of routes for %s is missing"

ROUTES = [
    # every HA layout of the table, passing
    ("ha+peer", braidlink(2), {}, None),
    ("ha+peer hyspeed", braidlink(20), dict(hyspeed=True), None),
    ("peer only", braidlink(2, backup=False), dict(ha=False), None),
    ("peer only hyspeed", braidlink(20, backup=False), dict(ha=False, hyspeed=True), None),
    ("ha only", braidlink(1), dict(peer_ha=False), None),
    ("ha only hyspeed", braidlink(10), dict(peer_ha=False, hyspeed=True), None),
    ("no ha", braidlink(1, backup=False), dict(ha=False, peer_ha=False), None),
    ("no ha hyspeed", braidlink(10, backup=False), dict(ha=False, peer_ha=False, hyspeed=True), None),
    # failing layouts: the first failing CIDR is named
    ("first cidr missing", braidlink(2, skip=(A,)), {}, A),
    ("second cidr missing", braidlink(2, skip=(B,)), {}, B),
    ("ecmp metric wrong", braidlink(2, metric=110), {}, A),
    ("backup metric wrong", braidlink(2, backup_metric=300), {}, A),
    ("backup missing", braidlink(2, backup=False), {}, A),
    ("three nexthops for two", braidlink(3), {}, A),
    ("hyspeed 19 nexthops", braidlink(19), dict(hyspeed=True), A),
    ("hyspeed 21 nexthops", braidlink(21), dict(hyspeed=True), A),
    ("ha only hyspeed wants 10 nexthops", braidlink(1), dict(peer_ha=False, hyspeed=True), A),
    ("half the tunnels down", half_down(2), {}, A),
    ("hyspeed half the tunnels down", half_down(20), dict(hyspeed=True), A),
    # a group that ends the pattern: further nexthops do not stop the match
    ("peer only hyspeed 21 nexthops", braidlink(21, backup=False), dict(ha=False, hyspeed=True), None),
    # flags by truth value: the text "False" is true, "" false
    ("flags by truth value", braidlink(2), dict(ha="False", peer_ha=1, hyspeed=""), None),
    ("the text False is true: backup route required", braidlink(2, backup=False), dict(ha="False"), A),
]


@pytest.mark.parametrize("layout, flags, failing", [c[1:] for c in ROUTES], ids=[c[0] for c in ROUTES])
def test_braidlink_routes(ctl, gw, records, layout, flags, failing):
    layout(gw, [A, B])
    result, errors = run(ctl, records, "check_gateway_braidlink_routes", gw.name, gw.address, [A, B], **flags)
    assert result is (failing is None)
    assert errors == ([] if failing is None else [NOT_FOUND % failing])
    assert ctl.calls == [((gw.name, gw.address, "ip route"), {})]
    assert "braidlink gw should program cidrs: ['10.1.0.0/16', '10.2.0.0/16']" in records.messages("INFO")


def test_braidlink_routes_unescaped_cidr_and_empty_list(ctl, gw, records):
    braidlink(2, backup=False)(gw, ["10.1.0.0/16"])
    # the CIDR goes in unescaped and unanchored: the tail of a destination
    # matches, and a dot matches any character
    assert ctl.check_gateway_braidlink_routes(gw.name, gw.address, ["0.1.0.0/16", "10.1.0.0/1."], ha=False)
    result, errors = run(ctl, records, "check_gateway_braidlink_routes", gw.name, gw.address, [])
    assert (result, errors) == (True, [])
    assert len(ctl.calls) == 1 and "braidlink gw should program cidrs: []" in records.messages("INFO")


# -------------------------------------------------- one tunnel down checks

DOWN = "at least one of routes for %s is not programmed correctly"

ONE_TUNNEL_DOWN = [
    ("ha dead first", half_down(2), {}, None),
    ("ha alive first", half_down(2, dead_first=False), {}, None),
    ("ha hyspeed dead first", half_down(20), dict(hyspeed=True), None),
    ("ha hyspeed alive first", half_down(20, dead_first=False), dict(hyspeed=True), None),
    ("no ha hyspeed", half_down(10, backup=False), dict(ha=False, hyspeed=True), None),
    ("no ha hyspeed alive first", half_down(10, dead_first=False, backup=False), dict(ha=False, hyspeed=True),
     None),
    ("no ha single tunnel down", single_link_down(), dict(ha=False), None),
    # failing
    ("all tunnels up", braidlink(2), {}, A),
    ("hyspeed all up", braidlink(20), dict(hyspeed=True), A),
    ("hyspeed dead and live alternate", half_down(20, alternate=True), dict(hyspeed=True), A),
    ("ha backup missing", half_down(2, backup=False), {}, A),
    ("no ha hyspeed all up", braidlink(10, backup=False), dict(ha=False, hyspeed=True), A),
    ("no ha single tunnel up", single_link_down(up=True), dict(ha=False), A),
    ("no ha hyspeed 20 nexthops half down", half_down(20, backup=False),
     dict(ha=False, hyspeed=True), A),
]


@pytest.mark.parametrize("layout, flags, failing", [c[1:] for c in ONE_TUNNEL_DOWN],
                         ids=[c[0] for c in ONE_TUNNEL_DOWN])
def test_braidlink_routes_with_one_tunnel_down(ctl, gw, records, layout, flags, failing):
    layout(gw, [A, B])
    result, errors = run(ctl, records, "check_gateway_braidlink_routes_with_onetunneldown",
                         gw.name, gw.address, [A, B], **flags)
    assert result is (failing is None)
    assert errors == ([] if failing is None else [DOWN % failing])
    assert ctl.calls == [((gw.name, gw.address, "ip route"), {})]
    assert "braidlink gw should program cidrs: ['10.1.0.0/16', '10.2.0.0/16']" in records.messages("INFO")


def test_one_tunnel_down_names_the_first_failing_cidr(ctl, gw, records):
    t = gw.tunnels(2)
    gw.ecmp(A, t, 100)               # A without its backup route
    gw.ecmp(B, t, 100)
    gw.route(B, t[1], 200, scope="link")
    gw.down(t[0])
    result, errors = run(ctl, records, "check_gateway_braidlink_routes_with_onetunneldown",
                         gw.name, gw.address, [B, A])
    assert (result, errors) == (False, [DOWN % A])


# ------------------------------------------------------------ default routes

DEFAULT_MISSING = "at least one of default routes is missing"
SPOKE, TRANSIT = "check_spoke_gateway_default_routes", "check_transit_gateway_default_routes"

DEFAULTS = [
    # layout rows: (flags, nexthops, backup)
    ("ha+peer", {}, 2, True),
    ("ha+peer hyspeed", dict(hyspeed=True), 20, True),
    ("peer only", dict(ha=False), 2, False),
    ("peer only hyspeed", dict(ha=False, hyspeed=True), 20, False),
    ("ha only", dict(peer_ha=False), 1, True),
    ("ha only hyspeed", dict(peer_ha=False, hyspeed=True), 10, True),
    ("no ha", dict(ha=False, peer_ha=False), 1, False),
    ("no ha hyspeed", dict(ha=False, peer_ha=False, hyspeed=True), 10, False),
]


def default_layout(nexthops, backup, transit, **changes):
    kw = dict(metric=40, backup=backup, backup_metric=80, third_metric=90 if transit else None)
    kw.update(changes)
    return braidlink(nexthops, **kw)


@pytest.mark.parametrize("flags, nexthops, backup", [c[1:] for c in DEFAULTS], ids=[c[0] for c in DEFAULTS])
@pytest.mark.parametrize("method", [SPOKE, TRANSIT])
def test_default_routes_of_each_layout(ctl, gw, records, method, flags, nexthops, backup):
    transit = method == TRANSIT
    default_layout(nexthops, backup, transit)(gw, ["default"])
    result, errors = run(ctl, records, method, gw.name, gw.address, **flags)
    assert (result, errors) == (True, [])
    assert ctl.calls == [((gw.name, gw.address, "ip route"), {})]
    assert "check braidlink gw program default routes" in records.messages("INFO")


DEFAULT_CASES = [
    # (method, layout, flags, passes)
    ("spoke check passes on a transit gateway's routes", SPOKE, default_layout(2, True, True), {}, True),
    ("transit check needs the metric 90 route", TRANSIT, default_layout(2, True, False), {}, False),
    ("transit 90 route only after the group", TRANSIT, default_layout(2, False, True), dict(ha=False), True),
    ("transit without the metric 90 route, no ha", TRANSIT, default_layout(2, False, False), dict(ha=False),
     False),
    ("no ha, no hyspeed: transit needs no 90 route", TRANSIT, default_layout(1, False, False),
     dict(ha=False, peer_ha=False), True),
    ("spoke ECMP metric wrong", SPOKE, default_layout(2, True, False, metric=45), {}, False),
    ("spoke backup metric wrong", SPOKE, default_layout(2, True, False, backup_metric=85), {}, False),
    ("transit third metric wrong", TRANSIT, default_layout(2, True, True, third_metric=95), {}, False),
    ("spoke hyspeed 19 nexthops", SPOKE, default_layout(19, True, False), dict(hyspeed=True), False),
    ("spoke ha only with an ECMP pair", SPOKE, default_layout(2, True, False), dict(peer_ha=False), False),
    ("spoke half the tunnels down", SPOKE, half_down(2, metric=40, backup_metric=80), {}, False),
]


@pytest.mark.parametrize("method, layout, flags, passes", [c[1:] for c in DEFAULT_CASES],
                         ids=[c[0] for c in DEFAULT_CASES])
def test_default_routes_verdicts(ctl, gw, records, method, layout, flags, passes):
    layout(gw, ["default"])
    result, errors = run(ctl, records, method, gw.name, gw.address, **flags)
    assert (result, errors) == (passes, [] if passes else [DEFAULT_MISSING])


def test_default_routes_need_the_default_destination(ctl, gw, records):
    # a route to 0.0.0.0/0 prints as "default"; a /1 pair is not the default route
    default_layout(2, True, False)(gw, ["0.0.0.0/1", "128.0.0.0/1"])
    result, errors = run(ctl, records, SPOKE, gw.name, gw.address)
    assert (result, errors) == (False, [DEFAULT_MISSING])
