"""benchlaunch interrupted by SIGINT or SIGTERM while its record threads work,
run as a user runs it (the console script, as a subprocess) against the slow
AWS emulator (every request answered a little late, so that the threads are
caught in the middle), with the signal sent when a chosen console line shows
up.

An interrupted run must end within seconds with the shell's status for the
signal, never crash, stop its threads before they start new AWS work, say
what to do about what it left, and leave no output test config half written;
a revert run then removes what it left.

A signal that comes inside one resource (between the requests that make it
whole) is noted at that very request instead: the resource is completed, so
that the revert finds it, and an upload the signal stops is no upload.
"""
import json
import signal
import subprocess
import threading
import time

import pytest

from lab.testvpc import BUCKET, Lab

INTERRUPTED = ("  **Error** Run interrupted by {} - benchlaunch --revert with the deploy's options "
               "(--eip, --ec2_role, --s3_bucket ...) removes what was created so far")


@pytest.fixture
def lab(slow_aws, tmp_path, address_echo):
    return Lab(tmp_path, address_echo, server=slow_aws)


def interrupt(lab, trigger, signum, *extra):
    """Starts a run, sends it `signum` once a console line starts with
    `trigger`; returns (status, console lines, seconds from the signal to the
    end)."""
    proc = lab.start("--output_test_config", "out.json", *extra)
    lines, sent = [], []

    def read():
        for line in proc.stderr:
            lines.append(line.rstrip("\n"))
            if not sent and line.startswith(trigger):
                sent.append(time.monotonic())
                proc.send_signal(signum)
    reader = threading.Thread(target=read)
    reader.start()
    try:
        status = proc.wait(120)
    finally:
        if proc.poll() is None:
            proc.kill()
        reader.join()
    assert sent, f"no line began with {trigger!r}:\n" + "\n".join(lines)
    return status, lines, time.monotonic() - sent[0]


def assert_interrupted_cleanly(lab, status, lines, seconds, signum):
    name = signal.Signals(signum).name
    assert status == 128 + signum, "\n".join(lines)
    console = "\n".join(lines)
    assert "Fatal Python error" not in console and "Traceback" not in console
    # the threads have stopped when the run says so: nothing comes after it
    assert lines[-1] == INTERRUPTED.format(name)
    assert INTERRUPTED.format(name) in (lab.path / "backup/log/ulvena_testlibs.log").read_text()
    assert seconds < 10
    # no output test config, whole or in part, and no file half written
    assert not (lab.path / "out.json").exists()
    assert [p.name for p in lab.path.rglob("*") if p.name.endswith(".tmp")] == []


def assert_revert_removes_everything(lab, vpc):
    run = lab.run("--revert")
    assert run.returncode == 0, run.stderr
    assert vpc.instances() == {}
    assert vpc.security_groups() == {}
    assert vpc.key_pair_name not in vpc.key_pairs()


@pytest.mark.parametrize("trigger, signum", [
    # the first instance launched: the other threads are launching theirs
    ("  Instance ulvena-test-ec2 ", signal.SIGINT),
    # second interfaces being attached
    ("- Attach network interface to ", signal.SIGTERM),
], ids=["first-launch", "attaching"])
def test_interrupted_deploy(lab, trigger, signum):
    vpc = lab.vpc(3)

    status, lines, seconds = interrupt(lab, trigger, signum)

    assert_interrupted_cleanly(lab, status, lines, seconds, signum)
    if trigger.startswith("  Instance"):
        # each thread stops at its next step: none gets as far as its interface
        assert not any(line.startswith("- Create network interface") for line in lines)
    assert_revert_removes_everything(lab, vpc)


def test_interrupted_revert(lab):
    vpc = lab.vpc(3)
    deployed = lab.run("--output_test_config", "deployed.json")
    assert deployed.returncode == 0, deployed.stderr
    assert len(json.loads((lab.path / "deployed.json").read_text())) == 3

    status, lines, seconds = interrupt(lab, "  terminate ", signal.SIGINT, "--revert")

    assert_interrupted_cleanly(lab, status, lines, seconds, signal.SIGINT)
    # the teardown of what the threads share never began
    assert not any(line.startswith("- Delete SG") for line in lines)
    assert_revert_removes_everything(lab, vpc)


