"""berthseek's NAT-gateway road (sub-command natgw), run as a subprocess
against the AWS emulator (see test_berthseek.py for how it reaches it).

No controller takes part on this road.  The run's exit status stays 0 when
the discovery logs errors and returns: only the stops of the road itself (no
public NAT gateway, an information-only run) set it.
"""
import json
import os
import resource
import stat

import boto3
import pytest

from lab.aws import REGION, routed_subnets
from test_berthseek import BACKUP, LOG, berthseek, common, ec2, expected_file, subnet, workdir  # noqa: F401

BUCKET = "ulvena-berth-results"
VIRTUAL = "virtual-natgw-"   # Globals.VIRTUAL_NATGW


def nat_gateway(ec2, subnet_id, connectivity="public"):
    kwargs = {"ConnectivityType": connectivity}
    if connectivity == "public":
        kwargs["AllocationId"] = ec2.allocate_address(Domain="vpc")["AllocationId"]
    natgw = ec2.create_nat_gateway(SubnetId=subnet_id, **kwargs)["NatGateway"]
    address = natgw["NatGatewayAddresses"][0]
    return natgw["NatGatewayId"], address.get("PublicIp"), address["PrivateIp"]


def nat_record(nat_id, private_ip, public_ip, gw_subnet, gw_cidr, private_subnet="", private_cidr="", gw_ip=""):
    return [("nat_gw_id", nat_id), ("gw_private_ip", private_ip), ("gw_public_ip", public_ip),
            ("gw_subnet_id", gw_subnet), ("gw_subnet_cidr", gw_cidr), ("private_subnet_id", private_subnet),
            ("private_subnet_cidr", private_cidr), ("private_subnet_gw_ip", gw_ip)]


@pytest.fixture
def nats(ec2):
    """Two public NAT gateways in two zones and a private one (never used).
    The first serves two subnets of its own zone and one of another zone (its
    record names the first of its zone that EC2 lists, "app-a"); the second
    serves one subnet of its zone."""
    vpc = ec2.create_vpc(CidrBlock="10.30.0.0/16")["Vpc"]["VpcId"]
    pub_a = subnet(ec2, vpc, "10.30.0.0/24", "us-east-1a")
    pub_b = subnet(ec2, vpc, "10.30.1.0/24", "us-east-1b")
    pa1 = subnet(ec2, vpc, "10.30.10.0/24", "us-east-1a", name="app-a")
    pa2 = subnet(ec2, vpc, "10.30.2.0/24", "us-east-1b")
    pb1 = subnet(ec2, vpc, "10.30.20.0/24", "us-east-1b")
    pa3 = subnet(ec2, vpc, "10.30.11.0/24", "us-east-1a")
    nat_a = nat_gateway(ec2, pub_a)
    nat_b = nat_gateway(ec2, pub_b)
    nat_private = nat_gateway(ec2, pub_a, "private")
    routed_subnets(ec2, vpc, [pa1, pa2, pa3], NatGatewayId=nat_a[0])
    in_zone_a = [s["SubnetId"] for s in ec2.describe_subnets(SubnetIds=[pa1, pa2, pa3])["Subnets"]
                 if s["AvailabilityZone"] == "us-east-1a"]
    assert in_zone_a == [pa1, pa3]
    routed_subnets(ec2, vpc, [pb1], NatGatewayId=nat_b[0])
    return {"vpc": vpc, "pub_a": pub_a, "pub_b": pub_b, "pa1": pa1, "pa2": pa2, "pa3": pa3, "pb1": pb1,
            "nat_a": nat_a, "nat_b": nat_b, "nat_private": nat_private}


def record_a(n):
    nat_id, public_ip, private_ip = n["nat_a"]
    return nat_record(nat_id, private_ip, public_ip, n["pub_a"], "10.30.0.0/24", n["pa1"], "10.30.10.0/24",
                      "10.30.10.1")


def record_b(n):
    nat_id, public_ip, private_ip = n["nat_b"]
    return nat_record(nat_id, private_ip, public_ip, n["pub_b"], "10.30.1.0/24", n["pb1"], "10.30.20.0/24",
                      "10.30.20.1")


def write_history(workdir, entries):
    folder = workdir / BACKUP
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "history.json").write_text(json.dumps([{"natgws": entries, "other": 1}, {"ignored": True}]))


def test_natgw_writes_records_and_stores_them_in_s3(berthseek, nats, workdir):
    s3 = boto3.client("s3", region_name=REGION)
    s3.create_bucket(Bucket=BUCKET)
    run = berthseek(*common(nats["vpc"], "--s3_bucket", BUCKET), "natgw")
    assert run.status == 0, run.stderr
    written = (workdir / BACKUP / "subnet.config").read_text()
    assert written == expected_file([record_a(nats), record_b(nats)])
    assert "test.config:\n" + written[:-1] + "\n" in run.stderr
    stored = {o["Key"] for o in s3.list_objects_v2(Bucket=BUCKET)["Contents"]}
    assert stored == {f"{BACKUP}/subnet.config", f"{BACKUP}/{LOG}"}
    body = s3.get_object(Bucket=BUCKET, Key=f"{BACKUP}/subnet.config")["Body"].read().decode()
    assert body == written
    log = s3.get_object(Bucket=BUCKET, Key=f"{BACKUP}/{LOG}")["Body"].read().decode()
    assert "test.config:" in log and f"- Upload ./{BACKUP}/subnet.config to S3" in log


