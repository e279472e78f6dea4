"""benchlaunch's IAM policy, role and instance profile against the AWS emulator
(moto server).  The requests are recorded on the client's event hooks, so the
exact texts sent are checked while the emulator answers them."""
import json

import boto3
import botocore.exceptions
import pytest
from botocore.stub import Stubber

from lab.benchlaunch import options
from lab.ports import free_port
from lab.testvpc import BUCKET, Lab, ok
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
    arn, attached = deploy(iam, options(s3_bucket="run-bucket"))
    assert arn == POLICY_ARN
    assert attached is None
    # the policy's default version is read; it grants the bucket already
    # the role is checked for its policy, the profile for its role
    assert sent.names() == ["CreatePolicy", "GetPolicy", "GetPolicyVersion", "CreateRole", "ListAttachedRolePolicies",
                            "CreateInstanceProfile", "GetInstanceProfile"]
    assert sent.params("GetPolicyVersion") == {"PolicyArn": POLICY_ARN, "VersionId": "v1"}
    lines = logs()[len(CREATED):]
    assert [lines[i] for i in (0, 1, 3)] == [CREATED[0], CREATED[1], CREATED[3]]
    for (level, line), operation in ((lines[2], "CreateRole"), (lines[4], "CreateInstanceProfile")):
        assert level == "INFO"
        assert line.startswith(f"  **Alert** An error occurred (EntityAlreadyExists) when calling the {operation}")
        assert line.endswith("already exists.")
    assert len(lines) == 5


def s3_document(*buckets):
    if not buckets:
        return {"Version": "2012-10-17", "Statement": [{"Effect": "Deny", "Action": ["s3:*"], "Resource": ["*"]}]}
    arns = [f"arn:aws:s3:::{b}" for b in buckets]
    objects = [a + "/*" for a in arns]
    return {"Version": "2012-10-17", "Statement": [
        {"Effect": "Allow", "Action": ["s3:ListBucket"], "Resource": arns},
        {"Effect": "Allow", "Action": ["s3:GetObject"], "Resource": objects},
        {"Effect": "Allow", "Action": ["s3:PutObject"], "Resource": objects}]}


def grant(bucket):
    """The statement a widening adds for the bucket."""
    arn = f"arn:aws:s3:::{bucket}"
    return {"Effect": "Allow", "Action": ["s3:ListBucket", "s3:GetObject", "s3:PutObject"],
            "Resource": [arn, arn + "/*"]}


def widened(document, bucket):
    statements = document["Statement"]
    statements = statements if isinstance(statements, list) else [statements]
    return {**document, "Statement": [*statements, grant(bucket)]}


# The policy as an earlier release made it: every bucket.
WIDE = {"Version": "2012-10-17", "Statement": [
    {"Effect": "Allow", "Action": [a], "Resource": ["arn:aws:s3:::*"]}
    for a in ("s3:ListBucket", "s3:GetObject", "s3:PutObject")]}


def document(*statements):
    return {"Version": "2012-10-17", "Statement": list(statements)}


def allow_run_b(objects, **more):
    return {"Effect": "Allow", "Action": ["s3:ListBucket", "s3:GetObject", "s3:PutObject"],
            "Resource": ["arn:aws:s3:::run-b", objects], **more}


RUN_ANY = document({"Effect": "Allow", "Action": "s3:*", "Resource": ["arn:aws:s3:::run-?", "arn:aws:s3:::run-?/*"]})
RUN_B_IF = document(allow_run_b("arn:aws:s3:::run-b/*", Condition={"IpAddress": {"aws:SourceIp": "192.0.2.0/24"}}))
RUN_B_ONE = document(allow_run_b("arn:aws:s3:::run-b/?"))
BUT_SOME = document({"Effect": "Allow", "Action": "s3:*", "NotResource": "arn:aws:s3:::run-b/private/*"})


def versions(iam):
    """{version id: (is default, document)} of the policy."""
    out = {}
    for v in iam.list_policy_versions(PolicyArn=POLICY_ARN)["Versions"]:
        doc = iam.get_policy_version(PolicyArn=POLICY_ARN, VersionId=v["VersionId"])["PolicyVersion"]["Document"]
        out[v["VersionId"]] = (v["IsDefaultVersion"], doc)
    return out


@pytest.mark.parametrize("first, second, account, expected", [
    # another bucket: a new default version grants both, the first one kept as it was
    ("run-a", "run-b", "123456789012", {"v1": (False, s3_document("run-a")),
                                        "v2": (True, widened(s3_document("run-a"), "run-b"))}),
    # without --account the policy is found by its name
    ("run-a", "run-b", None, {"v1": (False, s3_document("run-a")),
                              "v2": (True, widened(s3_document("run-a"), "run-b"))}),
    # a first run without a bucket granted none, and refused all of S3: the
    # bucket's own document takes that refusal's place
    (None, "run-b", "123456789012", {"v1": (False, s3_document()), "v2": (True, s3_document("run-b"))}),
    # a run without a bucket changes nothing, and reads nothing
    ("run-a", None, "123456789012", {"v1": (True, s3_document("run-a"))}),
    # a grant of every bucket holds this one already
    (WIDE, "run-b", "123456789012", {"v1": (True, WIDE)}),
    # and so does one of every bucket of the pattern
    (RUN_ANY, "run-b", "123456789012", {"v1": (True, RUN_ANY)}),
    # a grant under a condition may not hold for the instances: it counts for nothing
    (RUN_B_IF, "run-b", "123456789012", {"v1": (False, RUN_B_IF), "v2": (True, widened(RUN_B_IF, "run-b"))}),
    # objects of one-character keys are not every object
    (RUN_B_ONE, "run-b", "123456789012", {"v1": (False, RUN_B_ONE), "v2": (True, widened(RUN_B_ONE, "run-b"))}),
    # everything but some of the bucket's objects
    (BUT_SOME, "run-b", "123456789012", {"v1": (False, BUT_SOME), "v2": (True, widened(BUT_SOME, "run-b"))}),
], ids=["another-bucket", "no-account", "first-without-bucket", "second-without-bucket", "every-bucket",
        "pattern-of-buckets", "conditional-allow", "one-character-keys", "not-resource-some-objects"])
