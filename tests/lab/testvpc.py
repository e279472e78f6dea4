"""A VPC in the AWS emulator laid out as berthseek finds it, its test config,
and benchlaunch runs against it.

Each gateway gets its own subnet (10.60.<n>.0/24), or, with
``shared_gw_subnet``, all of them share the first one (as the gateways of a
horizontally scaled spoke may), and a private test subnet
(10.60.<100 + n>.0/24); the records are the spoke or NAT-gateway records of the
test-config file.  The addresses exist only inside the emulator.

``run_benchlaunch`` starts the installed ``benchlaunch`` console script as a
user would, in a folder of the test, with the emulator's environment.  The
start-up hook in benchlaunch_site/ points the program's instance metadata URL
and its address-echo URL at the lab's stand-ins (or at closed loopback ports),
never at the real services.
"""
import json
import os
import signal
import subprocess
import sys

import boto3

from .metadata import DOCUMENT_PATH
from .ports import free_port

SITE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "benchlaunch_site")
IMAGE = "amzn2-ami-hvm-*"   # the emulator's own Amazon images
BUCKET = "ulvena-backups"


class TestVpc:
    __test__ = False

    def __init__(self, ec2, gateways=2, kind="spoke", without_private=(), shared_gw_subnet=False):
        self.ec2 = ec2
        self.vpc_id = ec2.create_vpc(CidrBlock="10.60.0.0/16")["Vpc"]["VpcId"]
        self.records = []
        for n in range(gateways):
            net = 0 if shared_gw_subnet else n
            gw = self.records[0]["gw_subnet_id"] if shared_gw_subnet and n else self._subnet(f"10.60.{net}.0/24")
            gw_private_ip = f"10.60.{net}.{10 + n if shared_gw_subnet else 10}"
            private = "" if n in without_private else self._subnet(f"10.60.{100 + n}.0/24")
            cidr = f"10.60.{100 + n}.0/24" if private else ""
            gw_ip = f"10.60.{100 + n}.1" if private else ""
            if kind == "spoke":
                record = {"gw_name": f"spoke-{n}", "gw_private_ip": gw_private_ip, "gw_subnet_id": gw,
                          "gw_subnet_cidr": f"10.60.{net}.0/24"}
            else:
                record = {"nat_gw_id": f"nat-{n:017x}", "gw_private_ip": gw_private_ip,
                          "gw_public_ip": f"198.51.100.{n + 1}", "gw_subnet_id": gw,
                          "gw_subnet_cidr": f"10.60.{net}.0/24"}
            record.update({"private_subnet_id": private, "private_subnet_cidr": cidr,
                           "private_subnet_gw_ip": gw_ip})
            self.records.append(record)

    def _subnet(self, cidr):
        return self.ec2.create_subnet(VpcId=self.vpc_id, CidrBlock=cidr)["Subnet"]["SubnetId"]

    def write_config(self, path, records=None):
        path.write_text(json.dumps(self.records if records is None else records, indent=2) + "\n")
        return path

    def launch(self, subnet, second=None):
        """A test instance as benchlaunch launches one, with a public address,
        in the gateway subnet `subnet`; with `second`, its second interface in
        that subnet (as a deploy adds it), else none (a launch stopped before
        it).  Returns its id."""
        image = self.ec2.describe_images(Owners=["amazon"])["Images"][0]["ImageId"]
        instance = self.ec2.run_instances(
            ImageId=image, MinCount=1, MaxCount=1, InstanceType="t3.micro",
            NetworkInterfaces=[{"DeviceIndex": 0, "SubnetId": subnet, "AssociatePublicIpAddress": True}],
            TagSpecifications=[{"ResourceType": "instance", "Tags": [{"Key": "Name", "Value": "ulvena-test-ec2"}]}],
        )["Instances"][0]["InstanceId"]
        if second:
            eni = self.ec2.create_network_interface(SubnetId=second, TagSpecifications=[{
                "ResourceType": "network-interface",
                "Tags": [{"Key": "Name", "Value": "ulvena-test-ec2-network-interface"}]}])["NetworkInterface"]
            self.ec2.attach_network_interface(DeviceIndex=1, InstanceId=instance,
                                              NetworkInterfaceId=eni["NetworkInterfaceId"])
        return instance

    # ------------------------------------------------------------ what EC2 holds

    def instances(self, states=("pending", "running", "stopped", "stopping")):
        """Test instances by gateway subnet: {subnet id: [instance, ...]}."""
        found = {}
        answer = self.ec2.describe_instances(Filters=[
            {"Name": "vpc-id", "Values": [self.vpc_id]},
            {"Name": "tag:Name", "Values": ["ulvena-test-ec2"]},
            {"Name": "instance-state-name", "Values": list(states)}])
        for reservation in answer["Reservations"]:
            for instance in reservation["Instances"]:
                found.setdefault(instance["SubnetId"], []).append(instance)
        return found

    def security_groups(self):
        groups = self.ec2.describe_security_groups(Filters=[{"Name": "vpc-id", "Values": [self.vpc_id]}])
        return {g["GroupName"]: g for g in groups["SecurityGroups"] if g["GroupName"] != "default"}

    def key_pairs(self):
        return {k["KeyName"]: k for k in self.ec2.describe_key_pairs()["KeyPairs"]}

    def tagged_interfaces(self):
        return self.ec2.describe_network_interfaces(Filters=[
            {"Name": "vpc-id", "Values": [self.vpc_id]},
            {"Name": "tag:Name", "Values": ["ulvena-test-ec2-network-interface"]}])["NetworkInterfaces"]

    @property
    def key_pair_name(self):
        return f"ulvena-test-ec2-key-pair-{self.vpc_id}"


