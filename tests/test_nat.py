"""NAT-gateway records, the EC2 lookup's filters and the history.json filter,
in process.  The lookup's exact requests are checked with a botocore Stubber
(moto ignores a tag filter on NAT gateways); the history filter needs
no AWS at all."""
import json
from types import SimpleNamespace

import boto3
import pytest
from botocore.stub import Stubber

from lab.capture import logger_records
from ulvena_testlibs.bin.core.Globals import Globals
from ulvena_testlibs.bin.lib.nat import Nat, NatGwInfo

LOGGER = "ulvena_testlibs.bin.lib.nat"
VPC = "vpc-0abc"


logs = logger_records(LOGGER)


@pytest.fixture
def stubbed():
    client = boto3.client("ec2", region_name="us-east-1", endpoint_url="http://127.0.0.1:9",
                          aws_access_key_id="testing", aws_secret_access_key="testing")
    with Stubber(client) as stubber:
        yield client, stubber
        stubber.assert_no_pending_responses()


def test_record_starts_empty_and_keeps_key_order():
    record = NatGwInfo("nat-1", "subnet-1", "198.51.100.1", "10.0.0.9")
    assert (record.nat_gw_ip, record.nat_gw_public_ip) == ("10.0.0.9", "198.51.100.1")
    assert list(record.toDict().items()) == [
        ("nat_gw_id", "nat-1"), ("gw_private_ip", "10.0.0.9"), ("gw_public_ip", "198.51.100.1"),
        ("gw_subnet_id", "subnet-1"), ("gw_subnet_cidr", None), ("private_subnet_id", ""),
        ("private_subnet_cidr", ""), ("private_subnet_gw_ip", "")]
    assert record.private_subnets == [] and record.az == ""
    assert NatGwInfo(nat_gw_id="a", subnet_id="b", public_ip="c", private_ip=None).toDict()["gw_private_ip"] is None


BASE_FILTERS = [{"Name": "vpc-id", "Values": [VPC]}, {"Name": "state", "Values": ["available"]}]


@pytest.mark.parametrize("tag, extra", [
    (None, []),
    ("", []),
    ("env:prod", [{"Name": "tag:env", "Values": ["prod"]}]),
    ("env:prod:x", [{"Name": "tag:env", "Values": ["prod"]}]),
    (":prod", [{"Name": "tag:", "Values": ["prod"]}]),
])
def test_existing_natgws_filters(stubbed, logs, tag, extra):
    client, stubber = stubbed
    stubber.add_response("describe_nat_gateways", {"NatGateways": []}, {"Filters": BASE_FILTERS + extra})
    assert Nat.get_existing_natgws(client, tag, VPC) == []
    assert logs() == ([("INFO", f"NAT gateway tag specified {tag}")] if tag else [])


def test_tag_without_colon_fails_before_any_call(stubbed):
    client, _ = stubbed
    with pytest.raises(IndexError):
        Nat.get_existing_natgws(client, "env", VPC)


def test_public_gateways_become_records(stubbed):
    client, stubber = stubbed

    def natgw(nat_id, subnet_id, kind="public", addresses=2):
        return {"NatGatewayId": nat_id, "SubnetId": subnet_id, "ConnectivityType": kind,
                "NatGatewayAddresses": [{"PublicIp": f"198.51.100.{i}{nat_id[-1]}", "PrivateIp": f"10.0.0.{i}"}
                                        for i in range(1, addresses + 1)]}
    gateways = [natgw("nat-2", "subnet-a"), natgw("nat-p", "subnet-b", "private"), natgw("nat-1", "subnet-a")]
    stubber.add_response("describe_nat_gateways", {"NatGateways": gateways}, {"Filters": BASE_FILTERS})
    # two gateways in one subnet: the subnet is asked for once
    stubber.add_response("describe_subnets",
                         {"Subnets": [{"SubnetId": "subnet-a", "CidrBlock": "10.0.0.0/24",
                                       "AvailabilityZone": "us-east-1a"}]},
                         {"SubnetIds": ["subnet-a"]})
    infos = Nat.get_natgw_infos(client, VPC)
    assert list(infos) == ["nat-2", "nat-1"]
    assert [(r.nat_gw_public_ip, r.nat_gw_ip, r.subnet_cidr, r.az) for r in infos.values()] == [
        ("198.51.100.12", "10.0.0.1", "10.0.0.0/24", "us-east-1a"),
        ("198.51.100.11", "10.0.0.1", "10.0.0.0/24", "us-east-1a")]


# ------------------------------------------------------------------ history.json

