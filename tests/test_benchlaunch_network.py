"""benchlaunch's security groups, VPC look-up and second network interface
against the AWS emulator (moto server) and a loopback stand-in for the public
address-echo service (lab/echo.py, trusted through requests' CA bundle
setting).

The emulator never reports "InvalidGroup.NotFound" for a filtered search,
never refuses a group or a rule it can create, and never answers a creation
without an interface id; those cases put a botocore Stubber on a real client
for that call and say so.
"""
import ipaddress

import boto3
import botocore.exceptions
import pytest
from botocore.stub import Stubber

from lab.benchlaunch import launch, options
from lab.controller import Reply
from lab.echo import PUBLIC_ADDRESS
from lab.ports import free_port
from ulvena_testlibs.bin import benchlaunch
from ulvena_testlibs.bin.core.MissingEntryError import MissingEntryError

SG = "ulvena-test-ec2-sg"
PRIVATE_SG = "ulvena-test-ec2-private-interface-sg"
INTERFACE_NAME = "ulvena-test-ec2-network-interface"


@pytest.fixture
def echo(address_echo, monkeypatch):
    monkeypatch.setattr(benchlaunch, "PUBLIC_IP_URL", address_echo.url("/"))
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", address_echo.ca_file)
    return address_echo


def stubbed_ec2():
    client = boto3.client("ec2", region_name="us-east-1", endpoint_url="http://127.0.0.1:9",
                          aws_access_key_id="testing", aws_secret_access_key="testing")
    return client, Stubber(client)


def group(ec2, group_id):
    return ec2.describe_security_groups(GroupIds=[group_id])["SecurityGroups"][0]


def groups_named(ec2, vpc, name):
    return ec2.describe_security_groups(Filters=[{"Name": "vpc-id", "Values": [vpc.id]},
                                                 {"Name": "group-name", "Values": [name]}])["SecurityGroups"]


# ------------------------------------------------------------------ group search

def test_group_search(ec2, vpc, logs):
    assert benchlaunch.getSgId(ec2, vpc.id, SG) is None
    created = ec2.create_security_group(GroupName=SG, Description="d", VpcId=vpc.id)["GroupId"]
    other = ec2.create_vpc(CidrBlock="10.1.0.0/16")["Vpc"]["VpcId"]
    ec2.create_security_group(GroupName=SG, Description="d", VpcId=other)
    assert benchlaunch.getSgId(ec2_client=ec2, vpc_id=vpc.id, sg_name=SG) == created
    assert logs() == []


@pytest.mark.parametrize("reply, expected, lines", [
    ({"SecurityGroups": [{"GroupId": "sg-first"}, {"GroupId": "sg-second"}]}, "sg-first", []),
    ("InvalidGroup.NotFound", None, [("ERROR", f"  **Error** SG not found {SG} in vpc-1")]),
    ("UnauthorizedOperation", None, []),
])
def test_group_search_replies(logs, reply, expected, lines):
    # the emulator answers a filtered search with a list, never with these
    client, stub = stubbed_ec2()
    params = {"Filters": [{"Name": "vpc-id", "Values": ["vpc-1"]}, {"Name": "group-name", "Values": [SG]}]}
    if isinstance(reply, dict):
        stub.add_response("describe_security_groups", reply, params)
    else:
        stub.add_client_error("describe_security_groups", reply, expected_params=params)
    with stub:
        assert benchlaunch.getSgId(client, "vpc-1", SG) == expected
    assert logs() == lines


def test_group_search_failing_otherwise_reaches_the_caller(aws):
    dead = boto3.client("ec2", endpoint_url=f"http://127.0.0.1:{free_port()}")
    with pytest.raises(botocore.exceptions.EndpointConnectionError):
        benchlaunch.getSgId(dead, "vpc-1", SG)


# ------------------------------------------------------------------ SSH group

