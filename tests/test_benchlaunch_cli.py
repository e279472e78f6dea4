"""benchlaunch from the command line: deploy, revert, dry run and the key-pair
check, run as a user runs it (the installed console script, as a subprocess)
against the AWS emulator, with its exit status checked.

The console output of a run is its standard error stream (message-only lines);
its log file is <backup folder>/log/ulvena_testlibs.log.
"""
import copy
import json
import signal
import stat

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

from lab.testvpc import BUCKET, Lab, ok, recorded_pauses, recording_pauses, refusing, second_subnet, single


@pytest.fixture
def lab(aws, tmp_path, address_echo):
    return Lab(tmp_path, address_echo)


def instance_ids(vpc):
    return {subnet: instance["InstanceId"] for subnet, instance in single(vpc.instances()).items()}


def interfaces_by_subnet(instance):
    return {ni["SubnetId"]: ni for ni in instance["NetworkInterfaces"]}


def expected_output(records, instances):
    """The records as the output test config holds them after a deploy."""
    out = copy.deepcopy(records)
    for record in out:
        instance = instances.get(record["gw_subnet_id"])
        if instance and record["private_subnet_id"]:
            record["ec2_ip"] = instance["PublicIpAddress"]
            record["ec2_2nd_private_ip"] = \
                interfaces_by_subnet(instance)[record["private_subnet_id"]]["PrivateIpAddress"]
    return out


# ---------------------------------------------------------------- deploy

def test_deploy_one_instance_per_record_and_output_config(lab):
    vpc = lab.vpc(3, kind="nat", without_private={1})

    run = lab.run("--output_test_config", "out.json")

    # the record without a private subnet is an ERROR line, so the run fails
    out = ok(run, 40)
    skipped = vpc.records[1]
    assert f"  **Error** Skip {skipped['nat_gw_id']} -- private_subnet_id not defined" in out
    instances = single(vpc.instances())
    deployed = [vpc.records[0], vpc.records[2]]
    assert set(instances) == {r["gw_subnet_id"] for r in deployed}
    for record in deployed:
        instance = instances[record["gw_subnet_id"]]
        assert instance["PublicIpAddress"]
        assert set(interfaces_by_subnet(instance)) == {record["gw_subnet_id"], record["private_subnet_id"]}
        assert instance["KeyName"] == vpc.key_pair_name
        assert instance["InstanceType"] == "t3.micro"
        assert {t["Key"]: t["Value"] for t in instance["Tags"]} == {"Name": "ulvena-test-ec2"}
        assert "IamInstanceProfile" not in instance
        assert f"- Create ulvena-test-ec2 in private {record['private_subnet_id']}" in out
        assert f"- Created ulvena-test-ec2 in {record['private_subnet_id']}" in out
        assert f"  public ip: {instance['PublicIpAddress']}" in out
    # byte for byte: the writer's layout, the added keys at the end of each
    # deployed record, the skipped record unchanged
    assert (lab.path / "out.json").read_text() == json.dumps(expected_output(vpc.records, instances), indent=2) + "\n"
    assert set(vpc.security_groups()) == {"ulvena-test-ec2-sg", "ulvena-test-ec2-private-interface-sg"}
    key_file = lab.path / "backup" / f"{vpc.key_pair_name}.pem"
    assert stat.S_IMODE(key_file.stat().st_mode) == 0o600
    log = (lab.path / "backup/log/ulvena_testlibs.log").read_text()
    assert f"Skip {skipped['nat_gw_id']}" in log


def test_output_config_keeps_the_writers_layout(lab):
    """Spoke records, a name outside ASCII: the output is what the JSON writer
    gives with an indent of 2, and a trailing newline."""
    vpc = lab.vpc(2)
    vpc.records[0]["gw_name"] = "spoke-\u00e9t\u00e9"
    vpc.write_config(lab.path / "config.json")

    ok(lab.run("--output_test_config", "out.json"))

    text = (lab.path / "out.json").read_text()
    assert "spoke-\\u00e9t\\u00e9" in text
    instances = single(vpc.instances())
    assert text == json.dumps(expected_output(vpc.records, instances), indent=2) + "\n"
    assert list(json.loads(text)[0])[-2:] == ["ec2_ip", "ec2_2nd_private_ip"]


def test_an_output_config_in_a_missing_folder_is_an_error_that_names_it(lab):
    vpc = lab.vpc(1)

    out = ok(lab.run("--output_test_config", "nodir/out.json"), 1)

    # the instances are up; the error names the file asked for and what is
    # missing, never a file the user does not know of
    assert len(single(vpc.instances())) == 1
    line = "  **Error** cannot write test config nodir/out.json: no folder nodir"
    assert line in out
    assert out[-1] == "FileNotFoundError: [Errno 2] No such file or directory: 'nodir/out.json'"
    assert ".tmp" not in "\n".join(out)
    assert line in (lab.path / "backup/log/ulvena_testlibs.log").read_text()
    assert not (lab.path / "nodir").exists()