def test_existing_policy_is_widened_to_the_run_bucket(iam, sent, logs, first, second, account, expected):
    if isinstance(first, dict):
        iam.create_policy(PolicyName="ulvena-test-ec2-policy", PolicyDocument=json.dumps(first))
    else:
        benchlaunch.createS3Policy(iam, options(s3_bucket=first))
    del sent.calls[:]
    start = len(logs())

    arn = benchlaunch.createS3Policy(iam, options(s3_bucket=second, account=account))
    names = sent.names()

    # built from the account, as before; without one, the policy's own
    assert arn == "arn:aws:iam::%s:policy/ulvena-test-ec2-policy" % (account or "123456789012")
    assert versions(iam) == expected
    lines = logs()[start:]
    assert lines[0] == CREATED[0] and not [l for l in lines if l[0] != "INFO"]
    if len(expected) > 1:
        assert lines[1:] == [("INFO", f"  Add bucket {second} to policy {POLICY_ARN}")]
        assert names[-1] == "CreatePolicyVersion"
        assert sent.params("CreatePolicyVersion")["SetAsDefault"] is True
    else:
        assert lines[1:] == []
    if second is None:
        assert names == ["CreatePolicy"]


def test_fifth_version_makes_room_by_the_oldest_non_default(iam, sent, logs):
    benchlaunch.createS3Policy(iam, options(s3_bucket="b1"))
    for bucket in ("b2", "b3", "b4", "b5"):
        iam.create_policy_version(PolicyArn=POLICY_ARN, PolicyDocument=json.dumps(s3_document(bucket)))
    # the oldest version is the default: the oldest one that is not goes
    assert versions(iam)["v1"][0] is True
    start = len(logs())

    benchlaunch.createS3Policy(iam, options(s3_bucket="b9"))

    assert logs()[start + 1:] == [("INFO", f"  Add bucket b9 to policy {POLICY_ARN}"),
                                  ("INFO", f"  Delete version v2 of policy {POLICY_ARN}")]
    assert sent.params("DeletePolicyVersion") == {"PolicyArn": POLICY_ARN, "VersionId": "v2"}
    after = versions(iam)
    assert sorted(after) == ["v1", "v3", "v4", "v5", "v6"]
    assert after["v6"] == (True, widened(s3_document("b1"), "b9"))
    assert after["v1"] == (False, s3_document("b1"))


# Statements added by hand: a listing of every bucket, and a Deny under a
# condition that leaves the instances' own use of the bucket alone.
LIST_ALL = {"Sid": "ListAll", "Effect": "Allow", "Action": "s3:ListAllMyBuckets", "Resource": "arn:aws:s3:::*"}
DENY_OFF_VPC = {"Sid": "KeepInVpc", "Effect": "Deny", "Action": ["s3:DeleteObject"], "Resource": ["arn:aws:s3:::*/*"],
                "Condition": {"StringNotEquals": {"aws:SourceVpc": "vpc-0a1b2c3d"}}}


@pytest.mark.parametrize("document", [
    {"Version": "2012-10-17", "Id": "edited",
     "Statement": [LIST_ALL, *s3_document("run-a")["Statement"], DENY_OFF_VPC]},
    # one statement, as an object rather than a list of one
    {"Version": "2012-10-17", "Statement": DENY_OFF_VPC},
], ids=["edited", "one-statement"])
def test_widening_keeps_every_statement_as_it_stands(iam, logs, document):
    iam.create_policy(PolicyName="ulvena-test-ec2-policy", PolicyDocument=json.dumps(document))
    start = len(logs())

    benchlaunch.createS3Policy(iam, options(s3_bucket="run-b"))

    assert logs()[start + 1:] == [("INFO", f"  Add bucket run-b to policy {POLICY_ARN}")]
    after = versions(iam)
    assert after["v1"] == (False, document)
    default, new = after["v2"]
    assert default
    # byte for byte: keys, their order, Sids and conditions
    assert json.dumps(new) == json.dumps(widened(document, "run-b"))


def deny(action, resource, **more):
    return {"Effect": "Deny", "Action": action, "Resource": resource, **more}


DENIED = "  **Error** policy " + POLICY_ARN + " denies bucket {} - not widened"
PATTERN = "  **Error** bucket name {} holds a wildcard (* or ?) - policy ulvena-test-ec2-policy not widened"
OWN = s3_document("run-a")["Statement"]
ALLOW_ALL_S3 = {"Effect": "Allow", "Action": "s3:*", "Resource": "*"}