@pytest.mark.parametrize("rt_tags, extra", [
    (None, []), ("a,b,c,d", [{"Key": "a", "Value": "b"}, {"Key": "c", "Value": "d"}]),
])
def test_new_ssh_group_admits_the_callers_address(ec2, vpc, echo, logs, rt_tags, extra):
    sg_id = benchlaunch.createSG(ec2, vpc.id, options(tag_resource=rt_tags))
    [request] = echo.requests
    assert (request.method, request.path, request.query) == ("GET", "/", [("format", "json")])

    created = group(ec2, sg_id)
    assert (created["GroupName"], created["Description"], created["VpcId"]) == (SG, "Ulvena test ec2", vpc.id)
    assert created["Tags"] == [{"Key": "Name", "Value": SG}] + extra
    [rule] = created["IpPermissions"]
    assert (rule["IpProtocol"], rule["FromPort"], rule["ToPort"]) == ("tcp", 22, 22)
    assert rule["IpRanges"] == [{"CidrIp": f"{PUBLIC_ADDRESS}/32", "Description": "SSH access from the workflow engine"}]
    assert logs() == [("INFO", f"- Create SG {SG} in {vpc.id}"), ("INFO", f"  {sg_id}")]


SSH_FROM_ELSEWHERE = {"IpProtocol": "tcp", "FromPort": 22, "ToPort": 22, "IpRanges": [{"CidrIp": "198.51.100.9/32"}]}
HTTPS_ONLY = {"IpProtocol": "tcp", "FromPort": 443, "ToPort": 443, "IpRanges": [{"CidrIp": "198.51.100.9/32"}]}


# A group found is reused as it is, whatever rules it has (a user's group may
# admit SSH through a bastion, a prefix list or not at all): the search is the
# only request, and the address-echo service is not asked.
@pytest.mark.parametrize("rules, dry_run", [
    ([SSH_FROM_ELSEWHERE], False),
    ([], False),
    ([HTTPS_ONLY], False),
    ([], True),
], ids=["ssh-rule", "no-rule", "other-rule", "no-rule-dry-run"])
def test_existing_ssh_group_is_reused_as_it_is(ec2, vpc, echo, logs, rules, dry_run):
    existing = ec2.create_security_group(GroupName=SG, Description="other", VpcId=vpc.id)["GroupId"]
    if rules:
        ec2.authorize_security_group_ingress(GroupId=existing, IpPermissions=rules)
    sent = []
    ec2.meta.events.register("before-call.ec2", lambda model, **kw: sent.append(model.name))

    assert benchlaunch.createSG(ec2, vpc.id, options(dry_run=dry_run)) == existing

    assert sent == ["DescribeSecurityGroups"]
    assert echo.requests == []
    assert [(r["FromPort"], r["ToPort"]) for r in group(ec2, existing)["IpPermissions"]] == \
        [(r["FromPort"], r["ToPort"]) for r in rules]
    assert logs() == [("INFO", f"- Reuse existing SG {SG} {existing} in {vpc.id}")]


def test_dry_run_asks_for_the_address_and_creates_nothing(ec2, vpc, echo, logs):
    assert benchlaunch.createSG(ec2, vpc.id, options(dry_run=True)) is None
    assert len(echo.requests) == 1
    assert groups_named(ec2, vpc, SG) == []
    assert logs() == [("INFO", f"- Create SG {SG} in {vpc.id}")]


@pytest.mark.parametrize("reply, error", [
    (Reply(body=b"203.0.113.7"), "JSONDecodeError"),               # not a JSON object
    (Reply(json={"address": PUBLIC_ADDRESS}), "KeyError"),          # no "ip"
    (Reply(json={"ip": "0.0.0.0/0"}), "AddressValueError"),         # a network, not an address
    (Reply(json={"ip": "203.0.113.7/0"}), "AddressValueError"),
    (Reply(json={"ip": "203.0.113.7 198.51.100.1"}), "AddressValueError"),
    (Reply(json={"ip": "203.0.113.7\n"}), "AddressValueError"),
    (Reply(json={"ip": "2001:db8::7"}), "AddressValueError"),       # not IPv4
    (Reply(json={"ip": 3405803783}), "ValueError"),                 # a number, not text
    (Reply(json={"ip": ["203.0.113.7"]}), "ValueError"),
    (Reply(hang=True), "ReadTimeout"),                              # no answer in time
], ids=lambda v: v if isinstance(v, str) else "hang" if v.hang else str(v.body or v.json)[:30])
def test_unusable_echo_answer_stops_the_run(ec2, vpc, echo, monkeypatch, logs, capsys, reply, error):
    monkeypatch.setattr(benchlaunch, "PUBLIC_IP_TIMEOUT", 0.5)
    echo.reply(reply)
    with pytest.raises(SystemExit) as stop:
        benchlaunch.createSG(ec2, vpc.id, options())
    assert stop.value.code == 1
    assert error in capsys.readouterr().err.strip().splitlines()[-1]
    assert groups_named(ec2, vpc, SG) == []
    assert logs() == [("INFO", f"- Create SG {SG} in {vpc.id}")]