def test_second_deploy_reuses_the_instances(lab):
    vpc = lab.vpc(2)
    ok(lab.run())
    first = single(vpc.instances())

    out = ok(lab.run("--output_test_config", "out.json"))

    assert instance_ids(vpc) == {subnet: i["InstanceId"] for subnet, i in first.items()}
    for instance in single(vpc.instances()).values():
        assert len(instance["NetworkInterfaces"]) == 2
    assert not any(line.startswith("- Create network interface") for line in out)
    assert json.loads((lab.path / "out.json").read_text()) == expected_output(vpc.records, first)


# ---------------------------------------------------------------- revert

def test_revert_removes_the_deployment_and_a_deploy_follows(lab):
    vpc = lab.vpc(2)
    ok(lab.run("--ec2_role", "default"))
    first = single(vpc.instances())
    assert lab.iam.get_instance_profile(InstanceProfileName="ulvena-test-ec2-instance-profile")

    out = ok(lab.run("--revert", "--ec2_role", "default"))

    assert vpc.instances() == {}
    assert vpc.security_groups() == {}
    assert vpc.key_pair_name not in vpc.key_pairs()
    # the emulator keeps a terminated instance's primary interface (EC2
    # deletes it with the instance); the second interfaces must be gone
    private = {r["private_subnet_id"] for r in vpc.records}
    assert [i for i in vpc.tagged_interfaces() if i["SubnetId"] in private or i["Status"] == "available"] == []
    assert lab.iam.list_instance_profiles()["InstanceProfiles"] == []
    assert lab.iam.list_roles()["Roles"] == []
    assert lab.iam.list_policies(Scope="Local")["Policies"] == []
    for subnet, instance in first.items():
        assert f"- Delete ulvena-test-ec2 in {subnet}" in out
        assert f"  terminate {instance['InstanceId']} in {subnet}" in out
    assert out.index("- Delete SG ulvena-test-ec2-sg") < out.index("- Delete SG ulvena-test-ec2-private-interface-sg")

    # deploy after revert: new instances, not the terminated ones
    ok(lab.run("--output_test_config", "out.json"))
    second = single(vpc.instances())
    assert set(second) == set(first)
    assert not {i["InstanceId"] for i in second.values()} & {i["InstanceId"] for i in first.values()}
    assert json.loads((lab.path / "out.json").read_text()) == expected_output(vpc.records, second)


def test_revert_keeps_the_iam_role_unless_default(lab):
    vpc = lab.vpc(1)
    ok(lab.run("--ec2_role", "default"))

    ok(lab.run("--revert", "--ec2_role", "Default"))

    assert vpc.instances() == {}
    assert [p["InstanceProfileName"] for p in lab.iam.list_instance_profiles()["InstanceProfiles"]] == \
        ["ulvena-test-ec2-instance-profile"]


# A revert stopped by a refused request fails the run; the next revert
# removes what it left, or the next deploy completes it and a revert after it
# removes everything.
# (The next revert's 40: the profile it looks for first is gone already.)
@pytest.mark.parametrize("service, operation, code, status, next_status", [
    # the role stays in its profile: role and policy are kept together
    ("iam", "RemoveRoleFromInstanceProfile", "Throttling", 40, 0),
    # the policy is gone by then: the role is found by its name
    ("iam", "DeleteRole", "AccessDenied", 1, 40),
    # the groups stay where the next revert finds them
    ("ec2", "DeleteSecurityGroup", "AccessDenied", 40, 40),
])
@pytest.mark.parametrize("then", ["revert", "deploy"])
def test_a_refused_revert_fails_and_the_next_revert_removes_the_rest(lab, service, operation, code, status,
                                                                    next_status, then):
    vpc = lab.vpc(1)
    ok(lab.run("--ec2_role", "default"))

    refused = ok(lab.run("--revert", "--ec2_role", "default", code=refusing(service, operation, code)), status)
    if operation == "DeleteSecurityGroup":
        groups = vpc.security_groups()
        assert len(groups) == 2
        for name, group in groups.items():
            assert any(line.startswith(f"  **Error** SG {name} {group['GroupId']} in {vpc.vpc_id} not deleted: ")
                       for line in refused)
    if operation == "RemoveRoleFromInstanceProfile":
        assert refused[-1].startswith("  **Error** ulvena-test-ec2-role is held by instance profile "
                                      "ulvena-test-ec2-instance-profile - role and policy ")
    assert lab.iam.list_roles()["Roles"] != [] or operation == "DeleteSecurityGroup"

    if then == "deploy":
        # a deploy after it is whole: the role has its policy, the profile the
        # role, the SSH group its rule
        out = ok(lab.run("--ec2_role", "default"))
        assert not [line for line in out if "**Error**" in line]
        [policy] = lab.iam.list_attached_role_policies(RoleName="ulvena-test-ec2-role")["AttachedPolicies"]
        assert policy["PolicyName"] == "ulvena-test-ec2-policy"
        [profile] = lab.iam.list_instance_profiles_for_role(RoleName="ulvena-test-ec2-role")["InstanceProfiles"]
        assert profile["InstanceProfileName"] == "ulvena-test-ec2-instance-profile"
        group = vpc.security_groups()["ulvena-test-ec2-sg"]
        assert [(r["FromPort"], r["ToPort"]) for r in group["IpPermissions"]] == [(22, 22)]
        next_status = 0
    ok(lab.run("--revert", "--ec2_role", "default"), next_status)
    assert (vpc.instances(), vpc.security_groups()) == ({}, {})
    assert lab.iam.list_roles()["Roles"] == []
    assert lab.iam.list_policies(Scope="Local")["Policies"] == []
    assert lab.iam.list_instance_profiles()["InstanceProfiles"] == []


