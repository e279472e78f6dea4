"""Private-subnet assignment by route table, against the local AWS emulator.

A VPC cannot hold two main route tables, so that case (and a route table
without any association) is answered by a botocore Stubber on a real EC2
client, for describe_route_tables and describe_subnets alone.
"""
import types

import boto3
import pytest
from botocore.stub import Stubber

from ulvena_testlibs.bin.lib.routeclaim import CommonAws


class Gateway:
    def __init__(self):
        self.private_subnets = []


@pytest.fixture
def ec2(aws):
    return boto3.client("ec2")


def count_calls(client, operation):
    calls = []
    client.meta.events.register(f"before-parameter-build.ec2.{operation}", lambda **kw: calls.append(kw))
    return calls


@pytest.fixture
def vpc(ec2):
    """A VPC with subnets s1..s6, two network interfaces (A, B), a NAT gateway and:
    - the main route table: explicitly associated with s4, routes to A and to the NAT gateway;
    - table 1: associated with s1 and s2, routes to B first and to A later;
    - table 2: associated with s3, routes to an internet gateway only.
    s5 and s6 have no explicit association."""
    vpc_id = ec2.create_vpc(CidrBlock="10.0.0.0/16")["Vpc"]["VpcId"]
    s = {i: ec2.create_subnet(VpcId=vpc_id, CidrBlock=f"10.0.{i}.0/24")["Subnet"]["SubnetId"] for i in range(1, 7)}
    eni_a = ec2.create_network_interface(SubnetId=s[5])["NetworkInterface"]["NetworkInterfaceId"]
    eni_b = ec2.create_network_interface(SubnetId=s[6])["NetworkInterface"]["NetworkInterfaceId"]
    eip = ec2.allocate_address(Domain="vpc")["AllocationId"]
    nat = ec2.create_nat_gateway(SubnetId=s[5], AllocationId=eip)["NatGateway"]["NatGatewayId"]
    igw = ec2.create_internet_gateway()["InternetGateway"]["InternetGatewayId"]
    ec2.attach_internet_gateway(InternetGatewayId=igw, VpcId=vpc_id)

    main = ec2.describe_route_tables(Filters=[{"Name": "vpc-id", "Values": [vpc_id]},
                                              {"Name": "association.main", "Values": ["true"]}])
    main = main["RouteTables"][0]["RouteTableId"]
    ec2.create_route(RouteTableId=main, DestinationCidrBlock="0.0.0.0/0", NetworkInterfaceId=eni_a)
    ec2.create_route(RouteTableId=main, DestinationCidrBlock="10.9.0.0/16", NatGatewayId=nat)
    ec2.associate_route_table(RouteTableId=main, SubnetId=s[4])

    t1 = ec2.create_route_table(VpcId=vpc_id)["RouteTable"]["RouteTableId"]
    ec2.create_route(RouteTableId=t1, DestinationCidrBlock="0.0.0.0/0", NetworkInterfaceId=eni_b)
    ec2.create_route(RouteTableId=t1, DestinationCidrBlock="10.1.0.0/16", NetworkInterfaceId=eni_a)
    for i in (1, 2):
        ec2.associate_route_table(RouteTableId=t1, SubnetId=s[i])

    t2 = ec2.create_route_table(VpcId=vpc_id)["RouteTable"]["RouteTableId"]
    ec2.create_route(RouteTableId=t2, DestinationCidrBlock="0.0.0.0/0", GatewayId=igw)
    ec2.associate_route_table(RouteTableId=t2, SubnetId=s[3])

    # the emulator keeps routes in creation order, which the "first matching
    # route" case below relies on
    routes = ec2.describe_route_tables(RouteTableIds=[t1])["RouteTables"][0]["Routes"]
    assert [r.get("NetworkInterfaceId") for r in routes if "NetworkInterfaceId" in r] == [eni_b, eni_a]

    in_order = [x["SubnetId"] for x in ec2.describe_subnets(
        Filters=[{"Name": "vpc-id", "Values": [vpc_id]}])["Subnets"]]
    return types.SimpleNamespace(id=vpc_id, s=s, eni_a=eni_a, eni_b=eni_b, nat=nat,
                                 unassociated=[x for x in in_order if x in (s[5], s[6])])