def test_unusable_echo_answer_stops_a_dry_run_too(ec2, vpc, echo, capsys):
    echo.reply(Reply(json={"ip": "0.0.0.0/0"}))
    with pytest.raises(SystemExit) as stop:
        benchlaunch.createSG(ec2, vpc.id, options(dry_run=True))
    assert stop.value.code == 1
    assert "AddressValueError" in capsys.readouterr().err


def test_echo_service_must_prove_who_it_is(ec2, vpc, echo, monkeypatch, capsys):
    monkeypatch.delenv("REQUESTS_CA_BUNDLE")
    with pytest.raises(SystemExit):
        benchlaunch.createSG(ec2, vpc.id, options())
    assert "SSLError" in capsys.readouterr().err
    assert echo.requests == []
    assert groups_named(ec2, vpc, SG) == []


def test_echo_request_time_limit_is_read_at_call_time(ec2, vpc, echo, monkeypatch):
    seen = []
    real_get = benchlaunch.requests.get
    monkeypatch.setattr(benchlaunch.requests, "get", lambda *a, **kw: seen.append(kw["timeout"]) or real_get(*a, **kw))
    monkeypatch.setattr(benchlaunch, "PUBLIC_IP_TIMEOUT", 7)
    benchlaunch.createSG(ec2, vpc.id, options())
    assert seen == [7]
    assert isinstance(benchlaunch.PUBLIC_IP_URL, str)


# A group this run has just made whose SSH rule is refused is deleted again
# before the run stops, so that no later deploy reuses it without the rule.
@pytest.mark.parametrize("refused", ["create_security_group", "authorize_security_group_ingress",
                                     "rule-and-deletion"])
def test_refused_group_or_rule_stops_the_run(echo, logs, capsys, refused):
    # the emulator never refuses a group or a rule it can make
    client, stub = stubbed_ec2()
    stub.add_response("describe_security_groups", {"SecurityGroups": []})
    expected = [("INFO", f"- Create SG {SG} in vpc-1")]
    if refused == "create_security_group":
        stub.add_client_error("create_security_group", "InvalidGroup.Duplicate")
    else:
        stub.add_response("create_security_group", {"GroupId": "sg-new"})
        stub.add_client_error("authorize_security_group_ingress", "RulesPerSecurityGroupLimitExceeded")
        expected.append(("INFO", "  sg-new"))
    if refused == "authorize_security_group_ingress":
        stub.add_response("delete_security_group", {}, {"GroupId": "sg-new"})
        expected.append(("INFO", f"  deleted SG {SG} sg-new again"))
    if refused == "rule-and-deletion":
        stub.add_client_error("delete_security_group", "RequestLimitExceeded", "slow down",
                              expected_params={"GroupId": "sg-new"})
        expected.append(("ERROR", f"  **Error** cannot delete SG {SG} sg-new again: An error occurred "
                                  "(RequestLimitExceeded) when calling the DeleteSecurityGroup operation: slow down"))
    with stub, pytest.raises(SystemExit) as stop:
        benchlaunch.createSG(client, "vpc-1", options())
    assert stop.value.code == 1
    stub.assert_no_pending_responses()
    assert "Traceback" in capsys.readouterr().err
    assert logs() == expected


# ------------------------------------------------------------------ private-interface group

def test_new_private_interface_group(ec2, vpc, echo, logs):
    sg_id = benchlaunch.createPrivateInfSG(ec2, vpc.id, options(tag_resource="a,b"))
    created = group(ec2, sg_id)
    assert (created["GroupName"], created["Description"]) == (PRIVATE_SG, "Ulvena test ec2")
    assert created["Tags"] == [{"Key": "Name", "Value": PRIVATE_SG}, {"Key": "a", "Value": "b"}]
    assert created["IpPermissions"] == []
    assert echo.requests == []
    assert logs() == [("INFO", f"- Create SG {PRIVATE_SG} in {vpc.id}"), ("INFO", f"  {sg_id}")]