SG, PRIVATE_SG = "ulvena-test-ec2-sg", "ulvena-test-ec2-private-interface-sg"
IN_USE_PAUSES = [5, 10, 20] + [30] * 8 + [25]       # 5 minutes in all


def in_use(name):
    return f"  SG {name} {{{name}}} still in use - retry for up to 300 sec"


def not_deleted(name, code):
    return f"  **Error** SG {name} {{{name}}} in {{vpc}} not deleted: An error occurred ({code})"


# A revert that could not look for a group or the interfaces fails and keeps
# them; a group that EC2 holds in use (for a while after its instances are
# terminated) is waited for, and only then is an error.  The next revert
# removes what was kept.  (kept: what the revert leaves; lines: its waiting
# and error lines, each given by its start.)
@pytest.mark.parametrize("operation, code, times, signum, status, pauses, kept, lines", [
    ("DescribeSecurityGroups", "Throttling", 1, None, 40, [], {SG},
     ["  **Error** cannot look up SG ulvena-test-ec2-sg in {vpc} - not deleted: An error occurred (Throttling)"]),
    ("DescribeNetworkInterfaces", "AccessDenied", None, None, 40, [], {"interface"},
     ["  **Error** cannot list the ulvena-test-ec2-network-interface interfaces of {vpc} - not deleted: "
      "An error occurred (AccessDenied)"]),
    ("DeleteSecurityGroup", "DependencyViolation", 2, None, 0, [5, 10], set(), [in_use(SG)]),
    ("DeleteSecurityGroup", "DependencyViolation", None, None, 40, IN_USE_PAUSES * 2, {SG, PRIVATE_SG},
     [in_use(SG), not_deleted(SG, "DependencyViolation"),
      in_use(PRIVATE_SG), not_deleted(PRIVATE_SG, "DependencyViolation")]),
    ("DeleteSecurityGroup", "UnauthorizedOperation", None, None, 40, [], {SG, PRIVATE_SG},
     [not_deleted(SG, "UnauthorizedOperation"), not_deleted(PRIVATE_SG, "UnauthorizedOperation")]),
    # stopped at its next step, without waiting out the rest
    ("DeleteSecurityGroup", "DependencyViolation", None, signal.SIGINT, 128 + signal.SIGINT, [5],
     {SG, PRIVATE_SG, "interface"}, [in_use(SG), "  **Error** Run interrupted by SIGINT"]),
], ids=["group-lookup-refused", "interface-listing-refused", "in-use-then-deleted", "in-use-for-ever",
        "deletion-refused", "signal-while-waiting"])
def test_a_revert_that_could_not_look_or_delete_fails_and_the_next_removes_the_rest(
        lab, operation, code, times, signum, status, pauses, kept, lines):
    vpc = lab.vpc(1)
    ok(lab.run())
    ids = {name: group["GroupId"] for name, group in vpc.security_groups().items()}
    # an interface a stopped run left unattached, in the VPC's default group
    lab.ec2.create_network_interface(SubnetId=vpc.records[0]["private_subnet_id"], TagSpecifications=[
        {"ResourceType": "network-interface",
         "Tags": [{"Key": "Name", "Value": "ulvena-test-ec2-network-interface"}]}])

    def left():
        interfaces = [i for i in vpc.tagged_interfaces() if i["Status"] == "available"]
        return set(vpc.security_groups()) | ({"interface"} if interfaces else set())

    recorded = lab.path / "pauses"

    out = ok(lab.run("--revert", code=recording_pauses(recorded, signum) + refusing("ec2", operation, code, times)),
             status)

    noted = [line for line in out if "**Error**" in line or "still in use" in line]
    expected = [line.format(vpc=vpc.vpc_id, **ids) for line in lines]
    assert len(noted) == len(expected) and all(n.startswith(e) for n, e in zip(noted, expected)), noted
    assert "  not found" not in out
    assert recorded_pauses(recorded) == pauses
    assert vpc.instances() == {}
    assert left() == kept
    if status == 0:
        return

    out = ok(lab.run("--revert"))
    assert left() == set()
    assert out.count("  not found") == 2 - len(kept & {SG, PRIVATE_SG})


POLICY_ARN = "arn:aws:iam::123456789012:policy/ulvena-test-ec2-policy"


def refusal(operation):
    return f"An error occurred (AccessDenied) when calling the {operation} operation: not allowed"


def gw_interface(vpc, instance):
    [interface] = [i for i in instance["NetworkInterfaces"] if i["SubnetId"] == vpc.records[0]["gw_subnet_id"]]
    return interface["NetworkInterfaceId"]