def closed_url(path="/"):
    """A loopback URL nobody listens on: a run that asks it fails at once."""
    return f"http://127.0.0.1:{free_port()}{path}"


def _benchlaunch(args, metadata_url, echo, env):
    exe = os.path.join(os.path.dirname(sys.executable), "benchlaunch")
    run_env = dict(os.environ)
    run_env.update(env or {})
    # the start-up hook first; a PYTHONPATH of the test run (the sanitizer
    # build's) still comes before the installed package
    run_env["PYTHONPATH"] = os.pathsep.join(filter(None, [SITE_DIR, run_env.get("PYTHONPATH")]))
    run_env["LAB_METADATA_URL"] = metadata_url or closed_url(DOCUMENT_PATH)
    run_env["LAB_PUBLIC_IP_URL"] = echo.url("/") if echo else closed_url()
    if echo:
        run_env["REQUESTS_CA_BUNDLE"] = echo.ca_file
    return [exe, *args], run_env


def _sigint_at_default():
    """Runs in the child before the program starts.  A shell without job
    control (a CI runner's script, `scripts/test &`) starts background jobs
    with SIGINT ignored, every child inherits that, and benchlaunch leaves an
    ignored signal ignored: the program starts as from a terminal instead."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def run_benchlaunch(*args, cwd, metadata_url=None, echo=None, env=None, timeout=300, code=None):
    """A benchlaunch run; ``echo`` is the address-echo stand-in (lab.echo),
    ``code`` as for start_benchlaunch."""
    argv, run_env = _benchlaunch(args, metadata_url, echo, env)
    if code is not None:
        argv = [sys.executable, "-c", code, *args]
    return subprocess.run(argv, cwd=cwd, env=run_env, capture_output=True, text=True, timeout=timeout,
                          preexec_fn=_sigint_at_default)


def start_benchlaunch(*args, cwd, metadata_url=None, echo=None, env=None, code=None):
    """A benchlaunch run that goes on in the background: a Popen with its
    standard error stream (the console lines) as a text pipe.  ``code``: a
    Python program run in place of the console script, with the arguments in
    sys.argv[1:] (one that changes a module attribute, then calls main)."""
    argv, run_env = _benchlaunch(args, metadata_url, echo, env)
    if code is not None:
        argv = [sys.executable, "-c", code, *args]
    return subprocess.Popen(argv, cwd=cwd, env=run_env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            text=True, preexec_fn=_sigint_at_default)


class Lab:
    """An emulated account, a folder to run in, and benchlaunch runs there.
    ``server``: an emulator other than the default one (lab.aws)."""

    def __init__(self, path, echo, server=None):
        self.path = path
        self.echo = echo
        self.server_env = server.env if server else {}
        client = server.client if server else boto3.client
        self.ec2 = client("ec2")
        self.iam = client("iam")
        self.s3 = client("s3")

    def vpc(self, gateways=2, **kw):
        vpc = TestVpc(self.ec2, gateways, **kw)
        vpc.write_config(self.path / "config.json")
        return vpc

    def _args(self, extra):
        return ["--test_config", "config.json", "--backup_folder", "backup", "--image", IMAGE, *extra]

    def run(self, *extra, metadata_url=None, env=None, code=None):
        return run_benchlaunch(*self._args(extra), cwd=self.path, metadata_url=metadata_url, echo=self.echo,
                               env={**self.server_env, **(env or {})}, code=code)

    def start(self, *extra, code=None):
        """A run going on in the background (start_benchlaunch)."""
        return start_benchlaunch(*self._args(extra), cwd=self.path, echo=self.echo, env=self.server_env, code=code)

    def bucket(self):
        self.s3.create_bucket(Bucket=BUCKET)

    def stored(self, key):
        return self.s3.get_object(Bucket=BUCKET, Key=key)["Body"].read()

    def keys(self):
        return [o["Key"] for o in self.s3.list_objects_v2(Bucket=BUCKET).get("Contents", [])]


# A benchlaunch run (Lab.run's ``code``) whose AWS clients have every request
# of one operation refused, as AWS refuses it, at the AWS library's call
# boundary: the program handles the refusal as it would a real one.  With
# WHEN, only the requests whose parameters (``params``, as the program passes
# them) make that expression true are refused, as a throttled request among
# others of the same operation is.
REFUSING = """
import sys
import boto3, botocore.exceptions
from ulvena_testlibs.bin import benchlaunch