@pytest.mark.parametrize("statements, bucket, error", [
    ([*OWN, deny("s3:GetObject", "arn:aws:s3:::run-b/*")], "run-b", DENIED),
    # a Deny under a condition may apply to the instances: it counts
    ([*OWN, deny(["s3:List*"], ["arn:aws:s3:::run-?"], Condition={"Bool": {"aws:SecureTransport": "false"}})],
     "run-b", DENIED),
    # everything but the first run's bucket
    ([*OWN, {"Effect": "Deny", "Action": "s3:*", "NotResource": ["arn:aws:s3:::run-a", "arn:aws:s3:::run-a/*"]}],
     "run-b", DENIED),
    # all of S3 allowed, writing the bucket's objects denied: not granted
    ([ALLOW_ALL_S3, deny("s3:PutObject", "arn:aws:s3:::run-b/*")], "run-b", DENIED),
    # everything but reading and listing: writing the bucket's objects denied
    ([*OWN, {"Effect": "Deny", "NotAction": ["s3:GetObject", "s3:ListBucket"], "Resource": "arn:aws:s3:::run-b/*"}],
     "run-b", DENIED),
    # names IAM reads as patterns
    (OWN, "run-*", PATTERN),
    (OWN, "run-?", PATTERN),
], ids=["deny", "conditional-deny", "not-resource", "allow-all-deny-put", "not-action", "star", "question-mark"])
def test_bucket_not_granted_is_an_error_and_no_version(iam, sent, logs, statements, bucket, error):
    document = {"Version": "2012-10-17", "Statement": statements}
    iam.create_policy(PolicyName="ulvena-test-ec2-policy", PolicyDocument=json.dumps(document))
    start = len(logs())

    assert benchlaunch.createS3Policy(iam, options(s3_bucket=bucket)) == POLICY_ARN

    # the ERROR line is what ends the run with status 40
    assert logs()[start:] == [CREATED[0], ("ERROR", error.format(bucket))]
    assert "CreatePolicyVersion" not in sent.names()
    assert versions(iam) == {"v1": (True, document)}


def deny_all_but(action, *resources):
    return {"Effect": "Deny", "Action": action, "NotResource": list(resources)}


# A Deny counts where its resources reach some of the bucket's ARNs; its
# NotResource spares the bucket only where one pattern takes in all of them.
# The objects' ARN stands for every key, so its "*" is no character a
# pattern's "?" or literal text could match.
@pytest.mark.parametrize("statements, denied", [
    # only one-character keys spared: writing every other object denied
    ([*OWN, deny_all_but("s3:PutObject", "arn:aws:s3:::run-b/?")], True),
    # the bucket and every object spared
    ([*OWN, deny_all_but("s3:*", "arn:aws:s3:::run-b/*", "arn:aws:s3:::run-b")], False),
    # the keys that begin with "a" are some of the bucket's objects
    ([*OWN, deny("s3:*", "arn:aws:s3:::run-b/a*")], True),
    # and so they are where the policy grants every object already
    ([ALLOW_ALL_S3, deny("s3:GetObject", ["arn:aws:s3:::run-b/a*"])], True),
    # the bucket itself, while none of its objects
    ([*OWN, deny("s3:*", "arn:aws:s3:::run-?")], True),
    # another bucket's objects
    ([*OWN, deny("s3:*", "arn:aws:s3:::other/*")], False),
], ids=["not-resource-one-character-keys", "not-resource-bucket-and-objects", "resource-some-keys",
        "resource-some-keys-all-allowed", "resource-pattern-of-buckets", "resource-another-bucket"])
def test_a_deny_counts_where_its_resources_reach_the_bucket(iam, sent, logs, statements, denied):
    document = {"Version": "2012-10-17", "Statement": statements}
    iam.create_policy(PolicyName="ulvena-test-ec2-policy", PolicyDocument=json.dumps(document))
    start = len(logs())

    assert benchlaunch.createS3Policy(iam, options(s3_bucket="run-b")) == POLICY_ARN

    if denied:
        assert logs()[start:] == [CREATED[0], ("ERROR", DENIED.format("run-b"))]
        assert "CreatePolicyVersion" not in sent.names()
        assert versions(iam) == {"v1": (True, document)}
    else:
        assert logs()[start:] == [CREATED[0], ("INFO", f"  Add bucket run-b to policy {POLICY_ARN}")]
        assert versions(iam) == {"v1": (False, document), "v2": (True, widened(document, "run-b"))}


@pytest.mark.parametrize("account", ["123456789012", None])
@pytest.mark.parametrize("bucket", ["*", "run-?"])
def test_no_new_policy_for_a_bucket_name_with_a_wildcard(iam, sent, logs, bucket, account):
    # its document would grant every bucket the name matches
    assert benchlaunch.createS3Policy(iam, options(s3_bucket=bucket, account=account)) is None

    assert logs() == [CREATED[0], ("ERROR", f"  **Error** bucket name {bucket} holds a wildcard (* or ?) - policy "
                                            "ulvena-test-ec2-policy not created")]
    assert "CreatePolicy" not in sent.names()
    assert iam.list_policies(Scope="Local")["Policies"] == []