# A deploy whose principal may not make a read that completes what it finds
# (or is throttled on it) takes the resource as it is, says so, and goes on.
@pytest.mark.parametrize("operation, options, what, after", [
    ("ListAttachedRolePolicies", ("--ec2_role", "default"), "existing role ulvena-test-ec2-role", " - used as found"),
    ("GetInstanceProfile", ("--ec2_role", "default"), "existing instance profile ulvena-test-ec2-instance-profile",
     " - used as found"),
    # the address goes without the tag that names its VPC
    ("DescribeNetworkInterfaces", ("--eip",), "network interface {}",
     " - EIP allocated without tag ulvena-test-ec2-vpc"),
])
def test_a_refused_completion_read_in_a_deploy_is_an_alert(lab, operation, options, what, after):
    vpc = lab.vpc(1)
    if options[0] == "--ec2_role":
        # the role and profile in place: a dry run makes them
        ok(lab.run("--dry_run", *options))
    service = "ec2" if operation == "DescribeNetworkInterfaces" else "iam"

    out = ok(lab.run(*options, code=refusing(service, operation)))

    [instance] = single(vpc.instances()).values()
    assert [line for line in out if "**Alert** cannot read" in line] == [
        f"  **Alert** cannot read {what.format(gw_interface(vpc, instance))} ({operation}): {refusal(operation)}"
        f"{after}"]
    assert "Traceback" not in "\n".join(out)
    if options[0] == "--ec2_role":
        assert instance["IamInstanceProfile"]["Arn"].endswith("/ulvena-test-ec2-instance-profile")
    else:
        [address] = lab.ec2.describe_addresses()["Addresses"]
        assert address["PublicIp"] == instance["PublicIpAddress"]
        assert [t["Key"] for t in address["Tags"]] == ["Name"]


def policy_of_the_name_elsewhere(iam):
    # several of the package's name listed: the one on the role is looked up
    other = iam.create_policy(PolicyName="ulvena-test-ec2-policy", Path="/other/",
                              PolicyDocument=json.dumps({"Version": "2012-10-17", "Statement": [
                                  {"Effect": "Allow", "Action": "s3:ListBucket", "Resource": "arn:aws:s3:::x"}]}))[
        "Policy"]["Arn"]
    iam.create_user(UserName="someone")
    iam.attach_user_policy(UserName="someone", PolicyArn=other)
    return [other]


def policy_detached(iam):
    # a revert stopped after the detach: the policy is found by its name
    iam.detach_role_policy(RoleName="ulvena-test-ec2-role", PolicyArn=POLICY_ARN)
    return []


def iam_state(iam):
    policies = iam.list_policies(Scope="Local")["Policies"]
    attached = iam.list_attached_role_policies(RoleName="ulvena-test-ec2-role")["AttachedPolicies"]
    return [r["RoleName"] for r in iam.list_roles()["Roles"]], sorted(p["Arn"] for p in policies), attached


# A revert whose principal may not make a read it needs before it detaches or
# deletes (or is throttled on it) fails with an ERROR that names the read, and
# leaves the role and its policy as they are: the next revert removes them.
# (The next revert's 40: the profile it looks for first is gone already.)
@pytest.mark.parametrize("operation, when, what, leave", [
    ("ListAttachedRolePolicies", None, "role ulvena-test-ec2-role", None),
    ("ListInstanceProfilesForRole", None, "role ulvena-test-ec2-role", None),
    ("ListRolePolicies", None, "role ulvena-test-ec2-role", None),
    ("GetPolicy", None, f"policy {POLICY_ARN}", policy_of_the_name_elsewhere),
    # the account's whole listing, not the listing of attached policies
    ("ListPolicies", "'OnlyAttached' not in params", "the policies named ulvena-test-ec2-policy", policy_detached),
])
def test_a_refused_read_before_a_revert_detaches_keeps_role_and_policy(lab, operation, when, what, leave):
    vpc = lab.vpc(1)
    ok(lab.run("--ec2_role", "default"))
    stays = leave(lab.iam) if leave else []
    before = iam_state(lab.iam)

    out = ok(lab.run("--revert", "--ec2_role", "default", code=refusing("iam", operation, when=when)), 40)

    assert f"  **Error** cannot read {what} ({operation}): {refusal(operation)} - nothing more detached or " \
        "deleted" in out
    assert "Traceback" not in "\n".join(out)
    assert iam_state(lab.iam) == before
    assert vpc.instances() == {}
    ok(lab.run("--revert", "--ec2_role", "default"), 40)
    assert lab.iam.list_roles()["Roles"] == [] and lab.iam.list_instance_profiles()["InstanceProfiles"] == []
    assert [p["Arn"] for p in lab.iam.list_policies(Scope="Local")["Policies"]] == stays