def test_private_interface_group_reuse_and_dry_run(ec2, vpc, logs):
    assert benchlaunch.createPrivateInfSG(ec2, vpc.id, options(dry_run=True)) is None
    assert groups_named(ec2, vpc, PRIVATE_SG) == []
    existing = ec2.create_security_group(GroupName=PRIVATE_SG, Description="d", VpcId=vpc.id)["GroupId"]
    assert benchlaunch.createPrivateInfSG(ec2_client=ec2, vpc_id=vpc.id, args=options(dry_run=True)) == existing
    assert logs() == [("INFO", f"- Create SG {PRIVATE_SG} in {vpc.id}"),
                      ("INFO", f"- Reuse existing SG {PRIVATE_SG} {existing} in {vpc.id}")]


def test_refused_private_interface_group_stops_the_run(logs, capsys):
    # the emulator never refuses a group that its search did not report
    client, stub = stubbed_ec2()
    stub.add_response("describe_security_groups", {"SecurityGroups": []})
    stub.add_client_error("create_security_group", "InvalidGroup.Duplicate")
    with stub, pytest.raises(SystemExit) as stop:
        benchlaunch.createPrivateInfSG(client, "vpc-1", options())
    assert stop.value.code == 1
    assert "Traceback" in capsys.readouterr().err


# ------------------------------------------------------------------ delete, VPC

@pytest.mark.parametrize("dry_run", [False, True])
def test_delete_group(ec2, vpc, logs, dry_run):
    sg_id = ec2.create_security_group(GroupName=SG, Description="d", VpcId=vpc.id)["GroupId"]
    assert benchlaunch.deleteSG(ec2, sg_id, options(dry_run=dry_run)) is None
    assert len(groups_named(ec2, vpc, SG)) == (1 if dry_run else 0)
    assert logs() == []


def test_refused_group_deletion_goes_on(ec2, vpc, logs, capsys):
    assert benchlaunch.deleteSG(ec2_client=ec2, sgId="sg-00000000", args=options()) is None
    assert "InvalidGroup.NotFound" in capsys.readouterr().err
    assert logs() == []


def test_vpc_of_a_subnet(ec2, vpc, logs):
    assert benchlaunch.getVpcId(ec2, vpc.private_subnet) == vpc.id
    assert logs() == []


def test_vpc_of_an_unknown_subnet_stops_the_run(ec2, vpc, logs, capsys):
    with pytest.raises(SystemExit) as stop:
        benchlaunch.getVpcId(ec2, "subnet-00000000")
    assert stop.value.code == 1
    assert "InvalidSubnetID.NotFound" in capsys.readouterr().err
    assert logs() == [("INFO", "  **Error** cannot find subnet subnet-00000000")]


def test_vpc_of_a_subnet_missing_from_the_answer(logs, capsys):
    # the emulator never answers a subnet search with an empty list
    client, stub = stubbed_ec2()
    stub.add_response("describe_subnets", {"Subnets": []}, {"SubnetIds": ["subnet-1"]})
    with stub, pytest.raises(SystemExit):
        benchlaunch.getVpcId(client, "subnet-1")
    assert "IndexError" in capsys.readouterr().err
    assert logs() == [("INFO", "  **Error** cannot find subnet subnet-1")]


# ------------------------------------------------------------------ second interface

@pytest.fixture
def instance(ec2, vpc):
    [iid] = launch(ec2, vpc)
    return iid


@pytest.fixture
def private_sg(ec2, vpc):
    return ec2.create_security_group(GroupName=PRIVATE_SG, Description="d", VpcId=vpc.id)["GroupId"]


def interfaces_of(ec2, iid):
    instance = ec2.describe_instances(InstanceIds=[iid])["Reservations"][0]["Instances"][0]
    return instance["NetworkInterfaces"]


def test_second_interface_created_and_attached(ec2, vpc, instance, private_sg, logs):
    args = options(tag_resource="a,b,c,d")
    assert benchlaunch.createNetworkfInterface(ec2, instance, vpc.private_subnet, private_sg, args) is None
    second = [i for i in interfaces_of(ec2, instance) if i["SubnetId"] == vpc.private_subnet]
    assert [i["Attachment"]["DeviceIndex"] for i in second] == [1]
    [eni] = ec2.describe_network_interfaces(NetworkInterfaceIds=[second[0]["NetworkInterfaceId"]])["NetworkInterfaces"]
    assert eni["Description"] == "Ulvena test ec2"
    assert [g["GroupId"] for g in eni["Groups"]] == [private_sg]
    assert eni["TagSet"] == [{"Key": "Name", "Value": INTERFACE_NAME}, {"Key": "a", "Value": "b"},
                             {"Key": "c", "Value": "d"}]
    assert logs() == [("INFO", f"- Create network interface in {vpc.private_subnet} with {private_sg}"),
                      ("INFO", f"- Attach network interface to {instance}")]