def test_a_test_config_cut_short_is_never_left_at_its_name(berthseek, nats, workdir):
    """A file-size limit stops the write half-way (a full disk does the
    same).  A broken file at the test config's name would be found by the
    next run, which says "- Found" and keeps it."""
    (workdir / BACKUP / "log").mkdir(parents=True)
    # the log, which holds the records too, is kept out of the limit's way
    (workdir / BACKUP / LOG).symlink_to(os.devnull)

    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (256, 256))

    run = berthseek(*common(nats["vpc"]), "natgw", preexec_fn=limit)

    assert "test.config:" in run.stderr                     # it got as far as the write
    assert run.status == 1 and "OSError: [Errno 27] File too large" in run.stderr
    assert sorted(p.name for p in (workdir / BACKUP).iterdir()) == ["log"]
    run = berthseek(*common(nats["vpc"]), "natgw")
    assert run.status == 0, run.stderr
    written = workdir / BACKUP / "subnet.config"
    assert written.read_text() == expected_file([record_a(nats), record_b(nats)])
    umask = os.umask(0)
    os.umask(umask)
    assert stat.S_IMODE(written.stat().st_mode) == 0o666 & ~umask    # as open("w") makes it


def test_a_link_at_the_test_configs_name_is_followed(berthseek, nats, workdir):
    (workdir / BACKUP).mkdir(parents=True)
    (workdir / "kept").mkdir()
    (workdir / BACKUP / "subnet.config").symlink_to("../../kept/subnet.config")
    run = berthseek(*common(nats["vpc"]), "natgw")
    assert run.status == 0, run.stderr
    assert os.readlink(workdir / BACKUP / "subnet.config") == "../../kept/subnet.config"
    assert (workdir / "kept/subnet.config").read_text() == expected_file([record_a(nats), record_b(nats)])


def test_natgw_with_history(berthseek, nats, workdir):
    nat_a, nat_b = nats["nat_a"], nats["nat_b"]
    write_history(workdir, [
        {"nat_gw_id": f"{VIRTUAL}1", "subnet_id": "subnet-v1", "eip": "203.0.113.5",
         "subnet_cidr": "10.99.0.0/24", "az": "us-east-1a"},
        {"nat_gw_id": "nat-spoke-side", "eip": nat_b[1],
         "target_spoke": {"nat_gw_id": "nat-target-1", "subnet_id": "subnet-t1", "eip": "203.0.113.9",
                          "subnet_cidr": "10.98.0.0/24", "az": "us-east-1b"}},
        {"nat_gw_id": "nat-listed", "eip": nat_a[1], "target_spoke": None},
        {"nat_gw_id": f"{VIRTUAL}2", "subnet_id": "subnet-v2", "eip": "203.0.113.6",
         "subnet_cidr": "10.97.0.0/24", "az": "us-east-1c"},
    ])
    run = berthseek(*common(nats["vpc"]), "natgw")
    # errors were logged, yet this road ends with status 0
    assert run.status == 0, run.stderr
    assert f"- found {BACKUP}/history.json" in run.log
    assert "  **Error** cannot find a private subnet that points to NAT gw nat-target-1" in run.log
    assert f"  **Error** cannot find a private subnet that points to NAT gw {VIRTUAL}2 in the same AZ us-east-1c" \
        in run.log
    # history records first; nat_b is listed only as a target spoke's own address, so it is left out
    assert (workdir / BACKUP / "subnet.config").read_text() == expected_file([
        nat_record(f"{VIRTUAL}1", None, "203.0.113.5", "subnet-v1", "10.99.0.0/24",
                   nats["pa1"], "10.30.10.0/24", "10.30.10.1"),
        nat_record("nat-target-1", None, "203.0.113.9", "subnet-t1", "10.98.0.0/24"),
        nat_record(f"{VIRTUAL}2", None, "203.0.113.6", "subnet-v2", "10.97.0.0/24"),
        record_a(nats),
    ])


def test_natgw_info_ignores_history_and_writes_nothing(berthseek, nats, workdir):
    s3 = boto3.client("s3", region_name=REGION)
    s3.create_bucket(Bucket=BUCKET)
    write_history(workdir, [])
    (workdir / BACKUP / "subnet.config").write_text("kept")
    run = berthseek(*common(nats["vpc"], "--info", "--s3_bucket", BUCKET), "natgw")
    assert run.status == 0, run.stderr
    assert (workdir / BACKUP / "subnet.config").read_text() == "kept"
    assert "history.json" not in run.log and "test.config:" not in run.log
    assert "Contents" not in s3.list_objects_v2(Bucket=BUCKET)
    nat_a, nat_b = nats["nat_a"], nats["nat_b"]
    listing = [line for line in run.stderr.splitlines()
               if line.endswith("assigned to subnet(s):") or line.startswith("  10.30.")]
    # subnets sorted by CIDR as text: 10.30.10.0/24 before 10.30.2.0/24
    assert listing == [
        f"- {nat_a[0]} {nat_a[1]} assigned to subnet(s):",
        f"  10.30.10.0/24 us-east-1a {nats['pa1']} app-a",
        f"  10.30.11.0/24 us-east-1a {nats['pa3']}",
        f"  10.30.2.0/24 us-east-1b {nats['pa2']}",
        f"- {nat_b[0]} {nat_b[1]} assigned to subnet(s):",
        f"  10.30.20.0/24 us-east-1b {nats['pb1']}",
    ]