refusals = 0

def refused(**kwargs):
    global refusals
    if TIMES is not None and refusals >= TIMES:
        return                  # the request goes out
    refusals += 1
    raise botocore.exceptions.ClientError({"Error": {"Code": CODE, "Message": "not allowed"}}, OPERATION)

def refused_when(params, **kwargs):
    if eval(WHEN, {"params": params}):
        refused()

make_client = boto3.Session.client

def client(self, *args, **kwargs):
    made = make_client(self, *args, **kwargs)
    if WHEN is None:
        made.meta.events.register("before-call.%s.%s" % (SERVICE, OPERATION), refused)
    else:
        made.meta.events.register("before-parameter-build.%s.%s" % (SERVICE, OPERATION), refused_when)
    return made

boto3.Session.client = client
sys.argv[0] = "benchlaunch"
benchlaunch.main()
"""


def refusing(service, operation, code="AccessDenied", times=None, when=None):
    """``code`` for a run whose `service` refuses every `operation` request,
    or those that ``when`` (a Python expression over ``params``) picks; only
    the first `times` of them with `times` (across the run's clients)."""
    return (f"SERVICE = {service!r}\nOPERATION = {operation!r}\nCODE = {code!r}\nTIMES = {times!r}\n"
            f"WHEN = {when!r}\n" + REFUSING)


# To be put before another run's ``code`` (refusing's): benchlaunch's pauses
# are written to a file, one a line, instead of waited; with a signal, the
# first pause also sends it to the run, as a user would while the run waits.
PAUSES = """
import os as _os
from ulvena_testlibs.bin import benchlaunch as _benchlaunch

_paused = []

def _pause(seconds):
    _paused.append(seconds)
    with open(PAUSES_FILE, "a") as f:
        f.write(repr(seconds) + "\\n")
    if PAUSE_SIGNAL is not None and len(_paused) == 1:
        _os.kill(_os.getpid(), PAUSE_SIGNAL)

_benchlaunch.sleep = _pause
"""


def recording_pauses(path, signum=None):
    """``code`` that records the run's pauses in the file `path` (read them
    with recorded_pauses); `signum`: the signal sent at the first pause."""
    signum = None if signum is None else int(signum)
    return f"PAUSES_FILE = {str(path)!r}\nPAUSE_SIGNAL = {signum!r}\n" + PAUSES


def recorded_pauses(path):
    """The pauses, in seconds, that a run recording them asked for."""
    return [float(line) for line in path.read_text().splitlines()] if path.exists() else []


def ok(run, status=0):
    """The run's console lines, after checking its exit status."""
    assert run.returncode == status, run.stderr
    return run.stderr.splitlines()


def second_subnet(instance):
    """The subnet of an instance's second interface (its first outside the
    instance's own subnet), None without one."""
    return next((ni["SubnetId"] for ni in instance["NetworkInterfaces"] if ni["SubnetId"] != instance["SubnetId"]),
                None)


def single(instances):
    """{subnet: instance} after checking there is exactly one per subnet."""
    assert all(len(v) == 1 for v in instances.values()), instances
    return {k: v[0] for k, v in instances.items()}
