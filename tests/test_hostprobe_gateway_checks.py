"""What every ControllerSSH gateway check shares: its parameters, its verdict
when the relay brings nothing back (a controller session that cannot run the
command), and the route-removal check's refusal to call an unreadable route
table "removed"."""
import inspect

import pytest

from lab.gateways import HA, PRIMARY
from lab.gwroutes import RecordingController
from ulvena_testlibs.test_utils import hostprobe

A = "10.1.0.0/16"
HA_IP = object()    # stands for the HA gateway's address
RELAY_GAVE_UP = "we are still not able to access gateway after 3 tries"

CHECKS = [
    ("check_gateway_braidlink_routes", "gw_name, gw_public_ip, cidr_list, hyspeed=False, ha=True, peer_ha=True"),
    ("check_gateway_braidlink_routes_with_onetunneldown", "gw_name, gw_public_ip, cidr_list, hyspeed=False, ha=True"),
    ("check_spoke_gateway_default_routes", "gw_name, gw_public_ip, hyspeed=False, ha=True, peer_ha=True"),
    ("check_transit_gateway_default_routes", "gw_name, gw_public_ip, hyspeed=False, ha=True, peer_ha=True"),
    ("check_transit_braidlink2_0_vgw_routes", "gw_name, gw_public_ip, cidr_list, hyspeed=False, ha=True, peer_ha=True"),
    ("check_transit_gateway_transit_peering_routes",
     "gw_name, gw_public_ip, cidr_list, braidlink=False, hyspeed=False"),
    ("check_transit_gateway_ip_rule_list_default", "gw_name, gw_public_ip"),
    ("check_transit_gateway_ip_rule_list_edge_segmentation", "gw_name, gw_public_ip, vorn_conn_name, neighbor_amount"),
    ("check_transit_gateway_route_tables_default", "gw_name, gw_public_ip, vorn_conn_name"),
    ("check_transit_gateway_route_tables_added_entries", "gw_name, gw_public_ip, vorn_conn_name, cidr_list"),
    ("check_gateway_active_backup_routes_metric", "output, metric_list=[], cidr_list=[]"),
    ("check_gateway_active_backup_routes",
     "gw_name, gw_public_ip, ha_gw_pub_ip, vgw_cidr_list=[], bgp_cidr_list=[], active_gw='primary_gw'"),
    ("check_gateway_active_backup_tunnel_down_routes",
     "gw_name, gw_public_ip, ha_gw_pub_ip, vgw_cidr_list=[], bgp_cidr_list=[], active_gw='backup_gw'"),
    ("check_gateway_active_backup_gateway_down_routes", "gw_name, gw_public_ip, bgp_cidr_list=[]"),
    ("get_gateway_braidlink_metric", "gw_name, gw_public_ip, cidr"),
    ("check_gateway_backup_link_routes", "gw_name, gw_public_ip, cidr_list"),
    ("check_gateway_primary_link_routes", "gw_name, gw_public_ip, cidr_list"),
    ("check_gateway_active_backup_default_routes", "gw_name, gw_public_ip, ha_gw_pub_ip"),
    ("check_gateway_active_backup_ext_default_routes", "gw_name, gw_public_ip, ha_gw_pub_ip"),
    ("check_gateway_active_backup_default_routes_from_peer", "gw_name, gw_public_ip, ha_gw_pub_ip"),
    ("check_gateway_routes_removed", "gw_name, gw_public_ip, cidr_list"),
    ("check_transit_gw_tgw_routes", "gw_name, gw_public_ip, cidr_list"),
]


def parameters(fn):
    """The parameters after self, from the signature or the docstring's first line."""
    try:
        return ", ".join(str(p) for p in list(inspect.signature(fn).parameters.values())[1:])
    except ValueError:
        first = fn.__doc__.splitlines()[0]
        inner = first[first.index("(") + 1:first.rindex(")")]
        params = [p.replace(": object", "").replace(": bool", "").replace(" = ", "=") for p in inner.split(", ")]
        return ", ".join(params[1:])


