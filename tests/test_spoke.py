"""Spoke records and the controller lookups that build them, in process,
against the controller stand-in (tests/lab/controller.py).  The product trusts
the stand-in through the API sender's controller_ca_bundle."""
import json

import pytest

from lab.capture import logger_records
from lab.controller import Reply, spoke_entry
from lab.ports import free_port
from ulvena_testlibs.bin.lib import apicourier, spoke
from ulvena_testlibs.bin.lib.spoke import Spoke

LOGGER = "ulvena_testlibs.bin.lib.spoke"
REFUSED = "  **Error** Failed to get gateway info from controller. "
FAILED = "  **Error** Failed to receive transit gateway info for spoke "


@pytest.fixture(autouse=True)
def trust_controller(monkeypatch, controller_pki):
    monkeypatch.setattr(apicourier, "controller_ca_bundle", controller_pki[0])


logs = logger_records(LOGGER)
courier_logs = logger_records("ulvena_testlibs.bin.lib.apicourier")


def answer(api, results, **extra):
    api.lab.reply(Reply(json={"return": True, "results": results, **extra}))


def lookup(api, method, name):
    return getattr(Spoke, method)(api_endpoint_url=api.lab.url("/v1/api"), CID=api.cid, spoke_gw_name=name)


def fields(record):
    return (record.gw_name, record.gw_private_ip, record.transit_name, record.gw_public_ip, record.gw_subnet,
            record.gw_subnet_cidr)


GW = spoke_entry("gw", "10.0.0.5", "198.51.100.5", "subnet-g", "10.0.0.0/24")


# ------------------------------------------------------------------ the record

@pytest.mark.parametrize("private_ip, transit, defined", [
    ("10.0.0.1", None, True),
    ("", "transit-1", True),
    ("", None, False),
    ("", "", False),
    (None, None, False),
])
def test_is_defined(private_ip, transit, defined):
    s = Spoke()
    s.gw_private_ip, s.transit_name = private_ip, transit
    assert s.isDefined() is defined
    assert Spoke().isDefined() is False


@pytest.mark.parametrize("private_ip, transit, line", [
    ("", "t", ("ERROR", "  **Error** spoke gw-x private_ip not found")),
    (None, "t", ("ERROR", "  **Error** spoke gw-x private_ip not found")),
    ("10.0.0.1", None, ("INFO", "  spoke gw-x is not attached to a transit")),
    ("10.0.0.1", "", ("INFO", "  spoke gw-x is not attached to a transit")),
    ("10.0.0.1", "t-1", ("INFO", "  found t-1")),
])
def test_check_status(logs, private_ip, transit, line):
    s = Spoke()
    s.gw_name, s.gw_private_ip, s.transit_name = "gw-x", private_ip, transit
    assert s.checkStatus() is None
    assert logs() == [line]


def test_to_dict_key_order_and_first_subnet():
    s = Spoke()
    s.gw_name, s.gw_private_ip, s.gw_subnet, s.gw_subnet_cidr = "g", "10.0.0.1", "subnet-1", "10.0.0.0/24"
    s.private_subnets = ["subnet-p", "subnet-q"]
    s.first_private_subnet_cidr, s.private_subnet_gw_ip = "10.1.0.0/24", "10.1.0.1"
    assert list(s.toDict().items()) == [
        ("gw_name", "g"), ("gw_private_ip", "10.0.0.1"), ("gw_subnet_id", "subnet-1"),
        ("gw_subnet_cidr", "10.0.0.0/24"), ("private_subnet_id", "subnet-p"),
        ("private_subnet_cidr", "10.1.0.0/24"), ("private_subnet_gw_ip", "10.1.0.1")]
    assert Spoke().private_subnets is not Spoke().private_subnets


# ------------------------------------------------------------------ controller lookups

def test_list_gateway_info_request(controller_api):
    answer(controller_api, [])
    response = Spoke.list_gateway_info(controller_api.lab.url("/v2/api"), "cid-1")
    assert response.json()["results"] == []
    request = controller_api.lab.requests[-1]
    assert (request.method, request.path) == ("GET", "/v2/api")
    # no gateway name: no such parameter at all
    assert request.query == [("action", "list_vpcs_summary"), ("CID", "cid-1"), ("account_name", ""),
                             ("wkv_gw_only", "no")]