# A record thread in a long pause, as in a waiter between two polls: no AWS
# request of its own will stop it soon.
PAUSING = """
import sys, time
from ulvena_testlibs.bin import benchlaunch

def create_ec2(**kwargs):
    print("- record thread pausing", file=sys.stderr, flush=True)
    time.sleep(30)

benchlaunch.createEc2 = create_ec2
sys.argv[0] = "benchlaunch"
benchlaunch.main()
"""


def test_a_second_signal_ends_the_run_at_once(aws, tmp_path, address_echo):
    lab = Lab(tmp_path, address_echo)
    lab.vpc(1)
    proc = lab.start(code=PAUSING)
    lines = []
    for line in proc.stderr:
        lines.append(line.rstrip("\n"))
        if line.startswith("- record thread pausing"):
            break
    proc.send_signal(signal.SIGINT)
    try:
        # the first signal waits for the thread to stop at its next step
        with pytest.raises(subprocess.TimeoutExpired):
            proc.wait(1)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        status = proc.wait(10)
    finally:
        if proc.poll() is None:
            proc.kill()
    lines += proc.stderr.read().splitlines()

    assert_interrupted_cleanly(lab, status, lines, time.monotonic() - sent, signal.SIGINT)
    assert time.monotonic() - sent < 5


# ---------------------------------------------------------------- a signal inside one resource
#
# A run whose signal comes at one chosen AWS request of its own clients: a hook
# on that request's event raises SIGNUM, so the signal is noted at exactly that
# point (signal.raise_signal runs the handler before it returns).  On another
# thread than the main one, which alone runs handlers, the hook calls the
# handler the run has installed instead, as the interpreter calls it when the
# signal arrives.  KEY_SUFFIX: only a request whose Key parameter ends so.
# REFUSED: an EC2 operation refused as the service refuses one (the emulator
# would carry it out), before its request goes out.
SIGNAL_AT = """
import signal, sys, threading
import boto3
import botocore.exceptions
from ulvena_testlibs.bin import benchlaunch

noted = []

def signal_here(params=None, **kwargs):
    if noted or (KEY_SUFFIX and not params["Key"].endswith(KEY_SUFFIX)):
        return
    noted.append(EVENT)
    if threading.current_thread() is threading.main_thread():
        signal.raise_signal(SIGNUM)
    else:
        signal.getsignal(SIGNUM)(SIGNUM, None)

make_client = boto3.Session.client

def refuse(**kwargs):
    raise botocore.exceptions.ClientError({"Error": {"Code": "UnauthorizedOperation", "Message": "refused"}},
                                          REFUSED)

def client(self, *args, **kwargs):
    made = make_client(self, *args, **kwargs)
    made.meta.events.register(EVENT, signal_here)
    if REFUSED:
        made.meta.events.register("before-call.ec2." + REFUSED, refuse)
    return made

boto3.Session.client = client
sys.argv[0] = "benchlaunch"
benchlaunch.main()
"""


def signal_at(event, key_suffix=None, signum=signal.SIGTERM, refused=None):
    return (f"EVENT = {event!r}\nKEY_SUFFIX = {key_suffix!r}\nSIGNUM = {int(signum)}\nREFUSED = {refused!r}\n"
            + SIGNAL_AT)


@pytest.fixture
def fast_lab(aws, tmp_path, address_echo):
    lab = Lab(tmp_path, address_echo)
    lab.bucket()
    return lab


def assert_interrupted_by(run, signum=signal.SIGTERM):
    lines = run.stderr.splitlines()
    assert run.returncode == 128 + signum, run.stderr
    assert "Traceback" not in run.stderr
    assert lines[-1] == INTERRUPTED.format(signal.Signals(signum).name)
    return lines


def interfaces(lab, vpc):
    """The VPC's network interfaces but for the first interface of a
    terminated instance, which EC2 deletes with the instance (the emulator
    keeps it)."""
    in_vpc = [{"Name": "vpc-id", "Values": [vpc.vpc_id]}]
    terminated = {i["InstanceId"] for r in lab.ec2.describe_instances(
                  Filters=in_vpc + [{"Name": "instance-state-name", "Values": ["terminated"]}])["Reservations"]
                  for i in r["Instances"]}
    return [i for i in lab.ec2.describe_network_interfaces(Filters=in_vpc)["NetworkInterfaces"]
            if not (i.get("Attachment", {}).get("DeviceIndex") == 0 and i["Attachment"]["InstanceId"] in terminated)]