def ec2_gateways(*specs):
    infos = {}
    for nat_id, eip in specs:
        infos[nat_id] = NatGwInfo(nat_id, f"subnet-{nat_id}", eip, "10.0.0.1")
    return infos


def history(tmp_path, entries=None, text=None):
    (tmp_path / "history.json").write_text(text if text is not None else json.dumps([{"natgws": entries}]))
    return SimpleNamespace(backup_folder=str(tmp_path))


def virtual(n, eip, az="us-east-1a", **more):
    return {"nat_gw_id": f"{Globals.VIRTUAL_NATGW}{n}", "subnet_id": f"subnet-v{n}", "eip": eip,
            "subnet_cidr": f"10.9{n}.0.0/24", "az": az, **more}


def target(nat_id, eip):
    return {"nat_gw_id": nat_id, "subnet_id": f"subnet-{nat_id}", "eip": eip, "subnet_cidr": "10.80.0.0/24",
            "az": "us-east-1b"}


def test_history_narrows_and_completes(tmp_path, logs):
    ec2 = ec2_gateways(("nat-a", "1.1.1.1"), ("nat-b", "2.2.2.2"), ("nat-c", "3.3.3.3"), ("nat-t", "4.4.4.4"))
    args = history(tmp_path, [
        {"nat_gw_id": "x", "eip": "3.3.3.3"},
        {"nat_gw_id": "y", "eip": "2.2.2.2", "target_spoke": target("nat-t", "9.9.9.9")},
        virtual(1, "1.1.1.1", target_spoke=target("nat-z", "8.8.8.8")),
        {"nat_gw_id": "z", "eip": "3.3.3.3", "target_spoke": None},
        {"nat_gw_id": "w", "eip": "4.4.4.4"},
    ])
    result = Nat.filterByNatgwInHistory(args, ec2)
    # history records first, in history order; then the EC2 gateways kept.
    # nat-a's address is only a virtual entry's own (with a target): dropped;
    # nat-b's only a target-spoke entry's: dropped; nat-t is kept at the
    # target record's place, as the EC2 record
    assert list(result) == ["nat-t", f"{Globals.VIRTUAL_NATGW}1", "nat-c"]
    assert result["nat-t"] is ec2["nat-t"] and result["nat-c"] is ec2["nat-c"]
    v = result[f"{Globals.VIRTUAL_NATGW}1"]
    assert (v.nat_gw_ip, v.nat_gw_public_ip, v.subnet_id, v.subnet_cidr, v.az) == \
        (None, "1.1.1.1", "subnet-v1", "10.91.0.0/24", "us-east-1a")
    assert list(ec2) == ["nat-a", "nat-b", "nat-c", "nat-t"]
    assert logs() == []


def test_target_record_stays_when_its_gateway_is_not_kept(tmp_path):
    ec2 = ec2_gateways(("nat-t", "4.4.4.4"))
    args = history(tmp_path, [{"nat_gw_id": "y", "eip": "2.2.2.2", "target_spoke": target("nat-t", "9.9.9.9")}])
    result = Nat.filterByNatgwInHistory(args, ec2)
    assert result["nat-t"] is not ec2["nat-t"]
    assert (result["nat-t"].nat_gw_public_ip, result["nat-t"].nat_gw_ip) == ("9.9.9.9", None)


def test_virtual_prefix_is_read_at_call_time(tmp_path, monkeypatch):
    monkeypatch.setattr(Globals, "VIRTUAL_NATGW", "ghost-")
    args = history(tmp_path, [{"nat_gw_id": "ghost-1", "subnet_id": "s", "eip": "5.5.5.5",
                               "subnet_cidr": "10.1.0.0/24", "az": "us-east-1c"}])
    assert list(Nat.filterByNatgwInHistory(args, {})) == ["ghost-1"]


@pytest.mark.parametrize("text", [
    "{not json",
    json.dumps([]),
    json.dumps({"natgws": []}),
    json.dumps([{"gateways": []}]),
    json.dumps([{"natgws": [{"eip": "1.1.1.1"}]}]),
    json.dumps([{"natgws": [{"nat_gw_id": 7, "eip": "1.1.1.1"}]}]),
    None,
])
def test_unreadable_history_is_an_error(tmp_path, logs, text):
    if text is None:
        (tmp_path / "history.json").mkdir()
        args = SimpleNamespace(backup_folder=str(tmp_path))
    else:
        args = history(tmp_path, text=text)
    assert Nat.filterByNatgwInHistory(args, ec2_gateways(("nat-a", "1.1.1.1"))) == {}
    assert logs() == [("ERROR", "- failed to read natgws from history.json")]
