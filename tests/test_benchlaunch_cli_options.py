"""benchlaunch's command-line options one by one, and its usage errors, run as
a user runs the program (console script, subprocess) against the AWS emulator
and, for the workflow account, the lab's instance metadata stand-in.
"""
import json
import stat

import boto3
import pytest

from lab.testvpc import IMAGE, Lab, TestVpc, ok, run_benchlaunch, single

OPTIONS = ["--revert", "--dry_run", "--account", "--region", "--private_subnet_id", "--key_name", "--s3_bucket",
           "--assume_role", "--profile", "--ec2_role", "--test_config", "--output_test_config", "--tag_resource",
           "--instance_type", "--image", "--workflow_account_role", "--backup_folder", "--eip"]
OTHER_ACCOUNT = "210987654321"
PEM = "-----BEGIN RSA PRIVATE KEY-----\nMIIB...lab\n-----END RSA PRIVATE KEY-----"   # no final newline


@pytest.fixture
def lab(aws, tmp_path, address_echo):
    return Lab(tmp_path, address_echo)


def session_in(account, region="us-east-1"):
    """A boto3 session with credentials of a role in `account` (the emulator
    keeps every account's resources apart)."""
    creds = boto3.client("sts").assume_role(RoleArn=f"arn:aws:iam::{account}:role/lab-admin",
                                            RoleSessionName="lab")["Credentials"]
    return boto3.Session(aws_access_key_id=creds["AccessKeyId"], aws_secret_access_key=creds["SecretAccessKey"],
                         aws_session_token=creds["SessionToken"], region_name=region)


# ---------------------------------------------------------------- parser

def test_help_lists_the_options_in_order(lab):
    run = lab.run("-h")
    assert run.returncode == 0, run.stderr
    assert "Deploy test EC2 in test subnets" in run.stdout
    listing = run.stdout.split("options:")[1]
    positions = [listing.index(f"  {option}") for option in OPTIONS]
    assert positions == sorted(positions)
    assert "instance type, default to t3.micro" in run.stdout


HELP = {
    "--revert": "revert the operation",
    "--dry_run": "Dry run deploy test ec2 logic and show what will be done",
    "--account": "account",
    "--region": "region",
    "--private_subnet_id": "private subnet ID",
    "--key_name": "key name",
    "--s3_bucket": "s3 bucket name",
    "--assume_role": "Specify the role used to deploy EC2 in the account",
    "--profile": "Specify the AWS Credentials profile used to deploy EC2 in the account",
    "--ec2_role": "Specify the role to assign to the EC2",
    "--test_config": "specify input test config file",
    "--output_test_config": "specify output test config file",
    "--tag_resource": "tag created resources, e.g., sg, vm",
    "--instance_type": "instance type, default to t3.micro",
    "--image": "VM image name, default to al2023-ami-2023*",
    "--workflow_account_role": "specify workflow account <role>,<number>,<region> where account number and region "
                               "are optional",
    "--backup_folder": "specify a local folder for storing the VPC specific key-pair",
    "--eip": "Use EIP",
}
FLAGS = {"--revert", "--dry_run", "--eip"}
REQUIRED = {"--test_config", "--backup_folder"}


def test_help_gives_each_option_its_kind_and_text(lab):
    run = lab.run("-h")
    assert run.returncode == 0, run.stderr
    usage, listing = run.stdout.split("options:")
    usage, listing = " ".join(usage.split()), " ".join(listing.split())
    assert list(HELP) == OPTIONS
    for option, text in HELP.items():
        metavar = "" if option in FLAGS else f" {option[2:].upper()}"
        assert f" {option}{metavar} {text}" in listing, option
        in_usage = f"{option}{metavar}"
        assert (f"[{in_usage}]" in usage) == (option not in REQUIRED), option
        assert in_usage in usage, option


def test_image_defaults_to_amazon_linux_2023(lab):
    vpc = lab.vpc(1)
    run = run_benchlaunch("--test_config", "config.json", "--backup_folder", "backup", "--region", "us-east-1",
                          cwd=lab.path, echo=lab.echo)
    found = [line for line in ok(run) if line.startswith("- Found image ")]
    assert len(found) == 1 and found[0].startswith("- Found image al2023-ami-2023")
    instance = single(vpc.instances())[vpc.records[0]["gw_subnet_id"]]
    assert found[0].endswith(f" with {instance['ImageId']}")