def assert_nothing_of_the_run_left(lab, vpc):
    left = {
        "instances": vpc.instances(),
        "security groups": vpc.security_groups(),
        "key pairs": vpc.key_pairs(),
        "elastic ips": lab.ec2.describe_addresses()["Addresses"],
        "interfaces": interfaces(lab, vpc),
        "roles": lab.iam.list_roles()["Roles"],
        "policies": lab.iam.list_policies(Scope="Local")["Policies"],
        "instance profiles": lab.iam.list_instance_profiles()["InstanceProfiles"],
    }
    assert {what: found for what, found in left.items() if found} == {}


def eip_associated(lab, vpc, lines):
    [address] = lab.ec2.describe_addresses()["Addresses"]
    assert address.get("NetworkInterfaceId") and address.get("AssociationId")


def eip_released(lab, vpc, lines):
    assert lab.ec2.describe_addresses()["Addresses"] == []
    assert any(line.startswith("- Delete EIP ") for line in lines)


def role_with_policy(lab, vpc, lines):
    attached = lab.iam.list_attached_role_policies(RoleName="ulvena-test-ec2-role")["AttachedPolicies"]
    assert [p["PolicyName"] for p in attached] == ["ulvena-test-ec2-policy"]


def profile_with_role(lab, vpc, lines):
    profile = lab.iam.get_instance_profile(InstanceProfileName="ulvena-test-ec2-instance-profile")
    assert [r["RoleName"] for r in profile["InstanceProfile"]["Roles"]] == ["ulvena-test-ec2-role"]


def ssh_group_with_its_rule(lab, vpc, lines):
    # every later deploy reuses the group as it finds it
    [group] = lab.ec2.describe_security_groups(Filters=[{"Name": "vpc-id", "Values": [vpc.vpc_id]},
                                                        {"Name": "group-name", "Values": ["ulvena-test-ec2-sg"]}])[
        "SecurityGroups"]
    assert [(r["FromPort"], r["ToPort"]) for r in group["IpPermissions"]] == [(22, 22)]


def profile_gone_role_with_policy(lab, vpc, lines):
    # a deploy adds no role to a profile that exists: an empty one must not stay
    assert lab.iam.list_instance_profiles()["InstanceProfiles"] == []
    role_with_policy(lab, vpc, lines)


def key_kept_and_stored(lab, vpc, lines):
    key = f"backup/{vpc.key_pair_name}.pem"
    assert lab.stored(key) == (lab.path / key).read_bytes()
    assert f"  ./{key} to {BUCKET}/{key}" in lines


ROLE = ("--ec2_role", "default")


@pytest.mark.parametrize("options, deployed_first, event, made_whole", [
    (("--eip",), False, "after-call.ec2.AllocateAddress", eip_associated),
    # revert finds the policy only through the role it is attached to
    (ROLE, False, "after-call.iam.CreatePolicy", role_with_policy),
    (ROLE, False, "after-call.iam.CreateRole", role_with_policy),
    (ROLE, False, "after-call.iam.CreateInstanceProfile", profile_with_role),
    (("--s3_bucket", BUCKET), False, "after-call.ec2.CreateKeyPair", key_kept_and_stored),
    # a revert: once the instance is terminated its Elastic IP can be found no more
    (("--eip",), True, "after-call.ec2.TerminateInstances", eip_released),
    (ROLE, True, "after-call.iam.RemoveRoleFromInstanceProfile", profile_gone_role_with_policy),
    ((), False, "after-call.ec2.CreateSecurityGroup", ssh_group_with_its_rule),
], ids=["eip", "policy", "role", "profile", "key-pair", "revert-eip", "revert-profile", "ssh-group"])
def test_a_signal_inside_a_resource_lets_it_be_made_whole_and_revert_removes_it(fast_lab, options, deployed_first,
                                                                             event, made_whole):
    lab = fast_lab
    vpc = lab.vpc(1)
    interrupted = ("--revert", *options) if deployed_first else options
    if deployed_first:
        deployed = lab.run(*options)
        assert deployed.returncode == 0, deployed.stderr

    lines = assert_interrupted_by(lab.run(*interrupted, code=signal_at(event)))

    made_whole(lab, vpc, lines)
    revert = lab.run("--revert", *options)
    # 40 where the run was stopped before the instance profile: the revert
    # says it found none to remove
    assert revert.returncode in (0, 40), revert.stderr
    assert_nothing_of_the_run_left(lab, vpc)