@pytest.mark.parametrize("dry_run", [True, "yes"])
def test_second_interface_dry_run_compares_with_true(ec2, vpc, instance, private_sg, logs, dry_run):
    benchlaunch.createNetworkfInterface(ec2, instance, vpc.private_subnet, private_sg, options(dry_run=dry_run))
    created = ec2.describe_network_interfaces(Filters=[{"Name": "subnet-id", "Values": [vpc.private_subnet]}])
    assert len(created["NetworkInterfaces"]) == (0 if dry_run is True else 1)
    assert logs()[0] == ("INFO", f"- Create network interface in {vpc.private_subnet} with {private_sg}")


def test_failed_second_interface_is_an_error(ec2, vpc, instance, private_sg, logs, capsys):
    with pytest.raises(SystemExit) as stop:
        benchlaunch.createNetworkfInterface(ec2, instance, "subnet-00000000", private_sg, options())
    assert stop.value.code == 1
    assert logs() == [("INFO", f"- Create network interface in subnet-00000000 with {private_sg}"),
                      ("ERROR", "  **Error** Failed to create natwork interface")]
    assert "InvalidSubnetID.NotFound" in capsys.readouterr().err


def test_creation_without_an_interface_id_attaches_nothing(logs):
    # the emulator always answers with the new interface's id
    client, stub = stubbed_ec2()
    stub.add_response("create_network_interface", {"NetworkInterface": {}}, {
        "Description": "Ulvena test ec2", "Groups": ["sg-1"], "SubnetId": "subnet-1", "TagSpecifications": [
            {"ResourceType": "network-interface", "Tags": [{"Key": "Name", "Value": INTERFACE_NAME}]}]})
    with stub:
        assert benchlaunch.createNetworkfInterface(client, "i-1", "subnet-1", "sg-1", options()) is None
    assert len(logs()) == 1


def test_failed_attach_reaches_the_caller(ec2, vpc, private_sg, logs):
    with pytest.raises(botocore.exceptions.ClientError):
        benchlaunch.createNetworkfInterface(ec2, "i-00000000000000000", vpc.private_subnet, private_sg, options())
    assert len(benchlaunch.getNetworkInterfaces(ec2, vpc.id)) == 1     # left unattached for the cleanup


def test_leftover_interfaces_of_the_vpc(ec2, vpc, instance, private_sg, capsys):
    assert benchlaunch.getNetworkInterfaces(ec2, vpc.id) == []
    tags = [{"ResourceType": "network-interface", "Tags": [{"Key": "Name", "Value": INTERFACE_NAME}]}]
    left = ec2.create_network_interface(SubnetId=vpc.private_subnet, TagSpecifications=tags)["NetworkInterface"]
    ec2.create_network_interface(SubnetId=vpc.private_subnet)            # not named
    benchlaunch.createNetworkfInterface(ec2, instance, vpc.private_subnet, private_sg, options())  # attached
    other_vpc = ec2.create_vpc(CidrBlock="10.1.0.0/16")["Vpc"]["VpcId"]
    other_subnet = ec2.create_subnet(VpcId=other_vpc, CidrBlock="10.1.2.0/24")["Subnet"]["SubnetId"]
    ec2.create_network_interface(SubnetId=other_subnet, TagSpecifications=tags)   # another VPC's
    found = benchlaunch.getNetworkInterfaces(ec2_client=ec2, vpc_id=vpc.id)
    assert [i["NetworkInterfaceId"] for i in found] == [left["NetworkInterfaceId"]]
    assert capsys.readouterr().err == ""


def test_leftover_interfaces_listing_failure(aws, capsys):
    dead = boto3.client("ec2", endpoint_url=f"http://127.0.0.1:{free_port()}")
    assert benchlaunch.getNetworkInterfaces(dead, "vpc-1") == []
    assert "Traceback" in capsys.readouterr().err