@pytest.mark.parametrize("argv", [
    [],
    ["--test_config", "config.json"],
    ["--backup_folder", "backup"],
    ["--test_config", "config.json", "--backup_folder", "backup", "--bogus"],
    ["--test_config", "config.json", "--backup_folder", "backup", "--region"],
], ids=["nothing", "no-backup-folder", "no-test-config", "unknown", "no-value"])
def test_usage_error_exits_2(lab, argv):
    lab.vpc(1)
    run = run_benchlaunch(*argv, cwd=lab.path)
    assert run.returncode == 2, run.stderr
    assert run.stderr.startswith("usage: benchlaunch")
    assert not (lab.path / "backup").exists()
    assert lab.ec2.describe_key_pairs()["KeyPairs"] == []


def test_options_taken_by_abbreviation(lab):
    vpc = lab.vpc(1)
    argv = ["--test_conf", "config.json", "--backup", "backup", "--ima", IMAGE, "--instance_t", "t3.small",
            "--output_test", "out.json"]
    out = ok(run_benchlaunch(*argv, cwd=lab.path, echo=lab.echo))
    # the banner shows the words as typed
    assert out[3] == "benchlaunch " + " ".join(argv)
    instance = single(vpc.instances())[vpc.records[0]["gw_subnet_id"]]
    assert instance["InstanceType"] == "t3.small"
    assert [r["ec2_ip"] for r in json.loads((lab.path / "out.json").read_text())] == [instance["PublicIpAddress"]]
    assert (lab.path / "backup" / "log").is_dir()


@pytest.mark.parametrize("option, matches", [
    ("--re", "--revert, --region"),
    ("--e=default", "--ec2_role, --eip"),
])
def test_ambiguous_abbreviation_is_a_usage_error(lab, option, matches):
    lab.vpc(1)
    run = run_benchlaunch("--test_config", "config.json", "--backup_folder", "backup", option, cwd=lab.path)
    assert run.returncode == 2, run.stderr
    assert run.stderr.startswith("usage: benchlaunch")
    assert run.stderr.splitlines()[-1] == f"benchlaunch: error: ambiguous option: {option} could match {matches}"
    assert not (lab.path / "backup").exists()


@pytest.mark.parametrize("folder", ["./backup", "{tmp}/abs", ".hidden"])
def test_backup_folder_must_be_relative(lab, folder):
    lab.vpc(1)
    folder = folder.format(tmp=lab.path)
    run = lab.run("--backup_folder", folder)
    out = ok(run, 1)
    line = f'Please remove the beginning "/" or a "." from backup_folder {folder}'
    assert out[-1] == line
    log_file = lab.path / folder / "log" / "ulvena_testlibs.log"
    assert line in log_file.read_text()
    assert "#" * 45 in log_file.read_text()


@pytest.mark.parametrize("value", ["a,b,c", ""], ids=["odd", "empty"])
def test_incomplete_tag_pairs_stop_the_run(lab, value):
    vpc = lab.vpc(1)
    out = ok(lab.run("--tag_resource", value), 1)
    assert out[-1] == "**Error** incomplete tag_resource pair"
    assert vpc.security_groups() == {}


def test_command_banner(lab):
    lab.vpc(1)
    out = ok(lab.run("--dry_run"))
    banner = "benchlaunch --test_config config.json --backup_folder backup --image amzn2-ami-hvm-* --dry_run"
    assert out[:7] == ["", "#" * 45, "", banner, "", "#" * 45, ""]


# ---------------------------------------------------------------- what the instances get

def test_tags_and_instance_type(lab):
    vpc = lab.vpc(1)
    ok(lab.run("--tag_resource", "team,qa,owner,lab", "--instance_type", "t3.small"))

    def tags(resource):
        return [(t["Key"], t["Value"]) for t in resource.get("Tags", resource.get("TagSet", []))]
    extra = [("team", "qa"), ("owner", "lab")]
    instance = single(vpc.instances())[vpc.records[0]["gw_subnet_id"]]
    assert instance["InstanceType"] == "t3.small"
    assert tags(instance)[0] == ("Name", "ulvena-test-ec2") and sorted(tags(instance)[1:]) == sorted(extra)
    interfaces = lab.ec2.describe_network_interfaces(
        Filters=[{"Name": "attachment.instance-id", "Values": [instance["InstanceId"]]}])["NetworkInterfaces"]
    assert len(interfaces) == 2
    for ifc in interfaces:
        assert sorted(tags(ifc)) == sorted([("Name", "ulvena-test-ec2-network-interface")] + extra)
    sg = vpc.security_groups()["ulvena-test-ec2-sg"]
    assert sorted(tags(sg)) == sorted([("Name", "ulvena-test-ec2-sg")] + extra)