def refuse(iam, operation, code="AccessDenied"):
    """IAM refuses every `operation` request from now on."""
    def refused(**_):
        raise botocore.exceptions.ClientError({"Error": {"Code": code, "Message": "not allowed"}}, operation)
    iam.meta.events.register(f"before-call.iam.{operation}", refused)


def refusal(operation, code="AccessDenied"):
    return f"An error occurred ({code}) when calling the {operation} operation: not allowed"


@pytest.mark.parametrize("account, operation", [("123456789012", "GetPolicy"), (None, "ListPolicies")])
def test_a_wildcard_bucket_where_the_policy_cannot_be_looked_up_gets_no_policy(iam, sent, logs, account, operation):
    refuse(iam, operation)

    assert benchlaunch.createS3Policy(iam, options(s3_bucket="run-*", account=account)) is None

    # why it could not be told, then why no policy is made
    assert logs() == [CREATED[0],
                      ("ERROR", f"  **Error** {refusal(operation)}"),
                      ("ERROR", "  **Error** bucket name run-* holds a wildcard (* or ?) - policy "
                                "ulvena-test-ec2-policy not created")]
    assert "CreatePolicy" not in sent.names()


def roles(iam):
    return [r["RoleName"] for r in iam.list_roles()["Roles"]]


def profiles(iam):
    return [p["InstanceProfileName"] for p in iam.list_instance_profiles()["InstanceProfiles"]]


# A role without its policy, or a profile without its role, would be used as it
# is by every later deploy (and the role found by no revert).
@pytest.mark.parametrize("step, undo", [("AttachRolePolicy", None), ("AttachRolePolicy", "DeleteRole"),
                                        ("AddRoleToInstanceProfile", None),
                                        ("AddRoleToInstanceProfile", "DeleteInstanceProfile")])
def test_a_new_role_or_profile_that_cannot_be_completed_is_deleted_again(iam, logs, step, undo):
    arn = benchlaunch.createS3Policy(iam, options())
    if step == "AddRoleToInstanceProfile":
        benchlaunch.createEc2Role(iam, arn)
    start = len(logs())
    refuse(iam, step)
    if undo:
        refuse(iam, undo)

    with pytest.raises(botocore.exceptions.ClientError) as failed:
        if step == "AttachRolePolicy":
            benchlaunch.createEc2Role(iam, arn)
        else:
            benchlaunch.createInstanceProfile(iam)

    # the failure itself reaches the caller, as before
    assert failed.value.operation_name == step
    if step == "AttachRolePolicy":
        what, gone = f"attach policy {arn} to ulvena-test-ec2-role", "role ulvena-test-ec2-role"
        left = roles(iam)
        expected = CREATED[1:3]
    else:
        what, gone = "add ulvena-test-ec2-role to instance profile ulvena-test-ec2-instance-profile", \
            "instance profile ulvena-test-ec2-instance-profile"
        left = profiles(iam)
        expected = CREATED[3:5]
    if undo:
        # it says it is gone only when it is
        expected += [("ERROR", f"  **Error** cannot delete {gone} again: {refusal(undo)}"),
                     ("ERROR", f"  **Error** cannot {what}: {refusal(step)}")]
        assert left == [gone.split()[-1]]
    else:
        expected += [("ERROR", f"  **Error** cannot {what}: {refusal(step)} - {gone} deleted again")]
        assert left == []
    assert logs()[start:] == expected


@pytest.mark.parametrize("create, step", [("CreateRole", "AttachRolePolicy"),
                                          ("CreateInstanceProfile", "AddRoleToInstanceProfile")])
def test_a_role_or_profile_this_run_did_not_make_is_kept_when_its_step_fails(iam, logs, create, step):
    arn = benchlaunch.createS3Policy(iam, options())
    if create == "CreateRole":
        iam.create_role(RoleName="ulvena-test-ec2-role", AssumeRolePolicyDocument="{}")
        call, expected, left = (lambda: benchlaunch.createEc2Role(iam, arn)), CREATED[1:3], roles
    else:
        benchlaunch.createEc2Role(iam, arn)
        iam.create_instance_profile(InstanceProfileName="ulvena-test-ec2-instance-profile")
        call, expected, left = (lambda: benchlaunch.createInstanceProfile(iam)), CREATED[3:5], profiles
    start = len(logs())
    # a refusal other than "exists": the run goes on to the next step, as if
    # it had made the resource
    refuse(iam, create, "Throttling")
    refuse(iam, step)

    with pytest.raises(botocore.exceptions.ClientError):
        call()

    assert logs()[start:] == expected
    assert left(iam) == [{"CreateRole": "ulvena-test-ec2-role"}.get(create, "ulvena-test-ec2-instance-profile")]


def test_policy_that_cannot_be_read_is_logged_and_the_run_goes_on(iam, sent, logs, capsys):
    deploy(iam, options(s3_bucket="run-a"))
    start = len(logs())
    # an account number that is not the credentials' own: no such policy
    arn, attached = deploy(iam, options(s3_bucket="run-b", account="210987654321"))
    assert arn == "arn:aws:iam::210987654321:policy/ulvena-test-ec2-policy"
    assert attached is None
    level, line = logs()[start + 1]
    assert level == "ERROR" and line.startswith("  **Error** An error occurred (NoSuchEntity) when calling the "
                                                "GetPolicy operation")
    assert "Traceback" not in capsys.readouterr().err
    assert "CreatePolicyVersion" not in sent.names() and sent.names()[-1] == "GetInstanceProfile"
    # the role has a policy of the package's name: nothing more is attached
    second = sent.names()[len(sent.names()) - 1 - sent.names()[::-1].index("CreatePolicy"):]
    assert "AttachRolePolicy" not in second
    assert versions(iam) == {"v1": (True, s3_document("run-a"))}