# ------------------------------------------------------------------ private address

@pytest.fixture
def attached(ec2, vpc, instance, private_sg):
    benchlaunch.createNetworkfInterface(ec2, instance, vpc.private_subnet, private_sg, options())
    return next(i for i in interfaces_of(ec2, instance) if i["SubnetId"] == vpc.private_subnet)


def describe_count(ec2):
    calls = []
    ec2.meta.events.register("before-call.ec2.DescribeInstances", lambda **kw: calls.append(1))
    return calls


def test_private_address_goes_into_the_record(ec2, vpc, instance, attached, logs, retry_pauses):
    record = {"private_subnet_cidr": vpc.private_cidr, "gw_name": "gw"}
    assert benchlaunch.lookupInf2PrivateIp(ec2, instance, record) is None
    address = attached["PrivateIpAddress"]
    assert ipaddress.ip_address(address) in ipaddress.ip_network(vpc.private_cidr)
    assert record == {"private_subnet_cidr": vpc.private_cidr, "gw_name": "gw", "ec2_2nd_private_ip": address}
    assert logs()[-1] == ("INFO", f"  private subnet IP: {address}")
    assert retry_pauses == []


WAITING = ("INFO", "  waiting for secondary interface private IP after attaching ...")


def test_private_address_that_shows_up_late(ec2, vpc, instance, private_sg, logs, retry_clock):
    calls = describe_count(ec2)
    retry_clock.on_pause = lambda seconds: len(retry_clock.pauses) == 2 and benchlaunch.createNetworkfInterface(
        ec2, instance, vpc.private_subnet, private_sg, options())
    record = {"private_subnet_cidr": vpc.private_cidr}
    benchlaunch.lookupInf2PrivateIp(ec2_client=ec2, insId=instance, test_config=record)
    assert "ec2_2nd_private_ip" in record
    assert retry_clock.pauses == [2, 2]
    assert len(calls) == 3
    assert [line for line in logs() if line == WAITING] == [WAITING, WAITING]


def test_private_address_that_never_shows_up(ec2, vpc, instance, logs, retry_pauses):
    calls = describe_count(ec2)
    record = {"private_subnet_cidr": vpc.private_cidr}
    with pytest.raises(MissingEntryError) as missing:
        benchlaunch.lookupInf2PrivateIp(ec2, instance, record)
    assert str(missing.value) == "secondary interface private IP not fonud"
    assert len(calls) == 6
    assert retry_pauses == [2] * 5
    assert logs() == [WAITING] * 6
    assert record == {"private_subnet_cidr": vpc.private_cidr}


@pytest.mark.parametrize("record, error", [
    ({"private_subnet_cidr": "10.0.2.5/24"}, ValueError),      # host bits set
    ({"private_subnet_cidr": "not a network"}, ValueError),
    ({}, KeyError),
])
def test_private_address_lookup_errors_are_not_retried(ec2, vpc, instance, attached, logs, retry_pauses, record,
                                                       error):
    calls = describe_count(ec2)
    with pytest.raises(error):
        benchlaunch.lookupInf2PrivateIp(ec2, instance, record)
    assert len(calls) == 1
    assert retry_pauses == []
    assert logs() == []


def test_private_address_of_an_unknown_instance(ec2, retry_pauses):
    with pytest.raises(botocore.exceptions.ClientError):
        benchlaunch.lookupInf2PrivateIp(ec2, "i-00000000000000000", {"private_subnet_cidr": "10.0.2.0/24"})
    assert retry_pauses == []


# ------------------------------------------------------------------ teardown

@pytest.mark.parametrize("dry_run", [False, True])
def test_no_attachment(logs, pauses, dry_run):
    client, stub = stubbed_ec2()     # any call would fail: nothing is queued
    with stub:
        assert benchlaunch.deleteAttachment(client, None, "subnet-1", options(dry_run=dry_run)) is None
    assert logs() == [("INFO", "- No attachment found")]
    assert pauses.pauses == []


def test_detach_in_a_dry_run(ec2, vpc, attached, logs, pauses):
    attachment = attached["Attachment"]["AttachmentId"]
    benchlaunch.deleteAttachment(ec2, attachment, vpc.gw_subnet, options(dry_run=True))
    assert logs() == [("INFO", f"- Delete network interface attachment {attachment} in {vpc.gw_subnet}")]
    assert benchlaunch.getEc2(ec2, vpc.gw_subnet)[2] is not None
    assert pauses.pauses == []