def test_image_without_match_stops_the_run(lab):
    vpc = lab.vpc(1)
    out = ok(lab.run("--image", "no-such-image-*"), 1)
    assert out[-1].startswith("**Error** Failed to find image no-such-image-* in ")
    assert vpc.security_groups() == {}


def test_region(lab):
    ec2 = boto3.client("ec2", region_name="eu-west-1")
    vpc = TestVpc(ec2, 1)
    vpc.write_config(lab.path / "config.json")

    ok(lab.run("--region", "eu-west-1"))

    instance = single(vpc.instances())[vpc.records[0]["gw_subnet_id"]]
    assert instance["Placement"]["AvailabilityZone"].startswith("eu-west-1")


def test_eip_deploy_and_revert(lab):
    vpc = lab.vpc(2)

    out = ok(lab.run("--eip"))

    addresses = lab.ec2.describe_addresses()["Addresses"]
    instances = single(vpc.instances())
    assert len(addresses) == 2
    assert {a["PublicIp"] for a in addresses} == {i["PublicIpAddress"] for i in instances.values()}
    assert out.count("- Allocate EIP") == 2

    out = ok(lab.run("--revert", "--eip"))

    assert lab.ec2.describe_addresses()["Addresses"] == []
    assert sum(line.startswith("- Delete EIP ") for line in out) == 2
    assert vpc.instances() == {}


# ---------------------------------------------------------------- roles and accounts

def make_role(iam, name, profile=None):
    iam.create_role(RoleName=name, AssumeRolePolicyDocument="{}")
    if profile:
        iam.create_instance_profile(InstanceProfileName=profile)
        iam.add_role_to_instance_profile(InstanceProfileName=profile, RoleName=name)


def test_ec2_role_default_gives_the_package_profile(lab):
    vpc = lab.vpc(1)
    ok(lab.run("--ec2_role", "default"))
    instance = single(vpc.instances())[vpc.records[0]["gw_subnet_id"]]
    assert instance["IamInstanceProfile"]["Arn"].endswith("instance-profile/ulvena-test-ec2-instance-profile")


def test_ec2_role_of_the_user(lab):
    vpc = lab.vpc(2)
    make_role(lab.iam, "lab-role", profile="lab-role")

    out = ok(lab.run("--ec2_role", "lab-role"))

    assert out.count("- Assign role lab-role to ulvena-test-ec2") == 2
    for instance in single(vpc.instances()).values():
        assert instance["IamInstanceProfile"]["Arn"].endswith("instance-profile/lab-role")


@pytest.mark.parametrize("role, line", [
    ("missing-role", "  **Error** role not found missing-role"),
    ("lonely-role", "  **Error** no instance profile found for role lonely-role"),
])
def test_ec2_role_that_cannot_serve_fails_each_record(lab, role, line):
    vpc = lab.vpc(2)
    make_role(lab.iam, "lonely-role")

    out = ok(lab.run("--ec2_role", role, "--output_test_config", "out.json"), 40)

    assert out.count(line) == 2
    assert vpc.instances() == {}
    assert (lab.path / "out.json").exists()


def test_account_names_an_existing_policy(lab):
    vpc = lab.vpc(1)
    lab.iam.create_policy(PolicyName="ulvena-test-ec2-policy", PolicyDocument='{"Version": "2012-10-17", '
                          '"Statement": [{"Effect": "Allow", "Action": "s3:ListBucket", "Resource": "*"}]}')

    ok(lab.run("--ec2_role", "default", "--account", "123456789012"))

    attached = lab.iam.list_attached_role_policies(RoleName="ulvena-test-ec2-role")["AttachedPolicies"]
    assert [p["PolicyArn"] for p in attached] == ["arn:aws:iam::123456789012:policy/ulvena-test-ec2-policy"]
    assert len(vpc.instances()) == 1


def test_assume_role_deploys_in_that_account(lab):
    other = session_in(OTHER_ACCOUNT)
    vpc = TestVpc(other.client("ec2"), 1)
    vpc.write_config(lab.path / "config.json")

    ok(lab.run("--assume_role", f"arn:aws:iam::{OTHER_ACCOUNT}:role/deployer"))

    assert len(single(vpc.instances())) == 1
    assert lab.ec2.describe_instances()["Reservations"] == []


