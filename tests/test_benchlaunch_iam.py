"""benchlaunch's IAM policy, role and instance profile against the AWS emulator
(moto server).  The requests are recorded on the client's event hooks, so the
exact texts sent are checked while the emulator answers them."""
import json

import boto3
import botocore.exceptions
import pytest
from botocore.stub import Stubber

from benchlaunch_common import *  # noqa: F401,F403
from lab.ports import free_port
from ulvena_testlibs.bin import benchlaunch

POLICY_ARN = "arn:aws:iam::123456789012:policy/ulvena-test-ec2-policy"
NAME_TAG = [{"Key": "Name", "Value": "ulvena-test-ec2"}]
CREATED = [
    ("INFO", "- Create policy ulvena-test-ec2-policy"),
    ("INFO", "- Create role ulvena-test-ec2-role"),
    ("INFO", "- Attach policy to role"),
    ("INFO", "- Create instance profile ulvena-test-ec2-instance-profile"),
    ("INFO", "- Add role to instance profile"),
]


class Recorder:
    """The operations a client sends, with their parameters, in order."""

    def __init__(self, client):
        self.calls = []
        client.meta.events.register("provide-client-params.iam.*", self._record)

    def _record(self, params, model, **kwargs):
        self.calls.append((model.name, dict(params)))

    def names(self):
        return [name for name, _ in self.calls]

    def params(self, name):
        return next(p for n, p in self.calls if n == name)


@pytest.fixture
def iam(aws):
    return boto3.client("iam")


@pytest.fixture
def sent(iam):
    return Recorder(iam)


def deploy(iam, args):
    arn = benchlaunch.createS3Policy(iam, args)
    attached = benchlaunch.createEc2Role(iam, arn)
    assert benchlaunch.createInstanceProfile(iam) is None
    return arn, attached


@pytest.mark.parametrize("dry_run", [False, True])
def test_first_deploy_creates_all_three(iam, sent, logs, dry_run):
    arn, attached = deploy(iam, options(s3_bucket="run-bucket", dry_run=dry_run))
    assert arn == POLICY_ARN
    assert attached["ResponseMetadata"]["HTTPStatusCode"] == 200
    assert sent.names() == ["CreatePolicy", "CreateRole", "AttachRolePolicy", "CreateInstanceProfile",
                            "AddRoleToInstanceProfile"]
    assert logs() == CREATED

    policy = sent.params("CreatePolicy")
    assert list(policy) == ["PolicyName", "PolicyDocument", "Description", "Tags"]
    assert policy["PolicyName"] == "ulvena-test-ec2-policy"
    assert policy["Description"] == "ulvena test ec2 policy"
    assert policy["Tags"] == NAME_TAG
    document = {"Version": "2012-10-17", "Statement": [
        {"Effect": "Allow", "Action": ["s3:ListBucket"], "Resource": ["arn:aws:s3:::run-bucket"]},
        {"Effect": "Allow", "Action": ["s3:GetObject"], "Resource": ["arn:aws:s3:::run-bucket/*"]},
        {"Effect": "Allow", "Action": ["s3:PutObject"], "Resource": ["arn:aws:s3:::run-bucket/*"]}]}
    assert policy["PolicyDocument"] == json.dumps(document)

    role = sent.params("CreateRole")
    assert list(role) == ["RoleName", "AssumeRolePolicyDocument", "Description"]
    assert role["AssumeRolePolicyDocument"] == json.dumps({"Version": "2012-10-17", "Statement": [
        {"Effect": "Allow", "Principal": {"Service": "ec2.amazonaws.com"}, "Action": "sts:AssumeRole"}]})
    assert (role["RoleName"], role["Description"]) == ("ulvena-test-ec2-role", "ulvena test ec2 role")

    assert [p["PolicyArn"] for p in iam.list_attached_role_policies(RoleName="ulvena-test-ec2-role")[
        "AttachedPolicies"]] == [POLICY_ARN]
    profile = iam.get_instance_profile(InstanceProfileName="ulvena-test-ec2-instance-profile")["InstanceProfile"]
    assert [r["RoleName"] for r in profile["Roles"]] == ["ulvena-test-ec2-role"]
    assert sent.params("CreateInstanceProfile")["Tags"] == NAME_TAG


def test_policy_without_a_bucket_grants_no_s3_access(iam, sent):
    benchlaunch.createS3Policy(iam, options(s3_bucket=None))
    assert json.loads(sent.params("CreatePolicy")["PolicyDocument"]) == {"Version": "2012-10-17", "Statement": [
        {"Effect": "Deny", "Action": ["s3:*"], "Resource": ["*"]}]}


def test_second_deploy_reuses_everything(iam, sent, logs):
    deploy(iam, options(s3_bucket="run-bucket"))
    del sent.calls[:]
    arn, attached = deploy(iam, options(s3_bucket="run-bucket", account="210987654321"))
    assert arn == "arn:aws:iam::210987654321:policy/ulvena-test-ec2-policy"   # built, not looked up
    assert attached is None
    assert sent.names() == ["CreatePolicy", "CreateRole", "CreateInstanceProfile"]
    lines = logs()[len(CREATED):]
    assert [lines[i] for i in (0, 1, 3)] == [CREATED[0], CREATED[1], CREATED[3]]
    for (level, line), operation in ((lines[2], "CreateRole"), (lines[4], "CreateInstanceProfile")):
        assert level == "INFO"
        assert line.startswith(f"  **Alert** An error occurred (EntityAlreadyExists) when calling the {operation}")
        assert line.endswith("already exists.")
    assert len(lines) == 5