def test_detach_then_delete(ec2, vpc, instance, attached, logs, pauses):
    attachment, eni = attached["Attachment"]["AttachmentId"], attached["NetworkInterfaceId"]
    args = options()
    assert benchlaunch.deleteAttachment(ec2_client=ec2, attachment_id=attachment, subnet_id=vpc.gw_subnet,
                                        args=args) is None
    assert benchlaunch.getEc2(ec2, vpc.gw_subnet)[2] is None
    assert benchlaunch.deleteNetworkInterface(ec2_client=ec2, network_interface_id=eni, args=args) is None
    assert ec2.describe_network_interfaces(Filters=[{"Name": "network-interface-id", "Values": [eni]}])[
        "NetworkInterfaces"] == []
    assert logs() == [("INFO", f"- Delete network interface attachment {attachment} in {vpc.gw_subnet}"),
                      ("INFO", f"- Delete natwork interface {eni}")]
    assert pauses.pauses == []


def test_detach_waits_while_an_interface_is_listed(ec2, vpc, attached, monkeypatch, pauses):
    real = benchlaunch.getEc2
    answers = []

    def slow_detach(client, subnet_id):
        found = real(client, subnet_id)
        answers.append(found[2] is not None)
        if len(answers) < 4:     # EC2 goes on listing the interface for a while
            return found[0], found[1], {"Attachment": {"AttachmentId": "eni-attach-other"}}
        return found

    monkeypatch.setattr(benchlaunch, "getEc2", slow_detach)
    benchlaunch.deleteAttachment(ec2, attached["Attachment"]["AttachmentId"], vpc.gw_subnet, options())
    assert pauses.pauses == [2, 2, 2]
    assert answers == [False] * 4


def test_detach_wait_gives_up_at_its_bound(ec2, vpc, attached, monkeypatch, logs, pauses, capsys):
    monkeypatch.setattr(benchlaunch, "DETACH_WAIT_POLLS", 3)
    benchlaunch.deleteAttachment(ec2, "eni-attach-00000000000000000", vpc.gw_subnet, options())
    assert pauses.pauses == [2, 2, 2]
    lines = logs()
    assert lines[:2] == [
        ("INFO", f"- Delete network interface attachment eni-attach-00000000000000000 in {vpc.gw_subnet}"),
        ("ERROR", "  **Error** Failed to detach natwork interface")]
    assert lines[2:] == [("ERROR", "  **Error** Network interface attachment eni-attach-00000000000000000 in "
                                   f"{vpc.gw_subnet} still listed after 3 polls")]
    assert "Traceback" in capsys.readouterr().err
    assert benchlaunch.DETACH_WAIT_POLLS == 3 and isinstance(benchlaunch.DETACH_WAIT_POLLS, int)


def test_detach_wait_ends_when_the_subnet_has_no_single_instance(ec2, vpc, attached, logs, pauses):
    launch(ec2, vpc)      # a second test instance in the gateway subnet
    benchlaunch.deleteAttachment(ec2, "eni-attach-00000000000000000", vpc.gw_subnet, options())
    assert pauses.pauses == []


@pytest.mark.parametrize("dry_run", [True, "yes"])
def test_interface_deletion_dry_run_takes_the_truth_value(ec2, vpc, attached, logs, dry_run):
    eni = attached["NetworkInterfaceId"]
    benchlaunch.deleteNetworkInterface(ec2, eni, options(dry_run=dry_run))
    assert logs() == [("INFO", f"- Delete natwork interface {eni}")]
    assert len(ec2.describe_network_interfaces(NetworkInterfaceIds=[eni])["NetworkInterfaces"]) == 1


def test_interface_deletion_without_an_id_and_failing(ec2, logs, capsys):
    assert benchlaunch.deleteNetworkInterface(ec2, None, options()) is None
    assert logs() == []
    assert benchlaunch.deleteNetworkInterface(ec2, "eni-00000000000000000", options()) is None
    assert logs() == [("INFO", "- Delete natwork interface eni-00000000000000000"),
                      ("ERROR", "  **Error** Failed to delete natwork interface eni-00000000000000000")]
    assert "Traceback" in capsys.readouterr().err
