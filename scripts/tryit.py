"""The package's main job, end to end, against local peers (run by scripts/try).

Steps, each printed as it runs:

1. start the AWS emulator (moto in server mode) and the controller stand-in,
   the same servers the tests use (tests/lab);
2. lay out a VPC with a classic spoke gateway and its HA peer: their
   subnets, network interfaces with Elastic IPs, and one private subnet per
   gateway whose route table points at the gateway's interface; register the
   two gateways with the controller stand-in;
3. `berthseek spoke` writes the test config;
4. `benchlaunch` deploys one test instance per record;
5. `benchlaunch --revert` tears them down again.

The programs run as subprocesses, exactly as a user runs them, in a run
folder that is kept afterwards (the test config and the log stay there). How
they reach the local peers without any switch of their own:

- AWS: boto3 reads AWS_ENDPOINT_URL, so every client they make talks to the
  emulator; dummy credentials and a private AWS config come with it.
- Controller: it serves HTTPS on 127.0.0.1 with a certificate from a CA made
  for this run; the programs verify certificates through requests, which
  trusts the CA file named by REQUESTS_CA_BUNDLE.
- The public address-echo service, which benchlaunch asks only when it has to
  create the VPC's SSH security group: the layout holds that group already,
  as an earlier deployment leaves it, so it is never asked.
- Nothing leaves the machine: HTTP(S)_PROXY point at a closed loopback port
  and NO_PROXY exempts only the loopback servers, so any other request fails
  at once instead of going out.

berthseek gets the controller password as a careful user gives it: typed at
its own prompt, never on its command line, where every local user could read
it in the process table.  It runs without a terminal of its own (a session of
its own), so its prompt reads the password from its standard input, which the
run writes to.

Every server started here is stopped again when the run ends, fails, or is
interrupted (Ctrl-C or SIGTERM); the exit status is 0 only when every step
succeeded.
"""
import contextlib
import json
import os
import secrets
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests"))

import boto3  # noqa: E402

from lab.aws import REGION, MotoServer, aws_environment, gateway_interface, routed_subnets  # noqa: E402
from lab.controller import Controller, ControllerApi, make_pki, spoke_entry  # noqa: E402
from lab.ports import free_port  # noqa: E402

BIN = Path(sys.executable).parent
BACKUP = "backup"                 # relative: the programs refuse a leading "/" or "."
TEST_CONFIG = "subnet.config"
DEPLOYED_CONFIG = "deployed.config"
ACCOUNT = "123456789012"          # the emulator's account
ROLE = f"arn:aws:iam::{ACCOUNT}:role/ulvena-try"
SPOKE = "spoke-try"
TRANSIT = "transit-try"
TEST_INSTANCE_TAG = "ulvena-test-ec2"


class StepFailed(Exception):
    pass


class Stopped(BaseException):
    """SIGTERM, handled like Ctrl-C."""


def say(text=""):
    print(text, flush=True)


def step(number, text):
    say()
    say(f"=== {number}. {text}")


# ------------------------------------------------------------------ AWS layout

def image_catalogue(path):
    """The emulator's built-in images hold no Amazon Linux 2023 image, which
    benchlaunch looks for by default; moto reads its image list from
    MOTO_AMIS_PATH."""
    path.write_text(json.dumps([{
        "ami_id": "ami-0a1b2c3d4e5f60718", "name": "al2023-ami-2023.6.20241105.0-kernel-6.1-x86_64",
        "creation_date": "2024-11-05T08:30:00.000Z", "state": "available",
        "architecture": "x86_64", "owner_id": "137112412989", "public": True,
        "virtualization_type": "hvm", "hypervisor": "xen", "root_device_type": "ebs",
        "root_device_name": "/dev/xvda", "image_type": "machine",
        "description": "Amazon Linux 2023 AMI"}]))
    return path


def lay_out_vpc(ec2):
    """A VPC as a controller leaves it after creating a classic spoke gateway
    with an HA peer: each gateway sits in a public subnet with an interface
    that holds an Elastic IP, and each private subnet's route table sends its
    traffic to one gateway's interface."""
    vpc = ec2.create_vpc(CidrBlock="10.10.0.0/16")["Vpc"]["VpcId"]
    igw = ec2.create_internet_gateway()["InternetGateway"]["InternetGatewayId"]
    ec2.attach_internet_gateway(InternetGatewayId=igw, VpcId=vpc)

    gateways = []
    for n, (name, zone) in enumerate([(SPOKE, "a"), (SPOKE + "-hagw", "b")]):
        cidr, private_cidr = f"10.10.{n}.0/24", f"10.10.{10 + n}.0/24"
        subnet, private = (
            ec2.create_subnet(VpcId=vpc, CidrBlock=c, AvailabilityZone=REGION + zone)["Subnet"]["SubnetId"]
            for c in (cidr, private_cidr))
        routed_subnets(ec2, vpc, [subnet], GatewayId=igw)
        eni, public_ip, private_ip = gateway_interface(ec2, subnet)
        routed_subnets(ec2, vpc, [private], NetworkInterfaceId=eni)
        gateways.append({"name": name, "subnet": subnet, "cidr": cidr, "eni": eni,
                         "private_ip": private_ip, "public_ip": public_ip,
                         "private_subnet": private, "private_cidr": private_cidr})

    # benchlaunch's SSH security group as an earlier deployment leaves it
    sg = ec2.create_security_group(
        GroupName="ulvena-test-ec2-sg", Description="Ulvena test ec2", VpcId=vpc,
        TagSpecifications=[{"ResourceType": "security-group",
                            "Tags": [{"Key": "Name", "Value": "ulvena-test-ec2-sg"}]}])["GroupId"]
    ec2.authorize_security_group_ingress(GroupId=sg, IpPermissions=[{
        "FromPort": 22, "IpProtocol": "tcp", "ToPort": 22,
        "IpRanges": [{"CidrIp": "127.0.0.1/32",
                      "Description": "SSH access from the workflow engine"}]}])
    return vpc, gateways, sg