def test_profile(lab):
    lab.vpc(1)
    creds = lab.path / "credentials"
    creds.write_text("[lab]\naws_access_key_id = testing\naws_secret_access_key = testing\n")

    ok(lab.run("--profile", "lab", env={"AWS_SHARED_CREDENTIALS_FILE": str(creds)}))

    run = lab.run("--profile", "nope", env={"AWS_SHARED_CREDENTIALS_FILE": str(creds)})
    assert run.returncode == 1
    assert "nope" in run.stderr and "could not be found" in run.stderr


# ---------------------------------------------------------------- workflow account

def put_workflow_key(account=OTHER_ACCOUNT, region="eu-west-1", name="lab-key", value=PEM):
    session_in(account, region).client("ssm").put_parameter(
        Name=f"/ulvena/workflow/secrets/{name}", Value=value, Type="SecureString")


@pytest.mark.parametrize("option, asks_metadata", [
    (f"wf-role,{OTHER_ACCOUNT},eu-west-1", False),
    (f"wf-role,{OTHER_ACCOUNT},eu-west-1,ignored", False),
    ("wf-role", True),
    ("wf-role,999999999999", True),          # a number without region is not used
])
def test_workflow_account_key_from_ssm(lab, metadata_server, option, asks_metadata):
    metadata_server.document.update(accountId=OTHER_ACCOUNT, region="eu-west-1")
    put_workflow_key()
    vpc = lab.vpc(1)
    lab.ec2.create_key_pair(KeyName="lab-key")
    # an older key file with looser permissions is replaced, and narrowed
    old = lab.path / "lab-key"
    old.write_text("old content that is longer than nothing\n" * 40)
    old.chmod(0o644)

    out = ok(lab.run("--workflow_account_role", option, "--key_name", "lab-key", metadata_url=metadata_server.url))

    assert bool(metadata_server.requests) == asks_metadata
    assert f"- Use role arn:aws:iam::{OTHER_ACCOUNT}:role/wf-role for SSM access" in out
    assert "- Download pem key /ulvena/workflow/secrets/lab-key from SSM" in out
    assert old.read_text() == PEM
    assert stat.S_IMODE(old.stat().st_mode) == 0o600
    instance = single(vpc.instances())[vpc.records[0]["gw_subnet_id"]]
    assert instance["KeyName"] == "lab-key"
    assert vpc.key_pair_name not in vpc.key_pairs()
    assert not (lab.path / "backup" / f"{vpc.key_pair_name}.pem").exists()


def test_workflow_key_file_is_created_owner_only(lab):
    put_workflow_key(value=PEM + "\n")
    lab.vpc(1)
    lab.ec2.create_key_pair(KeyName="lab-key")

    ok(lab.run("--workflow_account_role", f"wf-role,{OTHER_ACCOUNT},eu-west-1", "--key_name", "lab-key",
               "--dry_run"))

    key = lab.path / "lab-key"
    assert key.read_text() == PEM + "\n"
    assert stat.S_IMODE(key.stat().st_mode) == 0o600


@pytest.mark.parametrize("status", [404, 401])
def test_workflow_account_without_metadata_stops(lab, metadata_server, status):
    metadata_server.status = status
    vpc = lab.vpc(1)

    out = ok(lab.run("--workflow_account_role", "wf-role", "--key_name", "lab-key", metadata_url=metadata_server.url),
             1)

    assert out[-1] == "  **Error** failed to deduce workflow account number from meta data"
    assert vpc.security_groups() == {}


def test_missing_ssm_key_stops_and_leaves_the_old_file(lab):
    lab.vpc(1)
    old = lab.path / "lab-key"
    old.write_text("kept")

    run = lab.run("--workflow_account_role", f"wf-role,{OTHER_ACCOUNT},eu-west-1", "--key_name", "lab-key")

    assert run.returncode == 1
    assert "ParameterNotFound" in run.stderr
    assert old.read_text() == "kept"


def test_revert_and_plain_key_name_ask_no_workflow_account(lab, metadata_server):
    vpc = lab.vpc(1)
    lab.ec2.create_key_pair(KeyName="lab-key")
    put_workflow_key()

    ok(lab.run("--key_name", "lab-key", metadata_url=metadata_server.url))
    ok(lab.run("--revert", "--workflow_account_role", "wf-role", "--key_name", "lab-key",
               metadata_url=metadata_server.url))

    assert metadata_server.requests == []
    assert not (lab.path / "lab-key").exists()
    assert vpc.instances() == {}