@pytest.mark.parametrize("bucket", ["run-a", None])
def test_existing_policy_without_an_account_is_attached_to_a_new_role(iam, logs, bucket):
    # a policy left without its role (deleted by hand, or an older revert)
    benchlaunch.createS3Policy(iam, options(s3_bucket="run-a"))
    start = len(logs())
    arn, attached = deploy(iam, options(s3_bucket=bucket, account=None))
    assert arn == POLICY_ARN and attached is not None
    assert [p["PolicyArn"] for p in iam.list_attached_role_policies(RoleName="ulvena-test-ec2-role")
            ["AttachedPolicies"]] == [POLICY_ARN]
    assert not [l for l in logs()[start:] if l[0] == "ERROR"]


def leave_role_without_policy(iam):
    # a deploy killed right after CreateRole
    benchlaunch.createS3Policy(iam, options(s3_bucket="b"))
    iam.create_role(RoleName="ulvena-test-ec2-role", AssumeRolePolicyDocument="{}")


def leave_role_only(iam):
    # a revert whose role deletion was refused after its policy went
    iam.create_role(RoleName="ulvena-test-ec2-role", AssumeRolePolicyDocument="{}")


def leave_empty_profile(iam):
    # a revert stopped by a second signal right after RemoveRoleFromInstanceProfile
    deploy(iam, options(s3_bucket="b"))
    iam.remove_role_from_instance_profile(InstanceProfileName="ulvena-test-ec2-instance-profile",
                                          RoleName="ulvena-test-ec2-role")


def leave_nothing_complete(iam):
    leave_role_without_policy(iam)
    iam.create_instance_profile(InstanceProfileName="ulvena-test-ec2-instance-profile")


ROLE_COMPLETED = ("INFO", f"  **Alert** policy {POLICY_ARN} attached to existing role ulvena-test-ec2-role")
PROFILE_COMPLETED = ("INFO", "  **Alert** ulvena-test-ec2-role added to existing instance profile "
                             "ulvena-test-ec2-instance-profile")


# What a run stopped halfway leaves, a deploy completes (and says so), so that
# its instances get their access and the revert after it removes all three.
@pytest.mark.parametrize("leave, completed", [
    (leave_role_without_policy, [ROLE_COMPLETED]),
    (leave_role_only, [ROLE_COMPLETED]),
    (leave_empty_profile, [PROFILE_COMPLETED]),
    (leave_nothing_complete, [ROLE_COMPLETED, PROFILE_COMPLETED]),
], ids=["role-without-policy", "role-only", "empty-profile", "both"])
def test_a_deploy_completes_a_half_made_role_or_profile(iam, logs, leave, completed):
    leave(iam)
    start = len(logs())

    deploy(iam, options(s3_bucket="b"))

    assert [line for line in logs()[start:] if "**Alert** policy" in line[1] or "added to" in line[1]] == completed
    assert not [line for line in logs()[start:] if line[0] == "ERROR"]
    assert_deployed(iam)
    benchlaunch.deleteInstanceProfile(iam)
    assert_nothing_left(iam)


def test_a_role_holding_another_policy_still_gets_the_package_policy(iam, logs):
    leave_role_without_policy(iam)
    other = held_by_another_policy(iam).split()[-1]
    start = len(logs())

    deploy(iam, options(s3_bucket="b"))

    assert ROLE_COMPLETED in logs()[start:]
    attached = iam.list_attached_role_policies(RoleName="ulvena-test-ec2-role")["AttachedPolicies"]
    assert sorted(p["PolicyArn"] for p in attached) == sorted([other, POLICY_ARN])


def assert_deployed(iam):
    attached = iam.list_attached_role_policies(RoleName="ulvena-test-ec2-role")["AttachedPolicies"]
    assert [p["PolicyName"] for p in attached] == ["ulvena-test-ec2-policy"]
    profile = iam.get_instance_profile(InstanceProfileName="ulvena-test-ec2-instance-profile")["InstanceProfile"]
    assert [r["RoleName"] for r in profile["Roles"]] == ["ulvena-test-ec2-role"]


def assert_nothing_left(iam):
    assert (roles(iam), profiles(iam), iam.list_policies(Scope="Local")["Policies"]) == ([], [], [])


def test_a_complete_role_and_profile_are_reused_as_they_are(iam, sent, logs):
    deploy(iam, options(s3_bucket="b"))
    start = len(logs())
    del sent.calls[:]
    deploy(iam, options(s3_bucket="b"))
    assert not {"AttachRolePolicy", "AddRoleToInstanceProfile"} & set(sent.names())
    assert not [line for line in logs()[start:] if "existing" in line[1]]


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
    # what holds the role is looked at before its policy is taken off
    assert sent.names() == ["RemoveRoleFromInstanceProfile", "DeleteInstanceProfile", "ListPolicies",
                            "ListAttachedRolePolicies", "ListInstanceProfilesForRole", "ListRolePolicies",
                            "DetachRolePolicy", "ListPolicyVersions", "DeletePolicy", "DeleteRole"]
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
    # no role, and no policy of the package's name attached to nothing
    assert sent.names() == ["RemoveRoleFromInstanceProfile", "DeleteInstanceProfile", "ListPolicies",
                            "ListAttachedRolePolicies", "ListPolicies"]


