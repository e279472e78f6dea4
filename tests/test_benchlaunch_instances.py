"""benchlaunch's AWS session, test instances and image look-ups against the AWS
emulator (moto server).

The emulator never refuses a launch with "InvalidParameterValue", never
refuses an STS or describe request, and cannot give an interface without a
subnet; those cases put a botocore Stubber on a real client for that one call
and say so.
"""
import types

import boto3
import botocore.exceptions
import pytest
from botocore.stub import ANY, Stubber

from lab.benchlaunch import launch, options
from ulvena_testlibs.bin import benchlaunch

NAME_FILTER = {"Name": "tag:Name", "Values": ["ulvena-test-ec2"]}


def stubbed(service):
    """A real client that never reaches the network, with its Stubber."""
    client = boto3.client(service, region_name="us-east-1", endpoint_url="http://127.0.0.1:9",
                          aws_access_key_id="testing", aws_secret_access_key="testing")
    return client, Stubber(client)


# ------------------------------------------------------------------ session

def caller_arn(session):
    return session.client("sts", region_name="us-east-1").get_caller_identity()["Arn"]


@pytest.mark.parametrize("profile", [None, "default"])
def test_session_acts_under_the_assumed_role(aws, logs, profile):
    role = "arn:aws:iam::123456789012:role/deployer"
    first = benchlaunch.start_aws_session(role, profile)
    second = benchlaunch.start_aws_session(assume_role=role, profile=profile)
    assert isinstance(first, boto3.Session) and isinstance(second, boto3.Session)
    assert caller_arn(first) == "arn:aws:sts::123456789012:assumed-role/deployer/Ulvena_Workflow"
    creds = [s.get_credentials() for s in (first, second)]
    assert all(c.token and c.access_key.startswith("ASIA") for c in creds)
    assert creds[0].access_key != creds[1].access_key      # the role is assumed anew each time
    assert logs() == []


@pytest.mark.parametrize("profile", ["", "nobody"])
def test_session_passes_any_profile_name_on(aws, profile):
    with pytest.raises(botocore.exceptions.ProfileNotFound):
        benchlaunch.start_aws_session("arn:aws:iam::123456789012:role/deployer", profile)


class FakeBoto3:
    """boto3 as the module sees it: sessions whose STS client is stubbed, and
    a session built from temporary credentials that fails when `broken`."""

    def __init__(self, sts, broken=False):
        self.sts, self.broken, self.sessions = sts, broken, []

    def Session(self, **kwargs):
        self.sessions.append(kwargs)
        if "aws_access_key_id" in kwargs and self.broken:
            raise ValueError("session refused")
        return types.SimpleNamespace(client=lambda name: self.sts, kwargs=kwargs)


def test_session_refused_role_reaches_the_caller(monkeypatch, logs):
    sts, stub = stubbed("sts")  # the emulator grants every role
    stub.add_client_error("assume_role", "AccessDenied", expected_params={
        "RoleArn": "arn:aws:iam::1:role/r", "RoleSessionName": "Ulvena_Workflow"})
    monkeypatch.setattr(benchlaunch, "boto3", FakeBoto3(sts))
    with stub, pytest.raises(botocore.exceptions.ClientError):
        benchlaunch.start_aws_session("arn:aws:iam::1:role/r")
    assert logs() == []


CREDENTIALS = {"AccessKeyId": "ASIAEXAMPLEKEYID0001", "SecretAccessKey": "secret-never-logged",
               "SessionToken": "token-never-logged", "Expiration": "2030-01-01T00:00:00Z"}


def test_session_built_from_the_credentials_only(monkeypatch):
    sts, stub = stubbed("sts")
    stub.add_response("assume_role", {"Credentials": CREDENTIALS})
    fake = FakeBoto3(sts)
    monkeypatch.setattr(benchlaunch, "boto3", fake)
    with stub:
        session = benchlaunch.start_aws_session("arn:aws:iam::1:role/r", "prof")
    assert fake.sessions == [{"profile_name": "prof"}, {
        "aws_access_key_id": "ASIAEXAMPLEKEYID0001", "aws_secret_access_key": "secret-never-logged",
        "aws_session_token": "token-never-logged"}]
    assert session.kwargs is fake.sessions[1]