@pytest.mark.parametrize("content", [
    "not json at all",
    json.dumps({"natgws": []}),
    json.dumps([{"gateways": []}]),
    json.dumps([{"natgws": [{"eip": "203.0.113.1"}]}]),
    None,   # a folder stands where the file should be
])
def test_unreadable_history_is_an_error(berthseek, nats, workdir, content):
    folder = workdir / BACKUP
    folder.mkdir(parents=True)
    if content is None:
        (folder / "history.json").mkdir()
    else:
        (folder / "history.json").write_text(content)
    run = berthseek(*common(nats["vpc"]), "natgw")
    assert run.status == 0, run.stderr
    assert "- failed to read natgws from history.json" in run.stderr.splitlines()
    assert (folder / "subnet.config").read_text() == "[]\n"


def test_empty_history_leaves_no_gateway(berthseek, nats, workdir):
    write_history(workdir, [])
    run = berthseek(*common(nats["vpc"]), "natgw")
    assert run.status == 0
    assert "failed to read" not in run.log
    assert (workdir / BACKUP / "subnet.config").read_text() == "[]\n"


def test_vpc_without_public_nat_gateway_stops(berthseek, ec2, workdir):
    vpc = ec2.create_vpc(CidrBlock="10.40.0.0/16")["Vpc"]["VpcId"]
    nat_gateway(ec2, subnet(ec2, vpc, "10.40.0.0/24"), "private")
    run = berthseek(*common(vpc), "natgw")
    assert run.status == 1
    assert f"  **Error** No available public NAT gateway found in {vpc}" in run.stderr
    assert not (workdir / BACKUP / "subnet.config").exists()


@pytest.fixture
def zones(ec2):
    """A public NAT gateway whose one private subnet lies in another zone, and
    one that no route table names."""
    vpc = ec2.create_vpc(CidrBlock="10.50.0.0/16")["Vpc"]["VpcId"]
    pub = subnet(ec2, vpc, "10.50.0.0/24", "us-east-1a")
    other_zone = subnet(ec2, vpc, "10.50.5.0/24", "us-east-1b")
    nat = nat_gateway(ec2, pub)
    lone_pub = subnet(ec2, vpc, "10.50.1.0/24", "us-east-1a")
    lone = nat_gateway(ec2, lone_pub)
    routed_subnets(ec2, vpc, [other_zone], NatGatewayId=nat[0])
    return {"vpc": vpc, "pub": pub, "other_zone": other_zone, "nat": nat, "lone_pub": lone_pub, "lone": lone}


def test_gateway_without_private_subnet_in_its_zone(berthseek, zones, workdir):
    vpc, pub, lone_pub = zones["vpc"], zones["pub"], zones["lone_pub"]
    nat_id, public_ip, private_ip = zones["nat"]
    lone_id, lone_public, lone_private = zones["lone"]

    run = berthseek(*common(vpc), "natgw")
    assert run.status == 0
    assert f"  **Error** cannot find a private subnet that points to NAT gw {nat_id} in the same AZ us-east-1a" \
        in run.log
    assert f"  **Error** cannot find a private subnet that points to NAT gw {lone_id}\n" in run.log + "\n"
    assert (workdir / BACKUP / "subnet.config").read_text() == expected_file([
        nat_record(nat_id, private_ip, public_ip, pub, "10.50.0.0/24"),
        nat_record(lone_id, lone_private, lone_public, lone_pub, "10.50.1.0/24"),
    ])


def test_info_run_names_a_gateway_without_private_subnet(berthseek, zones, workdir):
    nat_id, public_ip, _ = zones["nat"]
    lone_id, lone_public, _ = zones["lone"]
    run = berthseek(*common(zones["vpc"], "--info"), "natgw")
    assert run.status == 0, run.stderr
    lines = run.stderr.splitlines()
    # listed whatever its zone; the gateway without subnets is named, not an error
    assert f"- {nat_id} {public_ip} assigned to subnet(s):" in lines
    assert f"  10.50.5.0/24 us-east-1b {zones['other_zone']}" in lines
    assert f"- No private subnet points to NAT gw {lone_id} {lone_public}" in lines
    assert "**Error**" not in run.log
    assert not (workdir / BACKUP / "subnet.config").exists()


def test_empty_bucket_name_uploads_nothing(berthseek, nats, workdir):
    run = berthseek(*common(nats["vpc"], "--s3_bucket", ""), "natgw")
    assert run.status == 0, run.stderr
    assert (workdir / BACKUP / "subnet.config").exists()
    assert "Upload" not in run.log