def test_checks_are_methods_in_order_with_their_parameters():
    names = list(vars(hostprobe.ControllerSSH))
    ours = [n for n in names if n in dict(CHECKS)]
    assert ours == [n for n, _ in CHECKS]
    # after the address blocking, before the log collection
    assert names.index("gateway_delete_block_an_address") + 1 == names.index(CHECKS[0][0])
    assert names.index(CHECKS[-1][0]) + 1 == names.index("get_all_gateways")
    for name, params in CHECKS:
        assert parameters(getattr(hostprobe.ControllerSSH, name)) == params, name


def test_list_defaults_show_in_the_signature():
    sig = inspect.signature(hostprobe.ControllerSSH.check_gateway_active_backup_routes)
    assert sig.parameters["vgw_cidr_list"].default == [] and sig.parameters["active_gw"].default == "primary_gw"
    assert str(inspect.signature(hostprobe.ControllerSSH.check_gateway_active_backup_routes_metric)) == (
        "(self, output, metric_list=[], cidr_list=[])")


# ---------------------------------------------------------- relay gives None

@pytest.fixture
def dead_ctl(gateway_lab, pause_recorder):
    """A ControllerSSH whose controller session is closed: each relay line
    fails in the session and the relay returns None after its tries."""
    c = RecordingController(gateway_lab.controller.ip, gateway_lab.key_file)
    c.ssh_disconnect()
    return c


NONE_CASES = [
    # (method, args after the gateway, result, the check's own ERROR lines)
    ("check_gateway_braidlink_routes", ([A, "10.2.0.0/16"],), False, ["at least one of routes for %s is missing" % A]),
    ("check_gateway_braidlink_routes", ([],), True, []),
    ("check_gateway_braidlink_routes_with_onetunneldown", ([A],), False,
     ["at least one of routes for %s is not programmed correctly" % A]),
    ("check_spoke_gateway_default_routes", (), False, ["at least one of default routes is missing"]),
    ("check_transit_gateway_default_routes", (), False, ["at least one of default routes is missing"]),
    ("check_transit_braidlink2_0_vgw_routes", (["0.0.0.0/0", A],), False,
     ["at least one of routes for default is not programmed correctly"]),
    ("check_transit_gateway_transit_peering_routes", ([A],), False, ["at least one of route for %s is lost" % A]),
    ("check_transit_gateway_ip_rule_list_default", (), False, ["transit gateway ip rule list is not default"]),
    ("check_transit_gateway_ip_rule_list_edge_segmentation", ("conn1", 2), False,
     ["transit gateway ip rule list missing additional edge segmentation rules"]),
    ("check_transit_gateway_route_tables_default", ("conn1",), False,
     ["transit gateway route table missing default entry"]),
    ("check_transit_gateway_route_tables_added_entries", ("conn1", [A]), False,
     ["transit gateway route table missing cidr %s entry" % A]),
    ("check_gateway_active_backup_routes", (HA_IP, [A], [A]), False, ["%s didn't match in main gw" % A]),
    ("check_gateway_active_backup_tunnel_down_routes", (HA_IP, [], [A]), False,
     ["%s didn't match in main gw" % A]),
    ("check_gateway_active_backup_gateway_down_routes", ([A],), False, ["%s didn't match in main gw" % A]),
    ("get_gateway_braidlink_metric", (A,), None, []),
    ("check_gateway_backup_link_routes", ([A],), False, ["backup link route for %s is missing" % A]),
    ("check_gateway_primary_link_routes", ([A],), False, ["primary link route for %s is missing" % A]),
    ("check_gateway_active_backup_default_routes", (HA_IP,), False, ["default didn't match in main gw"]),
    ("check_gateway_active_backup_ext_default_routes", (HA_IP,), False, ["default didn't match in main gw"]),
    ("check_gateway_active_backup_default_routes_from_peer", (HA_IP,), False,
     ["default didn't match in main gw"]),
    ("check_gateway_routes_removed", ([A],), False, ["cannot read the route table of gateway " + PRIMARY]),
    ("check_gateway_routes_removed", ([],), True, []),
    ("check_transit_gw_tgw_routes", ([A],), False,
     ["cidr %s from tgw is not correctly programmed at transit gateway's route table" % A]),
]