def test_session_failure_text_without_credentials(monkeypatch, logs, capsys):
    sts, stub = stubbed("sts")
    stub.add_response("assume_role", {"Credentials": CREDENTIALS})
    monkeypatch.setattr(benchlaunch, "boto3", FakeBoto3(sts, broken=True))
    with stub:
        result = benchlaunch.start_aws_session("arn:aws:iam::1:role/r")
    assert result == "The AWS new session attempt has failed"
    assert logs() == [("ERROR", "  **Error** The AWS new session attempt has failed")]
    out = capsys.readouterr()
    for secret in ("secret-never-logged", "token-never-logged", "ASIAEXAMPLEKEYID0001"):
        assert secret not in out.err + out.out


# ------------------------------------------------------------------ instances in a VPC

def test_vpc_without_test_instances(ec2, vpc, logs):
    launch(ec2, vpc, name="someone-else")
    assert benchlaunch.getAllEc2InVpc(ec2, vpc.id) is None
    assert logs() == []


def test_vpc_instances_one_per_reservation(ec2, vpc, logs):
    one = launch(ec2, vpc)
    assert benchlaunch.getAllEc2InVpc(ec2, vpc.id) == one
    assert logs() == []
    pair = launch(ec2, vpc, subnet=vpc.private_subnet, count=2)
    third = launch(ec2, vpc)
    assert benchlaunch.getAllEc2InVpc(ec2_client=ec2, vpc_id=vpc.id) == one + pair[:1] + third
    assert logs() == [("INFO", f"  **Alert** More than one ec2 with tag Name:ulvena-test-ec2 found in {vpc.id}")]


def test_vpc_instances_that_are_stopped_count_terminated_do_not(ec2, vpc):
    stopped, terminated = launch(ec2, vpc), launch(ec2, vpc, subnet=vpc.private_subnet)
    ec2.stop_instances(InstanceIds=stopped)
    ec2.terminate_instances(InstanceIds=terminated)
    assert benchlaunch.getAllEc2InVpc(ec2, vpc.id) == stopped


def test_vpc_instances_listing_failure(logs, capsys):
    client, stub = stubbed("ec2")  # the emulator grants every request
    stub.add_client_error("describe_instances", "UnauthorizedOperation", expected_params={"Filters": [
        NAME_FILTER, {"Name": "vpc-id", "Values": ["vpc-1"]},
        {"Name": "instance-state-name", "Values": ["running", "stopped", "stopping"]}]})
    with stub:
        assert benchlaunch.getAllEc2InVpc(client, "vpc-1") is None
    assert logs() == []
    assert "Traceback" in capsys.readouterr().err


# ------------------------------------------------------------------ the instance of a subnet

def test_subnet_without_a_test_instance(ec2, vpc, logs):
    launch(ec2, vpc, name="someone-else")
    assert benchlaunch.getEc2(ec2, vpc.gw_subnet) == (None, None, None)
    assert logs() == [("INFO", f"  No ec2 with tag Name:ulvena-test-ec2 found in {vpc.gw_subnet}")]


def test_subnet_with_two_test_instances(ec2, vpc, logs):
    launch(ec2, vpc)
    launch(ec2, vpc)
    assert benchlaunch.getEc2(ec2, vpc.gw_subnet) == (None, None, None)
    assert logs() == [("INFO", f"  **Alert** More than one ec2 with tag Name:ulvena-test-ec2 found in {vpc.gw_subnet}")]


def test_instance_with_its_public_address_and_second_interface(ec2, vpc, logs):
    [iid] = launch(ec2, vpc)
    public = ec2.describe_instances(InstanceIds=[iid])["Reservations"][0]["Instances"][0]["PublicIpAddress"]
    assert benchlaunch.getEc2(ec2, vpc.gw_subnet) == (iid, public, None)

    eni = ec2.create_network_interface(SubnetId=vpc.private_subnet)["NetworkInterface"]["NetworkInterfaceId"]
    attachment = ec2.attach_network_interface(DeviceIndex=1, InstanceId=iid, NetworkInterfaceId=eni)["AttachmentId"]
    found_id, found_ip, other = benchlaunch.getEc2(ec2, vpc.gw_subnet)
    assert (found_id, found_ip) == (iid, public)
    assert other["NetworkInterfaceId"] == eni and other["Attachment"]["AttachmentId"] == attachment
    assert logs() == []