# A deploy killed right after CreateRole left the policy attached to nothing
# and a role without it, and a second signal in a revert an empty profile: the
# next deploy completes both, and its instances get their access.
def test_a_deploy_completes_the_role_and_profile_a_stopped_run_left(lab):
    vpc = lab.vpc(1)
    document = {"Version": "2012-10-17", "Statement": [{"Effect": "Deny", "Action": ["s3:*"], "Resource": ["*"]}]}
    arn = lab.iam.create_policy(PolicyName="ulvena-test-ec2-policy", PolicyDocument=json.dumps(document))["Policy"]["Arn"]
    lab.iam.create_role(RoleName="ulvena-test-ec2-role", AssumeRolePolicyDocument="{}")
    lab.iam.create_instance_profile(InstanceProfileName="ulvena-test-ec2-instance-profile")

    out = ok(lab.run("--ec2_role", "default", "--account", "123456789012"))

    assert f"  **Alert** policy {arn} attached to existing role ulvena-test-ec2-role" in out
    assert "  **Alert** ulvena-test-ec2-role added to existing instance profile ulvena-test-ec2-instance-profile" in out
    [instance] = single(vpc.instances()).values()
    assert instance["IamInstanceProfile"]["Arn"].endswith("/ulvena-test-ec2-instance-profile")
    [policy] = lab.iam.list_attached_role_policies(RoleName="ulvena-test-ec2-role")["AttachedPolicies"]
    assert policy["PolicyArn"] == arn

    ok(lab.run("--revert", "--ec2_role", "default"))
    assert lab.iam.list_roles()["Roles"] == [] and lab.iam.list_policies(Scope="Local")["Policies"] == []
    assert lab.iam.list_instance_profiles()["InstanceProfiles"] == []


# A group found is taken as it is: a user's group may admit SSH through a
# bastion, a prefix list or not at all, and the machine need not reach the
# address-echo service (here it cannot: any request to it fails the run).
def test_an_existing_ssh_group_is_reused_as_it_is(aws, tmp_path):
    lab = Lab(tmp_path, None)
    vpc = lab.vpc(1)
    group_id = lab.ec2.create_security_group(GroupName="ulvena-test-ec2-sg", Description="made elsewhere",
                                             VpcId=vpc.vpc_id)["GroupId"]

    out = ok(lab.run())

    assert f"- Reuse existing SG ulvena-test-ec2-sg {group_id} in {vpc.vpc_id}" in out
    assert vpc.security_groups()["ulvena-test-ec2-sg"]["IpPermissions"] == []
    [instance] = single(vpc.instances()).values()
    assert group_id in [g["GroupId"] for ni in instance["NetworkInterfaces"] for g in ni["Groups"]]


# A group this run made whose SSH rule fails is deleted again, so that no
# later deploy reuses it without its rule; the next deploy makes it whole.
def test_a_new_ssh_group_whose_rule_is_refused_is_deleted_again(lab):
    vpc = lab.vpc(1)

    out = ok(lab.run(code=refusing("ec2", "AuthorizeSecurityGroupIngress", "RequestLimitExceeded")), 1)

    assert "Traceback" in "\n".join(out)
    [created] = [line for line in out if line.startswith("  sg-")]
    assert f"  deleted SG ulvena-test-ec2-sg {created.strip()} again" in out
    assert "ulvena-test-ec2-sg" not in vpc.security_groups()
    ok(lab.run())
    group = vpc.security_groups()["ulvena-test-ec2-sg"]
    assert [(r["FromPort"], r["ToPort"]) for r in group["IpPermissions"]] == [(22, 22)]


@pytest.mark.parametrize("bucket, role", [("ulvena-*", ("--ec2_role", "default")), ("ulvena-?", ())])
def test_a_wildcard_bucket_is_refused_before_anything_is_made(lab, bucket, role):
    vpc = lab.vpc(1)

    out = ok(lab.run(*role, "--s3_bucket", bucket), 1)

    assert [line for line in out if "**Error**" in line] == [
        f"**Error** bucket name {bucket} holds a wildcard (* or ?)"]
    assert "Traceback" not in "\n".join(out)
    assert (vpc.instances(), vpc.security_groups(), vpc.key_pairs()) == ({}, {}, {})
    assert lab.iam.list_roles()["Roles"] == [] and lab.iam.list_policies(Scope="Local")["Policies"] == []


# ---------------------------------------------------------------- records sharing a gateway subnet

# The gateways of a horizontally scaled spoke may share a subnet; berthseek
# writes a record for each, with its own private subnet.  A record's instance
# is the one in its gateway subnet whose second interface is in its private
# subnet.

def by_private_subnet(vpc):
    """{subnet of the second interface: [instance, ...]} of the test instances."""
    found = {}
    for instances in vpc.instances().values():
        for instance in instances:
            found.setdefault(second_subnet(instance), []).append(instance)
    return found


def instance_trouble(lines):
    """Lines of a launch, an error, or a subnet look-up that found no single instance."""
    return [line for line in lines if line.startswith("  Instance ulvena-test-ec2 ") or "**Error**" in line
            or "ec2 with tag Name:ulvena-test-ec2 found in" in line]


def ids_of(found):
    return {subnet: [i["InstanceId"] for i in instances] for subnet, instances in found.items()}