def test_two_matches(controller_api, logs):
    other = dict(GW, private_ip="10.0.0.6", public_ip="198.51.100.6")
    unrelated = spoke_entry("gw-2", "10.0.9.9", "198.51.100.9", "subnet-z", "10.0.9.0/24")
    for _ in range(2):
        answer(controller_api, [GW, unrelated, other])
    first = lookup(controller_api, "getSpokeInfo", "gw")
    assert [fields(s) for s in first] == [("gw", "10.0.0.5", "transit-gw-1", "198.51.100.5", "subnet-g",
                                           "10.0.0.0/24")]
    both = lookup(controller_api, "getHsSpokeInfo", "gw")
    assert [s.gw_private_ip for s in both] == ["10.0.0.5", "10.0.0.6"]
    assert logs() == [("INFO", "  found transit-gw-1")] * 3


def test_ha_peer_records(controller_api, logs):
    ha = {"gw_name": "gw-hagw", "public_ip": "198.51.100.50"}
    answer(controller_api, [dict(GW, hagw_details=ha)])
    gw, peer = lookup(controller_api, "getSpokeInfo", "gw")
    # no private address in the details: a peer with name and public address only
    assert fields(peer) == ("gw-hagw", "", "", "198.51.100.50", "", "")
    assert logs() == [("INFO", "  found transit-gw-1"), ("ERROR", "  **Error** spoke gw-hagw private_ip not found")]

    answer(controller_api, [dict(GW, hagw_details={"gw_name": "gw-hagw", "private_ip": "10.0.1.5"})])
    gw, peer = lookup(controller_api, "getSpokeInfo", "gw")
    assert fields(peer) == ("gw-hagw", "10.0.1.5", "transit-gw-1", "", "", "")

    answer(controller_api, [dict(GW, hagw_details={})])
    assert fields(lookup(controller_api, "getSpokeInfo", "gw")[1]) == ("", "", "", "", "", "")


@pytest.mark.parametrize("entry", [dict(GW, hagw_details=None), GW])
def test_no_ha_peer(controller_api, entry):
    answer(controller_api, [entry])
    assert len(lookup(controller_api, "getSpokeInfo", "gw")) == 1


def test_scaled_spoke_records(controller_api, logs):
    more = [spoke_entry("gw-2", "10.0.0.7", "198.51.100.7", "subnet-g", "10.0.0.0/24"),
            spoke_entry("gw-3", "10.0.0.8", "198.51.100.8", "subnet-g", "10.0.0.0/24")]
    del more[1]["transit_gw_name"]
    # HA details present (even null): the list is used; absent: it is not
    answer(controller_api, [dict(GW, hagw_details=None, hagw_details_list=more),
                            dict(GW, gw_name="gw", private_ip="10.0.0.9", hagw_details_list=more)])
    records = lookup(controller_api, "getHsSpokeInfo", "gw")
    assert [(s.gw_name, s.gw_private_ip, s.transit_name) for s in records] == [
        ("gw", "10.0.0.5", "transit-gw-1"), ("gw-2", "10.0.0.7", "transit-gw-1"), ("gw-3", "10.0.0.8", ""),
        ("gw", "10.0.0.9", "transit-gw-1")]
    assert logs()[2] == ("INFO", "  spoke gw-3 is not attached to a transit")


def test_scaled_lookup_uses_the_class_it_is_called_on(controller_api):
    class Tagged(Spoke):
        @classmethod
        def createSpoke(cls, info):
            record = Spoke.createSpoke(info)
            record.tagged = True
            return record
    answer(controller_api, [GW])
    assert Tagged.getHsSpokeInfo(controller_api.lab.url(), controller_api.cid, "gw")[0].tagged is True


@pytest.mark.parametrize("flag, refused", [(False, True), (0, True), ("false", False), (None, False)])
def test_refusal_flag(controller_api, logs, flag, refused):
    for _ in range(2):
        controller_api.lab.reply(Reply(json={"return": flag, "reason": {"code": 7}, "results": [GW]}))
    for method in ("getSpokeInfo", "getHsSpokeInfo"):
        records = lookup(controller_api, method, "gw")
        assert len(records) == (0 if refused else 1)
    errors = [m for level, m in logs() if level == "ERROR"]
    assert errors == ([REFUSED + "{'code': 7}"] * 2 if refused else [])


def test_entry_without_transit_name(controller_api, logs, capsys):
    entry = dict(GW)
    del entry["transit_gw_name"]
    assert Spoke.createSpoke(entry).transit_name == ""
    answer(controller_api, [entry])
    assert lookup(controller_api, "getSpokeInfo", "gw") == []
    assert logs()[-1] == ("ERROR", FAILED + "gw. 'transit_gw_name'")


