"""What the tests of benchlaunch's AWS resource functions share (pytest plugin
``lab.benchlaunch``).

Fixtures: logs (the package logger's records, as lab.capture gives them),
ec2 (a client of the AWS emulator), vpc (a VPC with a gateway and a private
subnet).  benchlaunch's pauses are lab.pauses' (pauses, retry_clock,
retry_pauses).  Helpers, imported by name: options, launch.
"""
import types

import boto3
import pytest

from lab.capture import logger_records

LOGGER = "ulvena_testlibs"
IMAGE = "ami-03cf127a"      # one of the emulator's built-in images


logs = logger_records(LOGGER)


def options(**values):
    """benchlaunch's parsed options with their defaults, some replaced."""
    base = dict(dry_run=False, tag_resource=None, backup_folder="backup", s3_bucket=None, account="123456789012",
                image="al2023-ami-2023*", region="us-east-1", key_name=None, eip=False, ec2_role=None,
                assume_role=None, profile=None, workflow_account_role=None, instance_type="t3.micro")
    base.update(values)
    return types.SimpleNamespace(**base)


@pytest.fixture
def ec2(aws):
    return boto3.client("ec2")


@pytest.fixture
def vpc(ec2):
    """A VPC with a gateway subnet and a private subnet."""
    vpc_id = ec2.create_vpc(CidrBlock="10.0.0.0/16")["Vpc"]["VpcId"]
    gw = ec2.create_subnet(VpcId=vpc_id, CidrBlock="10.0.1.0/24")["Subnet"]["SubnetId"]
    private = ec2.create_subnet(VpcId=vpc_id, CidrBlock="10.0.2.0/24")["Subnet"]["SubnetId"]
    return types.SimpleNamespace(id=vpc_id, gw_subnet=gw, private_subnet=private, private_cidr="10.0.2.0/24",
                                 image=IMAGE)


def launch(ec2, vpc, subnet=None, name="ulvena-test-ec2", public=True, count=1):
    """Launch data as the engine builds it; returns the new instance ids."""
    interface = {"DeviceIndex": 0, "SubnetId": subnet or vpc.gw_subnet}
    if public:
        interface["AssociatePublicIpAddress"] = True
    reply = ec2.run_instances(ImageId=vpc.image, MinCount=count, MaxCount=count, InstanceType="t3.micro",
                              TagSpecifications=[{"ResourceType": "instance",
                                                  "Tags": [{"Key": "Name", "Value": name}]}],
                              NetworkInterfaces=[interface])
    return [i["InstanceId"] for i in reply["Instances"]]