def one_policy_per_page(params, **_):
    params.setdefault("MaxItems", 1)


def leave_it_beyond_the_first_page(iam):
    # the account's listing in pages of one policy, another one first
    iam.create_policy(PolicyName="another", PolicyDocument=json.dumps(s3_document("x")))
    iam.meta.events.register("provide-client-params.iam.ListPolicies", one_policy_per_page)
    leave_role_without_policy(iam)


def used_by_a_user_role_without_it(iam):
    # a revert that kept the policy because a user has it, whose role
    # deletion was refused
    benchlaunch.createS3Policy(iam, options(s3_bucket="b"))
    attach_to_user(iam)
    leave_role_only(iam)


# What a stopped or refused run leaves is found by name, not through the
# policy attached to the role: a policy attached to nothing and a role that
# holds nothing go; a policy someone else uses stays.
@pytest.mark.parametrize("leave, removed, kept_policy", [
    (leave_role_without_policy, ["policy", "role"], False),
    (leave_role_only, ["role"], False),
    (lambda iam: benchlaunch.createS3Policy(iam, options(s3_bucket="b")), ["policy"], False),
    (leave_empty_profile, ["policy", "role"], False),
    (used_by_a_user_role_without_it, ["role"], True),
    (leave_it_beyond_the_first_page, ["policy", "role"], False),
], ids=["role-and-policy", "role-only", "policy-only", "empty-profile", "policy-used-elsewhere", "second-page"])
def test_revert_removes_what_a_stopped_run_left(iam, logs, leave, removed, kept_policy):
    leave(iam)
    start = len(logs())

    benchlaunch.deleteInstanceProfile(iam)

    lines = [line for level, line in logs()[start:] if level == "INFO" and "Delete" in line and "profile" not in line]
    assert [line.split()[1] if line.split()[1] == "policy" else "role" for line in lines
            if "version" not in line] == removed
    # only the guarded profile steps may fail (no profile, no role in it)
    errors = [line for level, line in logs()[start:] if level == "ERROR"]
    assert len(errors) <= 2 and not [line for line in errors if "held by" in line]
    assert (roles(iam), profiles(iam)) == ([], [])
    assert [p["PolicyName"] for p in iam.list_policies(Scope="Local", MaxItems=100)["Policies"]
            if p["PolicyName"] != "another"] == (["ulvena-test-ec2-policy"] if kept_policy else [])


def test_a_leftover_role_that_something_holds_is_kept(iam, sent, logs):
    leave_role_only(iam)
    iam.put_role_policy(RoleName="ulvena-test-ec2-role", PolicyName="inline", PolicyDocument=json.dumps(s3_document("x")))

    benchlaunch.deleteInstanceProfile(iam)

    assert logs()[-1] == ("ERROR", "  **Error** ulvena-test-ec2-role is held by inline policy inline - role "
                                   "ulvena-test-ec2-role kept")
    assert "DeleteRole" not in sent.names() and roles(iam) == ["ulvena-test-ec2-role"]


def test_a_leftover_policy_used_as_a_boundary_is_kept(iam, sent, logs):
    # attached to nothing, but it bounds someone's permissions: not left over
    benchlaunch.createS3Policy(iam, options(s3_bucket="b"))

    def staged(parsed, **_):
        for policy in parsed.get("Policies", []):
            policy["PermissionsBoundaryUsageCount"] = 1
    iam.meta.events.register("after-call.iam.ListPolicies", staged)

    benchlaunch.deleteInstanceProfile(iam)

    assert "DeletePolicy" not in sent.names()
    assert [p["PolicyName"] for p in iam.list_policies(Scope="Local")["Policies"]] == ["ulvena-test-ec2-policy"]


def test_the_own_profile_a_lagging_listing_still_shows_holds_nothing(iam, logs):
    # IAM listings may lag behind a change: the profile the role was just
    # taken out of may still be listed for it
    deploy(iam, options(s3_bucket="b"))

    def lagging(parsed, **_):
        parsed["InstanceProfiles"] = [{"InstanceProfileName": "ulvena-test-ec2-instance-profile"}]
    iam.meta.events.register("after-call.iam.ListInstanceProfilesForRole", lagging)
    start = len(logs())

    benchlaunch.deleteInstanceProfile(iam)

    assert logs()[start:] == REMOVED
    assert_nothing_left(iam)


def test_of_two_policies_of_the_package_name_the_one_on_the_role_goes(iam, logs):
    # another path, another policy of the same name, attached to a user
    deploy(iam, options(s3_bucket="b"))
    other = iam.create_policy(PolicyName="ulvena-test-ec2-policy", Path="/other/",
                              PolicyDocument=json.dumps(s3_document("x")))["Policy"]["Arn"]
    iam.create_user(UserName="someone")
    iam.attach_user_policy(UserName="someone", PolicyArn=other)
    start = len(logs())

    benchlaunch.deleteInstanceProfile(iam)

    assert logs()[start:] == REMOVED
    assert (roles(iam), profiles(iam)) == ([], [])
    assert [p["Arn"] for p in iam.list_policies(Scope="Local")["Policies"]] == [other]