def test_instance_without_public_address(ec2, vpc):
    [iid] = launch(ec2, vpc, public=False)
    assert benchlaunch.getEc2(ec2, vpc.gw_subnet) == (iid, None, None)


def test_terminated_instance_is_not_the_subnets_test_instance(ec2, vpc, logs):
    [dead] = launch(ec2, vpc)
    ec2.terminate_instances(InstanceIds=[dead])
    assert benchlaunch.getEc2(ec2, vpc.gw_subnet) == (None, None, None)
    [alive] = launch(ec2, vpc)
    assert benchlaunch.getEc2(ec2, vpc.gw_subnet)[0] == alive
    ec2.stop_instances(InstanceIds=[alive])
    assert benchlaunch.getEc2(ec2, vpc.gw_subnet)[0] == alive
    assert logs() == [("INFO", f"  No ec2 with tag Name:ulvena-test-ec2 found in {vpc.gw_subnet}")]


def interface(subnet=None, ip=None, association=True, name="eni"):
    inf = {"NetworkInterfaceId": name}
    if subnet:
        inf["SubnetId"] = subnet
    if association:
        inf["Association"] = {"PublicIp": ip} if ip else {}
    return inf


@pytest.mark.parametrize("interfaces, address, other", [
    ([interface("gw", "1.1.1.1"), interface("gw", "2.2.2.2")], None, None),              # two addresses: none
    ([interface("gw", "1.1.1.1"), interface("gw", association=False)], "1.1.1.1", None),
    ([interface("gw", "1.1.1.1"), interface(None, "3.3.3.3")], "1.1.1.1", None),         # no subnet: neither
    ([interface("gw"), interface("p1", name="a"), interface("p2", name="b")], None, "a"),
])
def test_interface_walk(logs, interfaces, address, other):
    # interfaces without a subnet or without an address in the association
    # are shapes the emulator never gives
    client, stub = stubbed("ec2")
    reply = {"Reservations": [{"Instances": [{"InstanceId": "i-1", "NetworkInterfaces": interfaces}]}]}
    stub.add_response("describe_instances", reply, expected_params={"Filters": [
        NAME_FILTER, {"Name": "subnet-id", "Values": ["gw"]},
        {"Name": "instance-state-name", "Values": ["pending", "running", "stopping", "stopped"]}]})
    with stub:
        found = benchlaunch.getEc2(client, "gw")
    assert found[:2] == ("i-1", address)
    assert (found[2] or {}).get("NetworkInterfaceId") == other


def test_instance_lookup_errors_reach_the_caller(logs):
    client, stub = stubbed("ec2")
    stub.add_client_error("describe_instances", "UnauthorizedOperation")
    with stub, pytest.raises(botocore.exceptions.ClientError):
        benchlaunch.getEc2(client, "subnet-1")
    assert logs() == []


# ------------------------------------------------------------------ instances of a shared gateway subnet