def test_an_address_whose_association_fails_after_a_signal_is_released_again(fast_lab):
    """Teardown finds an Elastic IP only through the instance it is
    associated with: one whose association fails is released again, also
    when a signal was noted before."""
    lab = fast_lab
    lab.vpc(1)

    run = lab.run("--eip", code=signal_at("after-call.ec2.AllocateAddress", refused="AssociateAddress"))

    lines = run.stderr.splitlines()
    assert run.returncode == 128 + signal.SIGTERM, run.stderr
    assert lines[-1] == INTERRUPTED.format("SIGTERM")
    assert lab.ec2.describe_addresses()["Addresses"] == []
    [failed] = [line for line in lines if line.startswith("  **Error** cannot associate EIP ")]
    assert failed.endswith("(UnauthorizedOperation) when calling the AssociateAddress operation: refused"
                           " - EIP released again")


def test_an_ssh_group_whose_rule_fails_after_a_signal_is_deleted_again(fast_lab):
    """A new SSH group gets its rule, or is deleted again when the rule
    fails, also when a signal was noted after the group was made."""
    lab = fast_lab
    vpc = lab.vpc(1)

    run = lab.run(code=signal_at("after-call.ec2.CreateSecurityGroup", refused="AuthorizeSecurityGroupIngress"))

    # the group's step stops the run, as without a signal
    assert run.returncode == 1, run.stderr
    [created] = [line for line in run.stderr.splitlines() if line.startswith("  sg-")]
    assert f"  deleted SG ulvena-test-ec2-sg {created.strip()} again" in run.stderr.splitlines()
    assert vpc.security_groups() == {}


# Revert finds the policy only while it is attached to the role, and the role
# only through the policy: from the detach on, the teardown goes on to its end.
@pytest.mark.parametrize("event", ["after-call.iam.DetachRolePolicy", "after-call.iam.DeletePolicyVersion",
                                   "after-call.iam.DeletePolicy"], ids=["detached", "version-deleted",
                                                                        "policy-deleted"])
def test_a_signal_inside_the_revert_of_the_role_and_policy_lets_them_go_whole(fast_lab, event):
    lab = fast_lab
    vpc = lab.vpc(1)
    deployed = lab.run(*ROLE)
    assert deployed.returncode == 0, deployed.stderr
    [policy] = lab.iam.list_policies(Scope="Local")["Policies"]
    arn = policy["Arn"]
    # a second version, as a widening to another run's bucket leaves it
    document = lab.iam.get_policy_version(PolicyArn=arn, VersionId="v1")["PolicyVersion"]["Document"]
    lab.iam.create_policy_version(PolicyArn=arn, PolicyDocument=json.dumps(document), SetAsDefault=True)

    lines = assert_interrupted_by(lab.run("--revert", *ROLE, code=signal_at(event, signum=signal.SIGINT)),
                                  signal.SIGINT)

    steps = [f"  Detach ulvena-test-ec2-role from ulvena-test-ec2-policy {arn} ", f"  Delete version v1 of policy {arn}",
             f"  Delete policy {arn}", "  Delete ulvena-test-ec2-role"]
    assert [line for line in lines if line in steps] == steps
    assert_nothing_of_the_run_left(lab, vpc)


def test_an_interrupted_log_upload_is_an_error_after_its_line(fast_lab):
    lab = fast_lab
    vpc = lab.vpc(1)
    log, key = "./backup/log/ulvena_testlibs.log", "backup/log/ulvena_testlibs.log"

    lines = assert_interrupted_by(lab.run("--s3_bucket", BUCKET,
                                                  code=signal_at("before-parameter-build.s3.PutObject", ".log")))

    assert lines[-4:-1] == [f"- Upload {log} to S3", f"  {log} to {BUCKET}/{key}",
                            f"  **Error** {log} not uploaded to {BUCKET}/{key}: interrupted"]
    assert key not in lab.keys()
    # the key file's upload before it went through, and says so
    key_kept_and_stored(lab, vpc, lines)