def test_the_policy_on_the_role_is_found_beyond_the_listings_first_page(iam, sent, logs):
    deploy(iam, options(s3_bucket="b"))

    def first_page_only(parsed, **_):
        parsed["Policies"] = [p for p in parsed["Policies"] if p["PolicyName"] != "ulvena-test-ec2-policy"]
        parsed["IsTruncated"] = True
    iam.meta.events.register("after-call.iam.ListPolicies", first_page_only)
    start = len(logs())

    benchlaunch.deleteInstanceProfile(iam)

    assert logs()[start:] == REMOVED
    assert_nothing_left(iam)


def attach_to_user(iam):
    iam.create_user(UserName="someone")
    iam.attach_user_policy(UserName="someone", PolicyArn=POLICY_ARN)


def attach_to_group(iam):
    iam.create_group(GroupName="testers")
    iam.attach_group_policy(GroupName="testers", PolicyArn=POLICY_ARN)


def attach_to_another_role(iam):
    iam.create_role(RoleName="another-role", AssumeRolePolicyDocument="{}")
    iam.attach_role_policy(RoleName="another-role", PolicyArn=POLICY_ARN)


def bound_elsewhere(iam):
    # the emulator counts no permissions boundaries: the listing says so
    def staged(parsed, **_):
        for policy in parsed.get("Policies", []):
            policy["PermissionsBoundaryUsageCount"] = 1
    iam.meta.events.register("after-call.iam.ListPolicies", staged)


# A policy that something besides the role uses is detached and kept, with
# every version, and the role goes.
@pytest.mark.parametrize("attach", [attach_to_user, attach_to_group, attach_to_another_role, bound_elsewhere],
                         ids=["user", "group", "another-role", "boundary"])
def test_revert_keeps_a_policy_used_elsewhere_and_removes_the_role(iam, sent, logs, attach):
    deploy(iam, options(s3_bucket="run-a"))
    iam.create_policy_version(PolicyArn=POLICY_ARN, PolicyDocument=json.dumps(s3_document("run-b")),
                              SetAsDefault=True)
    attach(iam)
    before = versions(iam)
    del sent.calls[:]
    start = len(logs())

    benchlaunch.deleteInstanceProfile(iam)

    assert logs()[start:] == REMOVED[:3] + [
        ("INFO", f"  **Alert** policy {POLICY_ARN} is used elsewhere - kept"), REMOVED[4]]
    assert not {"DeletePolicyVersion", "DeletePolicy", "ListPolicyVersions"} & set(sent.names())
    assert versions(iam) == before
    assert "ulvena-test-ec2-role" not in roles(iam) and profiles(iam) == []


def test_a_role_refused_after_its_kept_policy_was_detached_gets_it_back(iam, logs):
    deploy(iam, options(s3_bucket="run-a"))
    attach_to_user(iam)
    refuse(iam, "DeleteRole")
    start = len(logs())

    with pytest.raises(botocore.exceptions.ClientError) as failed:
        benchlaunch.deleteInstanceProfile(iam)

    assert failed.value.operation_name == "DeleteRole"
    assert logs()[-1] == ("INFO", f"  **Alert** policy {POLICY_ARN} attached to ulvena-test-ec2-role again")
    assert [p["PolicyArn"] for p in iam.list_attached_role_policies(RoleName="ulvena-test-ec2-role")[
        "AttachedPolicies"]] == [POLICY_ARN]
    assert len(logs()) > start


def held_by_profile(iam):
    # a revert whose RemoveRoleFromInstanceProfile was refused
    refuse(iam, "RemoveRoleFromInstanceProfile")
    return "instance profile ulvena-test-ec2-instance-profile"


def held_by_another_policy(iam):
    other = iam.create_policy(PolicyName="other", PolicyDocument=json.dumps(s3_document("x")))["Policy"]["Arn"]
    iam.attach_role_policy(RoleName="ulvena-test-ec2-role", PolicyArn=other)
    return f"policy {other}"


def held_by_inline_policy(iam):
    iam.put_role_policy(RoleName="ulvena-test-ec2-role", PolicyName="inline", PolicyDocument=json.dumps(s3_document("x")))
    return "inline policy inline"


# IAM refuses to delete a role that something still holds: detaching its
# policy first would leave a role that no revert finds.  Both stay, and the
# run fails.
@pytest.mark.parametrize("hold", [held_by_profile, held_by_another_policy, held_by_inline_policy],
                         ids=["profile", "another-policy", "inline-policy"])
def test_a_role_that_cannot_go_keeps_its_policy(iam, sent, logs, hold):
    deploy(iam, options(s3_bucket="b"))
    holder = hold(iam)
    del sent.calls[:]
    start = len(logs())

    benchlaunch.deleteInstanceProfile(iam)

    assert logs()[-1] == ("ERROR", f"  **Error** ulvena-test-ec2-role is held by {holder} - role and policy "
                                   f"{POLICY_ARN} kept")
    assert not {"DetachRolePolicy", "DeletePolicy", "DeleteRole"} & set(sent.names())
    assert [p["PolicyArn"] for p in iam.list_attached_role_policies(RoleName="ulvena-test-ec2-role")[
        "AttachedPolicies"] if p["PolicyName"] == "ulvena-test-ec2-policy"] == [POLICY_ARN]
    assert len(logs()) > start


