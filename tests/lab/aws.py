"""A local AWS emulator (moto in server mode) on loopback.

One server runs for the whole test session; every test that asks for the
``aws`` fixture starts from an empty account.  The server runs through
motoserve.py, which brings moto in line with AWS where the package depends on
it (listed there) and can add a fixed latency to every request (benchmarks).
Credentials are dummies written to a private AWS config, with a "default"
profile, so code that builds its own sessions from profiles finds them too.
"""
import ctypes
import os
import signal
import subprocess
import sys
import time

import boto3
import pytest
import requests

from .ports import free_port

REGION = "us-east-1"

MOTOSERVE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "motoserve.py")


def _emulator_environment():
    """The test process's environment less the sanitizer run's preloads: the
    emulator is no code of ours, and under the sanitizer (its quarantine,
    every Python object on malloc) each one takes several times the memory,
    which ten test processes' emulators together may not have."""
    env = dict(os.environ)
    preload = env.get("LD_PRELOAD", "").split()
    if any("asan" in os.path.basename(lib) for lib in preload):
        kept = [lib for lib in preload if "asan" not in os.path.basename(lib) and lib != "libstdc++.so.6"]
        if kept:
            env["LD_PRELOAD"] = " ".join(kept)
        else:
            env.pop("LD_PRELOAD")
        env.pop("PYTHONMALLOC", None)
    return env


# Looked up here, never in the child: the test process runs threads, and a
# library loaded after its fork may wait for good on a lock that a thread of
# the parent held at that moment.
_prctl = ctypes.CDLL(None, use_errno=True).prctl
_prctl.argtypes = (ctypes.c_int, ctypes.c_ulong)
_prctl.restype = ctypes.c_int
PR_SET_PDEATHSIG = 1


def _end_with_parent(parent):
    """What the emulator runs before it starts, `parent` being the pid of the
    test process starting it: it ends when that process does, even one
    killed outright, so that no emulator outlives its run and takes memory
    from the next.  A parent that ended before the request was made sends no
    signal, so the emulator ends at once if its parent is another by then."""
    def end_with_parent():
        _prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
        if os.getppid() != parent:
            os._exit(1)
    return end_with_parent


class MotoServer:
    def __init__(self, workdir, latency_ms=0):
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.log = open(os.path.join(workdir, "moto.log"), "wb")
        self.proc = subprocess.Popen(
            [sys.executable, MOTOSERVE, "--latency-ms", str(latency_ms), "-H", "127.0.0.1", "-p", str(self.port)],
            stdout=self.log, stderr=subprocess.STDOUT, env=_emulator_environment(),
            preexec_fn=_end_with_parent(os.getpid()))
        try:
            self._wait_until_up()
        except BaseException:   # not started, or interrupted while starting: leave nothing behind
            self.proc.kill()
            self.proc.wait()
            self.log.close()
            raise

    def _wait_until_up(self):
        deadline = time.monotonic() + 60
        while True:
            try:
                requests.get(f"{self.url}/moto-api/", timeout=2)
                return
            except requests.ConnectionError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("AWS emulator did not start, see moto.log")
                time.sleep(0.2)

    def reset(self):
        requests.post(f"{self.url}/moto-api/reset", timeout=10).raise_for_status()

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.log.close()


def aws_environment(workdir, endpoint):
    """Environment that points boto3 at the emulator with dummy credentials."""
    creds = os.path.join(workdir, "credentials")
    config = os.path.join(workdir, "config")
    with open(creds, "w") as f:
        f.write("[default]\naws_access_key_id = testing\naws_secret_access_key = testing\n")
    with open(config, "w") as f:
        f.write(f"[default]\nregion = {REGION}\n")
    return {
        "AWS_ENDPOINT_URL": endpoint,
        "AWS_ACCESS_KEY_ID": "testing",
        "AWS_SECRET_ACCESS_KEY": "testing",
        "AWS_DEFAULT_REGION": REGION,
        "AWS_SHARED_CREDENTIALS_FILE": creds,
        "AWS_CONFIG_FILE": config,
        "AWS_EC2_METADATA_DISABLED": "true",
        "AWS_MAX_ATTEMPTS": "1",
        "AWS_RETRY_MODE": "standard",
    }


@pytest.fixture(scope="session")
def moto_server(tmp_path_factory):
    workdir = str(tmp_path_factory.mktemp("aws"))
    server = MotoServer(workdir)
    env = aws_environment(workdir, server.url)
    with pytest.MonkeyPatch.context() as mp:
        for k in ("AWS_PROFILE", "AWS_DEFAULT_PROFILE", "AWS_SESSION_TOKEN", "AWS_SECURITY_TOKEN"):
            mp.delenv(k, raising=False)
        for k, v in env.items():
            mp.setenv(k, v)
        server.env = env
        yield server
    server.stop()


@pytest.fixture
def aws(moto_server):
    """An empty emulated account; boto3's default session is restored afterwards."""
    moto_server.reset()
    saved = boto3.DEFAULT_SESSION
    try:
        yield moto_server
    finally:
        boto3.DEFAULT_SESSION = saved


# Milliseconds the slow emulator holds each request: long enough that the
# record threads of a benchlaunch run overlap for a while, short enough that a
# run of a few records takes seconds.
SLOW_LATENCY_MS = 50


@pytest.fixture(scope="session")
def slow_moto_server(tmp_path_factory):
    """A second emulator that answers every request SLOW_LATENCY_MS late, for
    runs a test must catch in the middle.  It is not the default endpoint:
    reach it through its ``env`` (for a program run) or ``client()``."""
    workdir = str(tmp_path_factory.mktemp("slow-aws"))
    server = MotoServer(workdir, latency_ms=SLOW_LATENCY_MS)
    server.env = aws_environment(workdir, server.url)
    server.client = lambda service: boto3.client(service, endpoint_url=server.url, region_name=REGION,
                                                 aws_access_key_id="testing", aws_secret_access_key="testing")
    yield server
    server.stop()


@pytest.fixture
def slow_aws(slow_moto_server):
    """An empty account on the slow emulator."""
    slow_moto_server.reset()
    return slow_moto_server


# ------------------------------------------------------------------ VPC layouts

def gateway_interface(ec2, subnet_id):
    """A network interface in the subnet with an Elastic IP associated, as a
    gateway instance has one.  Returns (interface id, public address, private address)."""
    eni = ec2.create_network_interface(SubnetId=subnet_id)["NetworkInterface"]
    eip = ec2.allocate_address(Domain="vpc")
    ec2.associate_address(AllocationId=eip["AllocationId"], NetworkInterfaceId=eni["NetworkInterfaceId"])
    return eni["NetworkInterfaceId"], eip["PublicIp"], eni["PrivateIpAddress"]


def routed_subnets(ec2, vpc_id, subnet_ids, prefixes=("0.0.0.0/0",), **target):
    """A route table of the VPC associated with the subnets, with one route per
    prefix to the target (NetworkInterfaceId=..., NatGatewayId=...).  Returns its id."""
    table = ec2.create_route_table(VpcId=vpc_id)["RouteTable"]["RouteTableId"]
    for prefix in prefixes:
        ec2.create_route(RouteTableId=table, DestinationCidrBlock=prefix, **target)
    for subnet_id in subnet_ids:
        ec2.associate_route_table(RouteTableId=table, SubnetId=subnet_id)
    return table