def test_body_not_json(controller_api, logs, capsys):
    for _ in range(2):
        controller_api.lab.reply(Reply(body=b"<html/>", content_type="text/html"))
    assert lookup(controller_api, "getSpokeInfo", "gw") == []
    assert capsys.readouterr().err == ""
    assert lookup(controller_api, "getHsSpokeInfo", "gw") == []
    assert "Traceback" in capsys.readouterr().err
    assert [level for level, m in logs() if m.startswith(FAILED + "gw. ")] == ["ERROR", "ERROR"]


def test_accepted_answer_without_gateway_list(controller_api, logs, capsys):
    """"return" true but "results" null: a failed lookup, not an empty one."""
    for _ in range(2):
        answer(controller_api, None)
    assert lookup(controller_api, "getSpokeInfo", "gw") == []
    assert lookup(controller_api, "getHsSpokeInfo", "gw") == []
    assert logs() == [("ERROR", FAILED + "gw. 'NoneType' object is not iterable")] * 2
    assert "TypeError: 'NoneType' object is not iterable" in capsys.readouterr().err


def test_unreachable_controller(monkeypatch, logs, courier_logs):
    pauses = []
    monkeypatch.setattr(apicourier.time, "sleep", pauses.append)
    url = f"https://127.0.0.1:{free_port()}/v1/api"
    assert Spoke.getSpokeInfo(url, "cid", "gw") == []
    assert pauses == [1, 2, 4, 8]
    # the sender's wait lines: the lookup's indent, then the default keyword
    waits = [m for _, m in courier_logs() if m.endswith("START: Wait until retry")]
    assert waits == ["    ulv-migration-function---START: Wait until retry"] * 4
    errors = [m for level, m in logs() if level == "ERROR"]
    assert len(errors) == 1
    assert errors[0].startswith(FAILED + "gw. ERROR: Failed to invoke Ulvena API. Max retry exceeded.")


def test_module_namespace():
    assert spoke.commaws.__name__ == "CommonAws"
    assert [n for n in vars(Spoke) if not n.startswith("__") or n == "__init__"] == [
        "__init__", "isDefined", "checkStatus", "toDict", "list_gateway_info", "getSpokeInfo", "createSpoke",
        "getHsSpokeInfo", "findClassicSpokes", "findHsSpokes"]


# ------------------------------------------------------------------ classic discovery, in process

def test_classic_peer_known_only_from_ha_details(aws, controller_api, tmp_path, monkeypatch, logs):
    """No "-hagw" gateway on the controller: the peer comes from the HA details
    alone (no gateway subnet), and one table routing to both gives both its subnet."""
    import boto3

    from lab.aws import REGION, gateway_interface, routed_subnets
    from ulvena_testlibs.bin.core.Globals import Globals

    ec2 = boto3.client("ec2", region_name=REGION)
    vpc = ec2.create_vpc(CidrBlock="10.7.0.0/16")["Vpc"]["VpcId"]
    pub = ec2.create_subnet(VpcId=vpc, CidrBlock="10.7.0.0/24")["Subnet"]["SubnetId"]
    priv = ec2.create_subnet(VpcId=vpc, CidrBlock="10.7.8.0/22")["Subnet"]["SubnetId"]
    eni_gw, pub_gw, priv_gw = gateway_interface(ec2, pub)
    eni_ha, pub_ha, priv_ha = gateway_interface(ec2, pub)
    table = routed_subnets(ec2, vpc, [priv], prefixes=("10.8.0.0/16",), NetworkInterfaceId=eni_gw)
    ec2.create_route(RouteTableId=table, DestinationCidrBlock="10.9.0.0/16", NetworkInterfaceId=eni_ha)
    controller_api.add_gateway(spoke_entry(
        "sp", priv_gw, pub_gw, pub, "10.7.0.0/24",
        hagw_details={"gw_name": "sp-hagw", "private_ip": priv_ha, "public_ip": pub_ha}))
    target = tmp_path / "t.config"
    monkeypatch.setattr(Globals, "TEST_CONFIG", str(target))

    args = type("Args", (), {"vpc": vpc, "info": False})()
    assert Spoke.findClassicSpokes(args, ec2, controller_api.lab.url("/v1/api"), controller_api.cid, "sp") is None
    records = json.loads(target.read_text())
    assert [(r["gw_name"], r["gw_subnet_id"], r["gw_subnet_cidr"], r["private_subnet_id"],
             r["private_subnet_cidr"], r["private_subnet_gw_ip"]) for r in records] == [
        ("sp", pub, "10.7.0.0/24", priv, "10.7.8.0/22", "10.7.8.1"),
        ("sp-hagw", "", "", priv, "10.7.8.0/22", "10.7.8.1")]
    assert [level for level, _ in logs()] == ["INFO", "INFO", "INFO", "INFO"]
    assert logs()[-2] == ("INFO", "test.config:")