# One refused request at each step of the revert's IAM teardown: whatever the
# refusal left, the next revert removes, or the next deploy completes (and a
# revert after it removes).
@pytest.mark.parametrize("step", ["RemoveRoleFromInstanceProfile", "DeleteInstanceProfile", "ListPolicies",
                                  "ListInstanceProfilesForRole", "ListAttachedRolePolicies", "ListRolePolicies",
                                  "DetachRolePolicy", "ListPolicyVersions", "DeletePolicyVersion", "DeletePolicy",
                                  "DeleteRole"])
@pytest.mark.parametrize("code", ["AccessDenied", "Throttling"])
@pytest.mark.parametrize("then", ["revert", "deploy"])
def test_a_refused_revert_step_is_made_good_by_the_next_deploy_and_revert(iam, logs, step, code, then):
    deploy(iam, options(s3_bucket="run-a"))
    iam.create_policy_version(PolicyArn=POLICY_ARN, PolicyDocument=json.dumps(s3_document("run-b")),
                              SetAsDefault=True)
    refusing = boto3.client("iam")
    refuse(refusing, step, code)
    raised = None
    try:
        benchlaunch.deleteInstanceProfile(refusing)
    except botocore.exceptions.ClientError as failed:
        raised = failed.operation_name
    # the run fails: through the error, or an ERROR line
    assert raised == step or (raised is None and any(level == "ERROR" for level, _ in logs()))
    if then == "revert":
        # the next revert finds whatever the refusal left
        benchlaunch.deleteInstanceProfile(iam)
        assert_nothing_left(iam)
    # a deploy completes whatever is left: its role has the policy, its
    # profile the role
    start = len(logs())

    deploy(iam, options(s3_bucket="run-a"))
    assert_deployed(iam)
    assert not [line for line in logs()[start:] if line[0] == "ERROR"]
    benchlaunch.deleteInstanceProfile(iam)
    assert_nothing_left(iam)


@pytest.mark.parametrize("failing, reattach", [("DeletePolicyVersion", True), ("DeletePolicy", True),
                                               ("DeletePolicy", False)])
def test_a_policy_whose_deletion_fails_goes_back_on_the_role(iam, sent, logs, failing, reattach):
    deploy(iam, options(s3_bucket="run-a"))
    iam.create_policy_version(PolicyArn=POLICY_ARN, PolicyDocument=json.dumps(s3_document("run-b")),
                              SetAsDefault=True)
    refuse(iam, failing)
    if not reattach:
        refuse(iam, "AttachRolePolicy")
    start = len(logs())

    with pytest.raises(botocore.exceptions.ClientError) as failed:
        benchlaunch.deleteInstanceProfile(iam)

    assert failed.value.operation_name == failing
    lines = logs()[start:]
    attached = iam.list_attached_role_policies(RoleName="ulvena-test-ec2-role")["AttachedPolicies"]
    if reattach:
        assert lines[-1] == ("INFO", f"  **Alert** policy {POLICY_ARN} attached to ulvena-test-ec2-role again")
        assert [p["PolicyArn"] for p in attached] == [POLICY_ARN]
    else:
        # never said to be back when it is not
        assert lines[-1] == ("ERROR", f"  **Error** cannot attach policy {POLICY_ARN} to ulvena-test-ec2-role "
                                      f"again: {refusal('AttachRolePolicy')}")
        assert attached == []
    assert "DeleteRole" not in sent.names()
    assert roles(iam) == ["ulvena-test-ec2-role"]


# ---------------------------------------------------------------- from the command line

@pytest.fixture
def lab(aws, tmp_path, address_echo):
    return Lab(tmp_path, address_echo)


def test_revert_after_a_widening_removes_all_three(lab):
    lab.vpc(1)
    for bucket in ("run-a", "run-b"):
        lab.s3.create_bucket(Bucket=bucket)
        ok(lab.run("--ec2_role", "default", "--s3_bucket", bucket))
    assert len(lab.iam.list_policy_versions(PolicyArn=POLICY_ARN)["Versions"]) == 2

    out = ok(lab.run("--revert", "--ec2_role", "default"))

    # IAM refuses to delete a policy that has versions besides the default
    # one (the emulator as well), so the old version goes first
    assert out.index(f"  Delete version v1 of policy {POLICY_ARN}") < out.index(f"  Delete policy {POLICY_ARN}")
    assert lab.iam.list_roles()["Roles"] == []
    assert lab.iam.list_policies(Scope="Local")["Policies"] == []
    assert lab.iam.list_instance_profiles()["InstanceProfiles"] == []


def test_denied_bucket_fails_the_run_and_keeps_the_policy(lab):
    lab.vpc(1)
    lab.bucket()
    document = {"Version": "2012-10-17", "Statement": [ALLOW_ALL_S3, deny("s3:PutObject", f"arn:aws:s3:::{BUCKET}/*")]}
    lab.iam.create_policy(PolicyName="ulvena-test-ec2-policy", PolicyDocument=json.dumps(document))

    # the role is new, so the policy's ARN is built from the account
    out = ok(lab.run("--ec2_role", "default", "--s3_bucket", BUCKET, "--account", "123456789012"), 40)

    assert DENIED.format(BUCKET) in out
    assert versions(lab.iam) == {"v1": (True, document)}