@pytest.mark.parametrize("extra", [[], ["--ec2_role", "default", "--eip"]], ids=["plain", "role-and-eip"])
def test_records_sharing_a_gateway_subnet_keep_one_instance_each(lab, extra):
    vpc = lab.vpc(2, shared_gw_subnet=True)
    gw = vpc.records[0]["gw_subnet_id"]
    ok(lab.run(*extra))
    first = by_private_subnet(vpc)
    assert sorted(first) == sorted(r["private_subnet_id"] for r in vpc.records)
    assert all(len(instances) == 1 for instances in first.values())

    out = ok(lab.run(*extra, "--output_test_config", "out.json"))

    assert ids_of(by_private_subnet(vpc)) == ids_of(first)
    assert instance_trouble(out) == []
    written = json.loads((lab.path / "out.json").read_text())
    for record, out_record in zip(vpc.records, written):
        [instance] = first[record["private_subnet_id"]]
        assert out_record == {**record, "ec2_ip": instance["PublicIpAddress"], "ec2_2nd_private_ip":
                              interfaces_by_subnet(instance)[record["private_subnet_id"]]["PrivateIpAddress"]}

    out = ok(lab.run("--revert", *extra))

    assert (vpc.instances(), vpc.security_groups()) == ({}, {})
    assert vpc.key_pair_name not in vpc.key_pairs()
    assert lab.ec2.describe_addresses()["Addresses"] == []
    # each record's thread removed its own instance, the detach waits saw it alone
    assert instance_trouble(out) == []
    for [instance] in first.values():
        assert f"  terminate {instance['InstanceId']} in {gw}" in out


def test_a_bare_instance_in_a_shared_subnet_is_completed_by_one_record(lab):
    vpc = lab.vpc(2, shared_gw_subnet=True)
    gw = vpc.records[0]["gw_subnet_id"]
    bare = vpc.launch(gw)       # a launch stopped before its second interface

    ok(lab.run("--output_test_config", "out.json"))

    found = ids_of(by_private_subnet(vpc))
    first, second = (r["private_subnet_id"] for r in vpc.records)
    assert found[first] == [bare]
    assert len(found[second]) == 1 and found[second] != [bare]
    assert set(found) == {first, second}
    assert all("ec2_2nd_private_ip" in r for r in json.loads((lab.path / "out.json").read_text()))


# Two instances with their second interface in one record's private subnet:
# no run can tell which is the record's.  A deploy adds none, a revert keeps
# both, and both runs fail.
def test_instances_a_record_cannot_tell_apart_fail_the_run_and_stay(lab):
    vpc = lab.vpc(2, shared_gw_subnet=True)
    gw = vpc.records[0]["gw_subnet_id"]
    first, second = (r["private_subnet_id"] for r in vpc.records)
    ok(lab.run())
    [deployed] = ids_of(by_private_subnet(vpc))[first]
    twins = [deployed, vpc.launch(gw, second=first)]
    ambiguous = f"  **Error** More than one ec2 with tag Name:ulvena-test-ec2 found in {gw} for {first}: " + \
        ", ".join(twins)

    out = ok(lab.run(), 40)

    assert [line for line in out if "**" in line] == [ambiguous]
    assert ids_of(by_private_subnet(vpc))[first] == twins and len(vpc.instances()[gw]) == 3

    out = ok(lab.run("--revert"), 40)

    assert [line for line in out if "**" in line] == [
        ambiguous, f"  **Alert** More than one ec2 with tag Name:ulvena-test-ec2 found in {vpc.vpc_id}",
        f"  **Error** test ec2 left: {twins[0]} in {gw}, {twins[1]} in {gw} - SGs, network interfaces and key pair "
        "kept"]
    assert ids_of(by_private_subnet(vpc)) == {first: twins}
    assert set(vpc.security_groups()) == {"ulvena-test-ec2-sg", "ulvena-test-ec2-private-interface-sg"}
    assert vpc.key_pair_name in vpc.key_pairs()


# ---------------------------------------------------------------- dry run

def test_dry_run_changes_no_ec2_state(lab):
    vpc = lab.vpc(2)

    out = ok(lab.run("--dry_run", "--ec2_role", "default", "--output_test_config", "out.json"))

    assert vpc.instances() == {}
    assert vpc.security_groups() == {}
    assert vpc.key_pairs() == {}
    # the IAM steps of the role "default" run in a dry run as well
    assert lab.iam.get_instance_profile(InstanceProfileName="ulvena-test-ec2-instance-profile")
    for record in vpc.records:
        assert f"- Create ulvena-test-ec2 in private {record['private_subnet_id']}" in out
    assert json.loads((lab.path / "out.json").read_text()) == vpc.records


def test_dry_run_over_a_deployment_reads_its_addresses(lab):
    vpc = lab.vpc(2)
    ok(lab.run())
    before = single(vpc.instances())

    out = ok(lab.run("--dry_run", "--output_test_config", "out.json"))

    assert single(vpc.instances()).keys() == before.keys()
    assert {i["InstanceId"] for i in single(vpc.instances()).values()} == {i["InstanceId"] for i in before.values()}
    for instance in before.values():
        assert f"  public ip: {instance['PublicIpAddress']}" in out
    assert json.loads((lab.path / "out.json").read_text()) == expected_output(vpc.records, before)
    assert not any(line.startswith("- Attach network interface") for line in out)