# Records whose gateway subnet is shared: each is dealt the instance whose
# second interface lies in its private subnet; one without (a launch stopped
# before it) goes to the next record, in file order, that has none; more in a
# private subnet than records naming it cannot be told apart.
# records: each record's private subnet (an index); instances: each one's
# second interface (an index, "x" for a subnet no record names, None for
# none), in launch order; dealt: per record, the instances it is dealt.
@pytest.mark.parametrize("records, instances, dealt", [
    ([0, 1], [1, 0], [[1], [0]]),
    ([0, 1, 2], [None, None, 1], [[0], [2], [1]]),
    ([0, 1], [0, 0, None], [[0, 1], [2]]),
    ([0, 1], [0, 1, None], [[0], [1]]),      # the bare one is nobody's
    ([0, 1], ["x", None], [[1], []]),
    ([0, 0], [0], [[0], []]),                # one private subnet, two records: in turn
])
def test_instances_of_a_shared_gateway_subnet_are_dealt_to_its_records(ec2, vpc, logs, records, instances, dealt):
    privates = [vpc.private_subnet] + [ec2.create_subnet(VpcId=vpc.id, CidrBlock=f"10.0.{n}.0/24")["Subnet"]["SubnetId"]
                                       for n in (3, 4, 5)]
    ids, seconds = [], []
    for second in instances:
        [iid] = launch(ec2, vpc)
        if second is not None:
            seconds.append(privates[3 if second == "x" else second])
            eni = ec2.create_network_interface(SubnetId=seconds[-1])["NetworkInterface"]["NetworkInterfaceId"]
            ec2.attach_network_interface(DeviceIndex=1, InstanceId=iid, NetworkInterfaceId=eni)
        else:
            seconds.append(None)
        ids.append(iid)

    got = benchlaunch.getSharedSubnetEc2s(ec2, vpc.gw_subnet, [privates[r] for r in records])

    assert [[iid for iid, _, _ in mine] for mine in got] == [[ids[i] for i in d] for d in dealt]
    # each as getEc2 gives an instance: its public address, its second interface
    public = {i["InstanceId"]: i["PublicIpAddress"]
              for r in ec2.describe_instances(InstanceIds=ids)["Reservations"] for i in r["Instances"]}
    for mine in got:
        for iid, address, other in mine:
            assert address == public[iid]
            assert (other or {}).get("SubnetId") == seconds[ids.index(iid)]
    assert logs() == []


# ------------------------------------------------------------------ launch

def launch_data(vpc, subnet=None):
    return {"InstanceType": "t3.micro", "MinCount": 1, "MaxCount": 1, "ImageId": vpc.image,
            "TagSpecifications": [{"ResourceType": "instance", "Tags": [{"Key": "Name", "Value": "ulvena-test-ec2"},
                                                                         {"Key": "team", "Value": "net"}]}],
            "NetworkInterfaces": [{"DeviceIndex": 0, "SubnetId": subnet or vpc.gw_subnet,
                                   "AssociatePublicIpAddress": True}]}


@pytest.mark.parametrize("mapping", [dict, types.MappingProxyType])
def test_launch(ec2, vpc, logs, retry_pauses, mapping):
    iid = benchlaunch.createEc2WithRetry(ec2, mapping(launch_data(vpc)))
    instance = ec2.describe_instances(InstanceIds=[iid])["Reservations"][0]["Instances"][0]
    assert instance["SubnetId"] == vpc.gw_subnet
    assert instance["Tags"] == [{"Key": "Name", "Value": "ulvena-test-ec2"}, {"Key": "team", "Value": "net"}]
    assert "UserData" not in str(instance)
    assert logs() == [("INFO", f"  Instance ulvena-test-ec2 {iid} created in {vpc.gw_subnet}")]
    assert retry_pauses == []


NOT_READY = ("INFO", "  Instance profile ulvena-test-ec2-instance-profile is not ready, retry in 10 sec")


def refused_launches(count, then_ok=True, code="InvalidParameterValue"):
    # the emulator never refuses a launch for an instance profile that is not
    # usable yet
    client, stub = stubbed("ec2")
    data = {"ImageId": "ami-1", "MinCount": 1, "MaxCount": 1, "NetworkInterfaces": [{"DeviceIndex": 0,
                                                                                     "SubnetId": "subnet-9"}]}
    for _ in range(count):
        stub.add_client_error("run_instances", code, "Value () for parameter iamInstanceProfile.name is invalid",
                              expected_params=data)
    if then_ok:
        stub.add_response("run_instances", {"Instances": [{"InstanceId": "i-0123"}]}, expected_params=data)
    return client, stub, data


def test_launch_retries_while_the_profile_is_not_ready(logs, retry_pauses):
    client, stub, data = refused_launches(2)
    with stub:
        assert benchlaunch.createEc2WithRetry(ec2_client=client, data=data) == "i-0123"
        stub.assert_no_pending_responses()
    assert logs() == [NOT_READY, NOT_READY, ("INFO", "  Instance ulvena-test-ec2 i-0123 created in subnet-9")]
    assert retry_pauses == [10, 10]


def test_launch_gives_up_after_six_refusals(logs, retry_pauses):
    client, stub, data = refused_launches(6, then_ok=False)
    with stub, pytest.raises(benchlaunch.InvalidParameterValueException):
        benchlaunch.createEc2WithRetry(client, data)
    stub.assert_no_pending_responses()
    assert logs() == [NOT_READY] * 6
    assert retry_pauses == [10] * 5