@pytest.mark.parametrize("method, args, result, errors", NONE_CASES,
                         ids=["%s %d" % (c[0], i) for i, c in enumerate(NONE_CASES)])
def test_relay_result_none(dead_ctl, gateways, records, hostprobe_pauses, method, args, result, errors):
    address = gateways.ip(PRIMARY)
    args = [gateways.ip(HA) if a is HA_IP else a for a in args]
    assert getattr(dead_ctl, method)(PRIMARY, address, *args) is result
    own = [m for m in records.messages("ERROR")
           if m != RELAY_GAVE_UP and not m.startswith("Failed to execute the command")]
    assert own == errors
    # one relay call (the second gateway of a pair is never asked), and it gave up
    assert len(dead_ctl.calls) == 1 and dead_ctl.calls[0][0][:2] == (PRIMARY, address)
    assert records.messages("ERROR").count(RELAY_GAVE_UP) == 1
    assert hostprobe_pauses == [20, 5, 5, 5]


def test_rule_list_check_logs_the_relay_result_as_it_came(dead_ctl, gateways, records, hostprobe_pauses):
    dead_ctl.check_transit_gateway_ip_rule_list_default(PRIMARY, gateways.ip(PRIMARY))
    assert ("DEBUG", "output: None") in records.lines("DEBUG")


# ------------------------------------------------ route removal, no routes

def test_routes_removed_from_an_unreachable_gateway(ctl, gateways, records):
    # a gateway name the controller does not know and an address nobody holds:
    # the ssh client's complaint is all that comes back
    nowhere = gateways.lab.network("gateways").prefix + ".250"
    assert ctl.check_gateway_routes_removed("gw-nowhere", nowhere, [A]) is False
    assert ctl.calls == [(("gw-nowhere", nowhere, "ip route"), {})]
    assert records.messages("ERROR") == ["cannot read the route table of gateway gw-nowhere"]


def test_routes_removed_with_an_empty_output(ctl, gw, records, monkeypatch):
    monkeypatch.setattr(ctl, "send_ssh_gateway_command", lambda *args: [])
    assert ctl.check_gateway_routes_removed(gw.name, gw.address, [A, "0.0.0.0/0"]) is False
    assert records.messages("ERROR") == ["cannot read the route table of gateway " + gw.name]


def test_routes_removed_on_a_reachable_gateway_without_the_routes(ctl, gw, records):
    # the gateway's own connected route is enough to show the table was read
    assert ctl.check_gateway_routes_removed(gw.name, gw.address, [A]) is True
    assert records.messages("ERROR") == []


# ------------------------------------------------ the relay on the object

def test_raw_metric_output_is_the_relays_own_result(ctl, gateways, monkeypatch):
    result = ["10.1.0.0/16 dev tun-1-0 src 10.0.0.5 metric 100 \n"]
    monkeypatch.setattr(ctl, "send_ssh_gateway_command", lambda *args: result)
    assert ctl.get_gateway_braidlink_metric(PRIMARY, gateways.ip(PRIMARY), A) is result


@pytest.mark.parametrize("method, args", [c[:2] for c in NONE_CASES],
                         ids=["%s %d" % (c[0], i) for i, c in enumerate(NONE_CASES)])
def test_relay_errors_reach_the_caller(ctl, gateways, monkeypatch, method, args):
    def relay(*args):
        raise RuntimeError("relay broke")

    monkeypatch.setattr(ctl, "send_ssh_gateway_command", relay)
    args = [gateways.ip(HA) if a is HA_IP else a for a in args]
    with pytest.raises(RuntimeError, match="relay broke"):
        getattr(ctl, method)(PRIMARY, gateways.ip(PRIMARY), *args)