def test_existing_role_does_not_get_the_new_policy(iam, sent, logs):
    iam.create_role(RoleName="ulvena-test-ec2-role", AssumeRolePolicyDocument="{}")
    arn, attached = deploy(iam, options(s3_bucket="b"))
    assert attached is None
    assert iam.get_policy(PolicyArn=arn)["Policy"]["AttachmentCount"] == 0
    assert iam.list_attached_role_policies(RoleName="ulvena-test-ec2-role")["AttachedPolicies"] == []


def stubbed_iam():
    client = boto3.client("iam", region_name="us-east-1", endpoint_url="http://127.0.0.1:9",
                          aws_access_key_id="testing", aws_secret_access_key="testing")
    return client, Stubber(client)


def test_policy_refused_for_another_reason_reaches_the_caller(logs, capsys):
    # the emulator never refuses a policy for its quota
    client, stub = stubbed_iam()
    stub.add_client_error("create_policy", "LimitExceeded")
    with stub, pytest.raises(botocore.exceptions.ClientError) as refused:
        benchlaunch.createS3Policy(client, options(s3_bucket="b"))
    assert refused.value.response["Error"]["Code"] == "LimitExceeded"
    assert logs() == [("INFO", "- Create policy ulvena-test-ec2-policy")]
    assert "Traceback" not in capsys.readouterr().err


def test_policy_failing_otherwise_is_logged_and_reaches_the_caller(aws, logs, capsys):
    dead = boto3.client("iam", endpoint_url=f"http://127.0.0.1:{free_port()}")
    with pytest.raises(botocore.exceptions.EndpointConnectionError):
        benchlaunch.createS3Policy(dead, options(s3_bucket="b"))
    [step, (level, line)] = logs()
    assert level == "ERROR" and line.startswith("  **Error** Could not connect to the endpoint URL")
    assert "Traceback" in capsys.readouterr().err


def test_role_refused_for_another_reason_still_gets_the_policy(logs):
    # the emulator never refuses a role for its quota
    client, stub = stubbed_iam()
    stub.add_client_error("create_role", "LimitExceeded")
    stub.add_response("attach_role_policy", {}, {"RoleName": "ulvena-test-ec2-role", "PolicyArn": POLICY_ARN})
    with stub:
        assert benchlaunch.createEc2Role(client, POLICY_ARN) == {}
    assert logs() == CREATED[1:3]


REMOVED = [
    ("INFO", "  Remove role from instance profile ulvena-test-ec2-instance-profile"),
    ("INFO", "  Delete instance profile ulvena-test-ec2-instance-profile"),
    ("INFO", f"  Detach ulvena-test-ec2-role from ulvena-test-ec2-policy {POLICY_ARN} "),
    ("INFO", f"  Delete policy {POLICY_ARN}"),
    ("INFO", "  Delete ulvena-test-ec2-role"),
]


def test_revert_removes_all_three(iam, sent, logs):
    deploy(iam, options(s3_bucket="b"))
    del sent.calls[:]
    assert benchlaunch.deleteInstanceProfile(iam_client=iam) is None
    assert logs()[len(CREATED):] == REMOVED
    assert sent.names() == ["RemoveRoleFromInstanceProfile", "DeleteInstanceProfile", "ListPolicies",
                            "DetachRolePolicy", "DeletePolicy", "DeleteRole"]
    assert sent.params("ListPolicies") == {"Scope": "Local", "OnlyAttached": True,
                                           "PolicyUsageFilter": "PermissionsPolicy"}
    assert iam.list_roles()["Roles"] == [] and iam.list_instance_profiles()["InstanceProfiles"] == []
    assert iam.list_policies(Scope="Local")["Policies"] == []


def test_revert_with_nothing_in_place(iam, sent, logs, capsys):
    benchlaunch.deleteInstanceProfile(iam)
    lines = logs()
    assert [level for level, _ in lines] == ["INFO", "ERROR", "INFO", "ERROR"]
    assert lines[0] == REMOVED[0] and lines[2] == REMOVED[1]
    assert all(line.startswith("  **Error** An error occurred (NoSuchEntity)") for _, line in lines[1::2])
    assert capsys.readouterr().err.count("Traceback") == 2
    assert sent.names() == ["RemoveRoleFromInstanceProfile", "DeleteInstanceProfile", "ListPolicies"]


def test_revert_leaves_a_policy_attached_to_nothing(iam, sent, logs):
    benchlaunch.createS3Policy(iam, options(s3_bucket="b"))
    iam.create_role(RoleName="ulvena-test-ec2-role", AssumeRolePolicyDocument="{}")
    benchlaunch.deleteInstanceProfile(iam)
    assert sent.names()[-1] == "ListPolicies"
    assert iam.get_policy(PolicyArn=POLICY_ARN)["Policy"]["PolicyName"] == "ulvena-test-ec2-policy"
    assert iam.get_role(RoleName="ulvena-test-ec2-role")["Role"]["RoleName"] == "ulvena-test-ec2-role"