def test_instances(ec2, vpc):
    """Ids of the test instances benchlaunch runs in the VPC, not terminated."""
    reply = ec2.describe_instances(Filters=[
        {"Name": "vpc-id", "Values": [vpc]},
        {"Name": "tag:Name", "Values": [TEST_INSTANCE_TAG]},
        {"Name": "instance-state-name", "Values": ["pending", "running", "stopping", "stopped"]}])
    return [i["InstanceId"] for r in reply["Reservations"] for i in r["Instances"]]


# ------------------------------------------------------------------ programs

@contextlib.contextmanager
def signals_held():
    """Holds Ctrl-C and SIGTERM back while a process is being started, so
    that the run always knows the process it has to stop."""
    held = []
    saved = {s: signal.signal(s, lambda n, f: held.append(n))
             for s in (signal.SIGINT, signal.SIGTERM)}
    try:
        yield
    finally:
        for s, handler in saved.items():
            signal.signal(s, handler)
        if held:
            signal.raise_signal(held[0])


class Runner:
    """Runs one program at a time in the run folder; the one still running is
    stopped when the run ends early."""

    def __init__(self, folder, env):
        self.folder, self.env, self.proc = folder, env, None

    def run(self, program, *args, typed=None):
        """`typed`: a line the program asks for at its prompt, given on its
        standard input."""
        command = [str(BIN / program), *args]
        say("$ " + " ".join([program, *args]))
        with signals_held():
            if typed is None:
                self.proc = subprocess.Popen(command, cwd=self.folder, env=self.env)
            else:
                # Without a controlling terminal the prompt reads standard
                # input; with one it would wait for the person at it.
                self.proc = subprocess.Popen(command, cwd=self.folder, env=self.env, stdin=subprocess.PIPE,
                                             start_new_session=True)
        if typed is not None:
            try:
                self.proc.stdin.write((typed + "\n").encode())
                self.proc.stdin.close()
            except BrokenPipeError:
                pass    # it ended before asking: its exit status says why
        status = self.proc.wait()
        self.proc = None
        if status != 0:
            raise StepFailed(f"{program} ended with exit status {status}")

    def stop(self):
        proc, self.proc = self.proc, None
        if proc is not None and proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


def read_config(path, what):
    try:
        records = json.loads(path.read_text())
    except (OSError, ValueError) as e:
        raise StepFailed(f"{what} {path} cannot be read: {e}")
    if not isinstance(records, list) or not records:
        raise StepFailed(f"{what} {path} holds no records")
    return records


# ------------------------------------------------------------------ the run