def test_network_interface_targets(ec2, vpc):
    a, b, other = Gateway(), Gateway(), Gateway()
    lists = a.private_subnets, b.private_subnets
    gw_infos = {vpc.eni_a: a, vpc.eni_b: b, "eni-unrouted": other}
    subnet_requests = count_calls(ec2, "DescribeSubnets")

    result = CommonAws.get_private_subnets(ec2_client=ec2, args=types.SimpleNamespace(vpc=vpc.id),
                                           gwInfos=gw_infos, route_target="NetworkInterfaceId")

    assert result is None
    assert b.private_subnets == [vpc.s[1], vpc.s[2]]            # first matching route of table 1 only
    assert a.private_subnets == [vpc.s[4]] + vpc.unassociated   # main table: explicit, then the rest
    assert other.private_subnets == []                           # s3 goes to nobody
    assert (a.private_subnets, b.private_subnets) == lists and a.private_subnets is lists[0]
    assert len(subnet_requests) == 1

    # a second call appends the same ids again
    CommonAws.get_private_subnets(ec2, types.SimpleNamespace(vpc=vpc.id), gw_infos, "NetworkInterfaceId")
    assert b.private_subnets == [vpc.s[1], vpc.s[2]] * 2


def test_nat_gateway_target(ec2, vpc):
    nat = Gateway()
    CommonAws.get_private_subnets(ec2, types.SimpleNamespace(vpc=vpc.id), {vpc.nat: nat}, "NatGatewayId")
    assert nat.private_subnets == [vpc.s[4]] + vpc.unassociated


@pytest.mark.parametrize("gateways", ["only-B", "none"])
def test_no_subnet_request_without_a_main_table_gateway(ec2, vpc, gateways):
    b = Gateway()
    gw_infos = {vpc.eni_b: b} if gateways == "only-B" else {}
    route_requests = count_calls(ec2, "DescribeRouteTables")
    subnet_requests = count_calls(ec2, "DescribeSubnets")

    CommonAws.get_private_subnets(ec2, types.SimpleNamespace(vpc=vpc.id), gw_infos, "NetworkInterfaceId")

    assert b.private_subnets == ([vpc.s[1], vpc.s[2]] if gw_infos else [])
    assert len(route_requests) == 1 and subnet_requests == []


def test_two_main_tables_and_a_table_without_associations():
    ec2 = boto3.client("ec2", region_name="us-east-1", endpoint_url="http://127.0.0.1:9",
                       aws_access_key_id="testing", aws_secret_access_key="testing")
    flt = {"Filters": [{"Name": "vpc-id", "Values": ["vpc-1"]}]}
    main = {"Main": True, "RouteTableAssociationId": "rtbassoc-m"}
    tables = [
        {"RouteTableId": "rtb-0", "Associations": [],  # no association: not a main table
         "Routes": [{"DestinationCidrBlock": "0.0.0.0/0", "NetworkInterfaceId": "eni-c"}]},
        {"RouteTableId": "rtb-1", "Associations": [main],
         "Routes": [{"DestinationCidrBlock": "10.0.0.0/16", "GatewayId": "local"},
                    {"DestinationCidrBlock": "0.0.0.0/0", "NetworkInterfaceId": "eni-a"}]},
        {"RouteTableId": "rtb-2", "Associations": [{"SubnetId": "subnet-1", "Main": False}, main],
         "Routes": [{"DestinationCidrBlock": "0.0.0.0/0", "NetworkInterfaceId": "eni-b"},
                    {"DestinationCidrBlock": "0.0.0.0/8", "NetworkInterfaceId": "eni-a"}]},
    ]
    subnets = [{"SubnetId": f"subnet-{i}"} for i in (3, 1, 2)]
    gws = {name: Gateway() for name in ("eni-a", "eni-b", "eni-c")}
    with Stubber(ec2) as stubber:
        stubber.add_response("describe_route_tables", {"RouteTables": tables}, flt)
        stubber.add_response("describe_subnets", {"Subnets": subnets}, flt)
        CommonAws.get_private_subnets(ec2, types.SimpleNamespace(vpc="vpc-1"), gws, "NetworkInterfaceId")
        stubber.assert_no_pending_responses()

    # the last main table in the response order takes the unassociated subnets
    assert gws["eni-b"].private_subnets == ["subnet-1", "subnet-3", "subnet-2"]
    assert gws["eni-a"].private_subnets == []
    assert gws["eni-c"].private_subnets == []


def test_faults_reach_the_caller(ec2):
    with pytest.raises(AttributeError):
        CommonAws.get_private_subnets(ec2, object(), {}, "NetworkInterfaceId")
    with pytest.raises(TypeError):
        CommonAws.get_private_subnets(ec2, types.SimpleNamespace(vpc="vpc-1"), {})


def test_common_aws_is_a_plain_namespace():
    import ulvena_testlibs.bin.lib.routeclaim as routeclaim
    assert CommonAws.__bases__ == (object,) and CommonAws.__doc__ is None
    assert [k for k in vars(routeclaim) if not k.startswith("__")] == ["CommonAws"]
    assert isinstance(vars(CommonAws)["get_private_subnets"], staticmethod)