def test_dry_run_revert_keeps_the_deployment(lab):
    vpc = lab.vpc(2)
    ok(lab.run("--eip"))
    before = single(vpc.instances())
    # and an address a killed run left associated with nothing
    lab.ec2.allocate_address(Domain="vpc", TagSpecifications=[{"ResourceType": "elastic-ip", "Tags": [
        {"Key": "Name", "Value": "ulvena-test-ec2-eip"}, {"Key": "ulvena-test-ec2-vpc", "Value": vpc.vpc_id}]}])
    addresses = lab.ec2.describe_addresses()["Addresses"]

    out = ok(lab.run("--revert", "--dry_run", "--eip"))

    assert single(vpc.instances()).keys() == before.keys()
    assert set(vpc.security_groups()) == {"ulvena-test-ec2-sg", "ulvena-test-ec2-private-interface-sg"}
    assert vpc.key_pair_name in vpc.key_pairs()
    assert lab.ec2.describe_addresses()["Addresses"] == addresses
    for subnet, instance in before.items():
        assert f"  terminate {instance['InstanceId']} in {subnet}" in out
        assert any(line.startswith(f"- Delete EIP {instance['PublicIpAddress']} ") for line in out)
    assert "- Delete SG ulvena-test-ec2-sg" in out


# ---------------------------------------------------------------- key pair kept in S3

def other_key_pem():
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                             serialization.NoEncryption())


def key_object(vpc):
    return f"backup/{vpc.key_pair_name}.pem"


def test_key_file_and_log_go_to_s3_and_a_matching_key_keeps_the_deployment(lab):
    lab.bucket()
    vpc = lab.vpc(2)

    out = ok(lab.run("--s3_bucket", BUCKET))

    assert f"- Check existence of keypair {vpc.key_pair_name}" in out
    assert lab.stored(key_object(vpc)) == (lab.path / key_object(vpc)).read_bytes()
    # the log names where it goes before it is uploaded, so the stored copy
    # is the whole log, that line last
    stored_log = lab.stored("backup/log/ulvena_testlibs.log").decode()
    assert stored_log == (lab.path / "backup/log/ulvena_testlibs.log").read_text()
    upload_lines = ["- Upload ./backup/log/ulvena_testlibs.log to S3",
                    "  ./backup/log/ulvena_testlibs.log to ulvena-backups/backup/log/ulvena_testlibs.log"]
    assert [line.split(" ", 2)[2] for line in stored_log.splitlines()[-2:]] == upload_lines
    assert out[-2:] == upload_lines
    first = instance_ids(vpc)

    out = ok(lab.run("--s3_bucket", BUCKET))

    assert "  Fingerprint matches" in out
    assert instance_ids(vpc) == first


@pytest.mark.parametrize("s3_key", ["other key", "no key"])
def test_key_mismatch_tears_down_and_redeploys(lab, s3_key):
    lab.bucket()
    vpc = lab.vpc(2)
    ok(lab.run("--s3_bucket", BUCKET))
    first = single(vpc.instances())
    old_print = vpc.key_pairs()[vpc.key_pair_name]["KeyFingerprint"]
    if s3_key == "other key":
        lab.s3.put_object(Bucket=BUCKET, Key=key_object(vpc), Body=other_key_pem())
    else:
        lab.s3.delete_object(Bucket=BUCKET, Key=key_object(vpc))

    out = ok(lab.run("--s3_bucket", BUCKET, "--output_test_config", "out.json"))

    assert "  Fingerprint match failure - EC2 reploy needed" in out
    assert out.index("  Fingerprint match failure - EC2 reploy needed") < out.index(f"- Delete key pair {vpc.key_pair_name}")
    second = single(vpc.instances())
    assert not {i["InstanceId"] for i in second.values()} & {i["InstanceId"] for i in first.values()}
    new_print = vpc.key_pairs()[vpc.key_pair_name]["KeyFingerprint"]
    assert new_print != old_print
    # the bucket now holds the new pair's key, so the next run matches
    assert lab.stored(key_object(vpc)) == (lab.path / key_object(vpc)).read_bytes()
    assert "  Fingerprint matches" in ok(lab.run("--s3_bucket", BUCKET))


def test_unreadable_key_in_s3_keeps_a_healthy_deployment(lab):
    lab.bucket()
    vpc = lab.vpc(2)
    ok(lab.run("--s3_bucket", BUCKET))
    first = instance_ids(vpc)
    lab.s3.put_object(Bucket=BUCKET, Key=key_object(vpc), Body=b"not a key")

    out = ok(lab.run("--s3_bucket", BUCKET), 40)

    assert f"  **Error** cannot read {key_object(vpc)} from S3 - deployment kept" in out
    assert "  Fingerprint match failure - EC2 reploy needed" not in out
    assert instance_ids(vpc) == first