def test_launch_refused_for_another_reason(logs, retry_pauses, capsys):
    client, stub, data = refused_launches(1, then_ok=False, code="InsufficientInstanceCapacity")
    with stub:
        assert benchlaunch.createEc2WithRetry(client, data) is None
    [(level, line)] = logs()
    assert level == "ERROR" and line.startswith("  **Error** An error occurred (InsufficientInstanceCapacity)")
    assert retry_pauses == []
    assert "Traceback" not in capsys.readouterr().err


def test_launch_failing_otherwise_prints_the_traceback(ec2, vpc, logs, retry_pauses, capsys):
    data = launch_data(vpc)
    data["NoSuchMember"] = 1
    assert benchlaunch.createEc2WithRetry(ec2, data) is None
    [(level, line)] = logs()
    assert level == "ERROR" and line.startswith("  **Error** Parameter validation failed")
    assert "Traceback" in capsys.readouterr().err
    assert retry_pauses == []
    assert benchlaunch.getAllEc2InVpc(ec2, vpc.id) is None


# ------------------------------------------------------------------ images

def test_image_by_name_first_listed_wins(logs):
    # the emulator's catalogue cannot hold two images of one name
    client, stub = stubbed("ec2")
    stub.add_response("describe_images", {"Images": [{"ImageId": "ami-older"}, {"ImageId": "ami-newer"}]},
                      expected_params={"ExecutableUsers": ["all"], "Filters": [{"Name": "name", "Values": ["al2*"]}],
                                       "Owners": ["amazon"], "IncludeDeprecated": False})
    with stub:
        assert benchlaunch.getAMIByName(client, options(image="al2*")) == "ami-older"
    assert logs() == [("INFO", "- Lookup AMI for al2*"), ("INFO", "  ami-older")]


def test_image_by_name_from_the_emulator(ec2, logs):
    image = ec2.describe_images(Owners=["amazon"])["Images"][0]
    assert benchlaunch.getAMIByName(ec2, options(image=image["Name"])) == image["ImageId"]
    with pytest.raises(SystemExit) as stop:
        benchlaunch.getAMIByName(ec2, options(image="no-such-image*"))
    assert stop.value.code == 1
    assert logs()[-2:] == [("INFO", "- Lookup AMI for no-such-image*"),
                           ("ERROR", "  **Error** Failed to find image no-such-image*")]


@pytest.mark.parametrize("image, expected", [
    ("al2023-ami-kernel-6.1-x86_64", "ami-0703bfb5ad27af657"),
    ("-arm64", "ami-0133172b31f306a2a"),      # ends several names: the first listed
])
def test_image_by_ssm_path(aws, logs, image, expected):
    ssm = boto3.client("ssm")
    assert benchlaunch.getAMI(ssm, options(image=image)) == expected
    assert logs() == [("INFO", f"- Lookup AMI for {image}"), ("INFO", f"  {expected}")]


SSM_PATH = "/aws/service/ami-amazon-linux-latest"


def beyond_first_page(ssm):
    """The last part of a parameter name that only a second page holds."""
    first = ssm.get_parameters_by_path(Path=SSM_PATH)
    names = [p["Name"] for p in first["Parameters"]]
    later = ssm.get_parameters_by_path(Path=SSM_PATH, NextToken=first["NextToken"])["Parameters"]
    return next(p["Name"].rsplit("/", 1)[1] for p in later
                if not any(n.endswith(p["Name"].rsplit("/", 1)[1]) for n in names))


@pytest.mark.parametrize("beyond", [False, True])
def test_image_by_ssm_path_not_found(aws, logs, beyond):
    ssm = boto3.client("ssm")
    # the default pattern: its "*" is no wildcard here
    image = beyond_first_page(ssm) if beyond else "al2023-ami-2023*"
    with pytest.raises(SystemExit) as stop:
        benchlaunch.getAMI(ssm_client=ssm, args=options(image=image))
    assert stop.value.code == 1
    assert logs() == [("INFO", f"- Lookup AMI for {image}"), ("ERROR", f"  **Error** Failed to find image {image}")]