def run(folder, servers):
    lab = folder / "lab"
    lab.mkdir()
    backup = folder / BACKUP
    config = backup / TEST_CONFIG
    deployed = backup / DEPLOYED_CONFIG
    log = backup / "log" / "ulvena_testlibs.log"

    step(1, "start the AWS emulator and the controller stand-in")
    os.environ["MOTO_AMIS_PATH"] = str(image_catalogue(lab / "amis.json"))
    moto = MotoServer(str(lab))
    servers.append(moto)
    say(f"AWS emulator (moto) at {moto.url}, log {lab / 'moto.log'}")
    ca_file, cert_file, key_file = make_pki(str(lab), "try")
    controller = Controller(cert_file, key_file, ca_file)
    servers.append(controller)
    say(f"controller stand-in at https://{controller.address}, CA {ca_file}")

    env = {k: v for k, v in os.environ.items()
           if k not in ("AWS_PROFILE", "AWS_DEFAULT_PROFILE", "AWS_SESSION_TOKEN",
                        "AWS_SECURITY_TOKEN", "AWS_CA_BUNDLE")}
    env.update(aws_environment(str(lab), moto.url))
    env["REQUESTS_CA_BUNDLE"] = ca_file
    closed = f"http://127.0.0.1:{free_port()}"
    for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
        env[name] = env[name.lower()] = closed
    env["NO_PROXY"] = env["no_proxy"] = "127.0.0.1,localhost"
    os.environ.clear()
    os.environ.update(env)
    ec2 = boto3.Session(region_name=REGION).client("ec2")

    step(2, "lay out a VPC with a spoke gateway and its HA peer")
    vpc, gateways, sg = lay_out_vpc(ec2)
    say(f"VPC {vpc}, benchlaunch's SSH security group {sg}")
    for g in gateways:
        say(f"  gateway {g['name']}: subnet {g['subnet']} ({g['cidr']}), interface {g['eni']}, "
            f"{g['private_ip']} / {g['public_ip']}")
        say(f"    private subnet {g['private_subnet']} ({g['private_cidr']}) routed to {g['eni']}")
    api = ControllerApi(password=secrets.token_urlsafe(12), api_token=secrets.token_hex(8),
                        cid=secrets.token_hex(8))
    controller.responder = api
    register_spoke(api, gateways)
    say(f"registered {SPOKE} and {SPOKE}-hagw with the controller stand-in "
        f"(user {api.username}, a password made for this run)")

    step(3, "berthseek spoke: find the test subnets and write the test config")
    runner = Runner(folder, env)
    servers.append(runner)
    common = ["--vpc", vpc, "--assume_role", ROLE, "--region", REGION,
              "--output_test_config", TEST_CONFIG, "--backup_folder", BACKUP]
    spoke = ["spoke", "--spoke_gw_name", SPOKE, "--controller_ip", controller.address,
             "--controller_user", api.username]
    say("(the controller password goes in at berthseek's prompt, through its standard input: "
        "nothing is echoed, whatever the prompt warns)")
    runner.run("berthseek", *common, *spoke, typed=api.password)
    records = read_config(config, "test config")
    say(f"-> test config {config}: {len(records)} records")
    for r in records:
        say(f"   {r.get('gw_name')}: gateway subnet {r.get('gw_subnet_id')}, "
            f"private subnet {r.get('private_subnet_id')} ({r.get('private_subnet_cidr')})")

    step(4, "benchlaunch: deploy one test instance per record")
    options = ["--test_config", f"{BACKUP}/{TEST_CONFIG}", "--backup_folder", BACKUP,
               "--region", REGION]
    runner.run("benchlaunch", *options, "--output_test_config", f"{BACKUP}/{DEPLOYED_CONFIG}")
    deployed_records = read_config(deployed, "deployed test config")
    for r in deployed_records:
        say(f"   {r.get('gw_name')}: test instance at {r.get('ec2_ip')}, "
            f"second interface {r.get('ec2_2nd_private_ip')}")
    running = test_instances(ec2, vpc)
    say(f"-> {len(running)} test instances running: {' '.join(running)}; "
        f"deployed test config {deployed}")
    if len(running) != len(records):
        raise StepFailed(f"{len(records)} records but {len(running)} test instances")

    step(5, "benchlaunch --revert: tear the test instances down")
    runner.run("benchlaunch", "--revert", *options)
    left = test_instances(ec2, vpc)
    if left:
        raise StepFailed(f"test instances left after the revert: {' '.join(left)}")
    say("-> no test instance left")

    say()
    say("Done.")
    say(f"test config:          {config}")
    say(f"deployed test config: {deployed}")
    say(f"log:                  {log}")


def register_spoke(api, gateways):
    """The controller's answer for the classic spoke gateway and its HA peer."""
    gw, ha = gateways
    for g, more in ((gw, {"hagw_details": {"gw_name": ha["name"], "private_ip": ha["private_ip"],
                                           "public_ip": ha["public_ip"]}}),
                    (ha, {"hagw_details": None})):
        api.add_gateway(spoke_entry(g["name"], g["private_ip"], g["public_ip"], g["subnet"],
                                    g["cidr"], transit_gw_name=TRANSIT, **more))


def main():
    def terminate(signum, frame):
        raise Stopped()
    signal.signal(signal.SIGTERM, terminate)

    folder = Path(tempfile.mkdtemp(prefix="ulvena-try-"))
    say(f"run folder {folder}")
    servers = []
    status = 0
    try:
        run(folder, servers)
    except StepFailed as e:
        say(f"\nFAILED: {e}")
        status = 1
    except (KeyboardInterrupt, Stopped):
        say("\nInterrupted.")
        status = 130
    except Exception as e:
        say(f"\nFAILED: {type(e).__name__}: {e}")
        status = 1
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        for server in reversed(servers):
            try:
                server.stop()
            except Exception as e:
                say(f"could not stop {type(server).__name__}: {e}")
                status = status or 1
        if servers:
            say("stopped the servers this run started")
    if status:
        log = folder / BACKUP / "log" / "ulvena_testlibs.log"
        say(f"run folder {folder}" + (f", log {log}" if log.exists() else ""))
    return status


if __name__ == "__main__":
    sys.exit(main())