def test_key_check_without_key_pair_goes_straight_to_deploy(lab):
    lab.bucket()
    vpc = lab.vpc(1)

    out = ok(lab.run("--s3_bucket", BUCKET))

    assert f"  Key {vpc.key_pair_name} not found in AWS KMS" in out
    assert not any("Fingerprint" in line for line in out)
    assert len(vpc.instances()) == 1


def test_key_pair_without_its_key_file_is_an_error(lab):
    """A deploy from another backup folder than the one that made the pair:
    the instances would get a key nobody holds."""
    vpc = lab.vpc(1)
    ok(lab.run())
    first = instance_ids(vpc)

    out = ok(lab.run("--backup_folder", "elsewhere"), 40)

    assert f"  **Error** no key file elsewhere/{vpc.key_pair_name}.pem for key pair {vpc.key_pair_name} - " \
        "benchlaunch --revert, then a new deploy, makes a fresh key pair" in out
    # the run goes on as before
    assert instance_ids(vpc) == first
    assert not (lab.path / "elsewhere" / f"{vpc.key_pair_name}.pem").exists()


def test_revert_uploads_no_log(lab):
    lab.bucket()
    lab.vpc(1)
    ok(lab.run("--s3_bucket", BUCKET))
    lab.s3.delete_object(Bucket=BUCKET, Key="backup/log/ulvena_testlibs.log")

    out = ok(lab.run("--revert", "--s3_bucket", BUCKET))

    assert "backup/log/ulvena_testlibs.log" not in lab.keys()
    assert not any(line.startswith("- Upload") for line in out)


def test_dry_run_uploads_nothing(lab):
    lab.bucket()
    lab.vpc(1)

    out = ok(lab.run("--dry_run", "--s3_bucket", BUCKET))

    assert "- Upload ./backup/log/ulvena_testlibs.log to S3" in out
    assert lab.keys() == []


@pytest.mark.parametrize("records", [[], [{"private_subnet_id": "subnet-1"}]], ids=["empty", "no-gw-subnet"])
def test_key_check_needs_a_first_record(lab, records):
    lab.bucket()
    (lab.path / "config.json").write_text(json.dumps(records))

    out = ok(lab.run("--s3_bucket", BUCKET), 1)

    assert out[-1] == "  **Error** no record with gw_subnet_id in test config config.json"
    assert all(g["GroupName"] == "default" for g in lab.ec2.describe_security_groups()["SecurityGroups"])


# A run killed between allocating an Elastic IP and associating it leaves an
# address associated with nothing; teardown finds addresses through their
# instances.  A revert with --eip releases those of its VPC, once no test
# instance is left; another VPC's stay (a deploy there may be about to
# associate one, or its revert to release one), and so do untagged ones.
def test_revert_releases_the_package_addresses_associated_with_nothing(lab):
    other_vpc = lab.vpc(1)
    vpc = lab.vpc(1)            # the one of config.json
    ok(lab.run("--eip"))
    [kept] = lab.ec2.describe_addresses()["Addresses"]
    assert {"Key": "ulvena-test-ec2-vpc", "Value": vpc.vpc_id} in kept["Tags"]

    def allocate(*tags):
        return lab.ec2.allocate_address(Domain="vpc", TagSpecifications=[{"ResourceType": "elastic-ip", "Tags": [
            {"Key": k, "Value": v} for k, v in (("Name", "ulvena-test-ec2-eip"),) + tags]}])
    left = allocate(("ulvena-test-ec2-vpc", vpc.vpc_id))
    stays = [allocate(("ulvena-test-ec2-vpc", other_vpc.vpc_id)), allocate()]

    out = ok(lab.run("--revert", "--eip"))

    released = f"- Release unassociated EIP {left['PublicIp']} {left['AllocationId']}"
    deleted = f"- Delete EIP {kept['PublicIp']} {kept['AllocationId']} for {kept['InstanceId']}"
    assert [line for line in out if line.startswith("- Release")] == [released]
    assert out.index(deleted) < out.index(released)
    assert sorted(a["AllocationId"] for a in lab.ec2.describe_addresses()["Addresses"]) == \
        sorted(a["AllocationId"] for a in stays)
    assert vpc.instances() == {}


# One address refused does not keep the others, and the run fails.
def test_a_refused_release_of_an_unassociated_address_fails_the_revert(lab):
    vpc = lab.vpc(1)
    ok(lab.run("--eip"))
    for _ in range(2):
        lab.ec2.allocate_address(Domain="vpc", TagSpecifications=[{"ResourceType": "elastic-ip", "Tags": [
            {"Key": "Name", "Value": "ulvena-test-ec2-eip"}, {"Key": "ulvena-test-ec2-vpc", "Value": vpc.vpc_id}]}])

    out = ok(lab.run("--revert", "--eip", code=refusing("ec2", "ReleaseAddress")), 40)

    # the instance's own address too: its record thread fails on it
    errors = [line for line in out if line.startswith("  **Error** cannot release EIP ")]
    assert len(errors) == 2 and len([line for line in out if line.startswith("- Release unassociated EIP")]) == 2
    assert len(lab.ec2.describe_addresses()["Addresses"]) == 3
