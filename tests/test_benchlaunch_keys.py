"""benchlaunch's test key pair (with its key file and S3 copy) and Elastic IPs
against the AWS emulator (moto server).

The emulator computes key fingerprints from the public key, never refuses a
key pair or an allocation, and does not match an address associated through
a network interface by its instance id; those cases put a botocore Stubber on
a real client for the one call and say so.
"""
import errno
import os
import re
import stat

import boto3
import botocore.exceptions
import pytest
from botocore.stub import Stubber
from cryptography.hazmat.primitives import serialization

from lab.benchlaunch import launch, options
from lab.ports import free_port
from ulvena_testlibs.bin import benchlaunch

BUCKET = "ulvena-keys"
TAG_NAME = {"Name": "tag:Name", "Values": ["ulvena-test-ec2-key-pair"]}


def key_name(vpc_id):
    return f"ulvena-test-ec2-key-pair-{vpc_id}"


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def s3(aws):
    client = boto3.client("s3")
    client.create_bucket(Bucket=BUCKET)
    return client


def stored(s3):
    return [o["Key"] for o in s3.list_objects_v2(Bucket=BUCKET).get("Contents", [])]


def stubbed_ec2():
    client = boto3.client("ec2", region_name="us-east-1", endpoint_url="http://127.0.0.1:9",
                          aws_access_key_id="testing", aws_secret_access_key="testing")
    return client, Stubber(client)


def refuse(ec2, operation, code="UnauthorizedOperation"):
    """The emulator never refuses this call: a hook on the client raises the
    refusal the service would send, before the request goes out."""
    def refused(**_):
        raise botocore.exceptions.ClientError({"Error": {"Code": code, "Message": "refused"}}, operation)
    ec2.meta.events.register(f"before-call.ec2.{operation}", refused)


def tagged_key_pair(ec2, name, tag="ulvena-test-ec2-key-pair"):
    specs = [{"ResourceType": "key-pair", "Tags": [{"Key": "Name", "Value": tag}]}] if tag else []
    return ec2.create_key_pair(KeyName=name, TagSpecifications=specs)


# ------------------------------------------------------------------ create

def test_new_key_pair_with_its_key_file_and_s3_copy(ec2, s3, workdir, logs):
    vpc_id = "vpc-0abc"
    name = key_name(vpc_id)
    args = options(backup_folder="backups/nested", s3_bucket=BUCKET, tag_resource="team,net,env,lab")
    material = []
    ec2.meta.events.register("after-call.ec2.CreateKeyPair",
                             lambda parsed, **kw: material.append(parsed["KeyMaterial"]))
    assert benchlaunch.createKeyPair(ec2, s3, vpc_id, args) == name

    [pair] = ec2.describe_key_pairs(KeyNames=[name], IncludePublicKey=True)["KeyPairs"]
    assert pair["KeyType"] == "rsa"
    assert pair["Tags"] == [{"Key": "Name", "Value": "ulvena-test-ec2-key-pair"}, {"Key": "team", "Value": "net"},
                            {"Key": "env", "Value": "lab"}]

    path = workdir / "backups" / "nested" / f"{name}.pem"
    text = path.read_text()
    assert text == material[0] + "\n"
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    key = serialization.load_pem_private_key(text.encode(), password=None)
    public = key.public_key().public_bytes(serialization.Encoding.OpenSSH, serialization.PublicFormat.OpenSSH)
    assert pair["PublicKey"].split()[:2] == public.decode().split()[:2]

    relative = f"backups/nested/{name}.pem"
    assert stored(s3) == [relative]
    assert s3.get_object(Bucket=BUCKET, Key=relative)["Body"].read() == text.encode()
    assert logs()[:2] == [("INFO", f"- Create key pair {name}"), ("INFO", "  done")]


class WatchedOs:
    """The module's `os`, recording how the key file is opened, when its
    permissions are set and how it takes its place."""

    def __init__(self):
        self.events = []

    def open(self, path, flags, mode=0o777):
        self.events.append(("open", path, flags & (os.O_CREAT | os.O_EXCL | os.O_TRUNC | os.O_WRONLY), mode))
        return os.open(path, flags, mode)

    def fchmod(self, fd, mode):
        os.fchmod(fd, mode)
        st = os.fstat(fd)
        self.events.append(("fchmod", stat.S_IMODE(st.st_mode), st.st_size))

    def fsync(self, fd):
        st = os.fstat(fd)
        self.events.append(("fsync", "folder" if stat.S_ISDIR(st.st_mode) else "file", st.st_size))
        return os.fsync(fd)

    def replace(self, src, dst):
        self.events.append(("replace", src, dst, os.path.getsize(src)))
        return os.replace(src, dst)

    def __getattr__(self, name):
        return getattr(os, name)


@pytest.mark.parametrize("existing", [False, True])
def test_key_file_is_owner_only_before_the_key_goes_in(ec2, workdir, monkeypatch, existing):
    path = workdir / "backups" / f"{key_name('vpc-1')}.pem"
    if existing:
        path.parent.mkdir()
        path.write_text("an earlier key that is much longer than a new one would ever be\n" * 100)
        path.chmod(0o644)
    watched = WatchedOs()
    monkeypatch.setattr(benchlaunch, "os", watched)
    old_umask = os.umask(0)
    try:
        benchlaunch.createKeyPair(ec2, None, "vpc-1", options(backup_folder="backups", s3_bucket=""))
    finally:
        os.umask(old_umask)
    # a new file beside the key file, owner-only before the key goes in, on
    # the disk whole before it is renamed into place (the key may have no
    # other copy), and the rename on the disk too
    [opened, chmod, synced, replaced, _, folder_synced] = watched.events
    temporary = opened[1]
    assert os.path.dirname(temporary) == "backups" and temporary != f"backups/{path.name}"
    assert opened[2:] == (os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600)
    assert chmod == ("fchmod", 0o600, 0)
    assert synced == ("fsync", "file", path.stat().st_size)
    assert replaced[:3] == ("replace", temporary, f"backups/{path.name}") and replaced[3] == path.stat().st_size
    assert folder_synced[:2] == ("fsync", "folder")
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert path.read_text().startswith("-----BEGIN RSA PRIVATE KEY-----") and path.read_text().count("BEGIN") == 1
    assert sorted(p.name for p in path.parent.iterdir()) == [path.name]


@pytest.mark.parametrize("key_file", [True, False], ids=["key-file", "no-key-file"])
@pytest.mark.parametrize("dry_run", [False, True])
def test_existing_key_pair_is_reused_as_it_is(ec2, s3, workdir, logs, dry_run, key_file):
    name = key_name("vpc-2")
    tagged_key_pair(ec2, name)
    path = workdir / "backups" / f"{name}.pem"
    if key_file:
        path.parent.mkdir()
        path.write_text("the key kept when the pair was made\n")
    args = options(backup_folder="backups", s3_bucket=BUCKET, dry_run=dry_run)
    assert benchlaunch.createKeyPair(ec2, s3, "vpc-2", args) == name
    lines = [("INFO", f"- Create key pair {name}"), ("INFO", f"  Key {name} already exist")]
    if not key_file:
        # another backup folder, or a key file lost: the instances would get a
        # key nobody holds
        lines.append(("ERROR", f"  **Error** no key file backups/{name}.pem for key pair {name} - "
                               "benchlaunch --revert, then a new deploy, makes a fresh key pair"))
    assert logs() == lines
    assert path.exists() == key_file
    if key_file:
        assert path.read_text() == "the key kept when the pair was made\n"
    assert stored(s3) == []
    assert [k["KeyName"] for k in ec2.describe_key_pairs()["KeyPairs"]] == [name]


class FailingOs(WatchedOs):
    """The module's `os` with opening a new file refused: ``failure`` is raised."""

    def __init__(self, failure):
        super().__init__()
        self.failure = failure

    def open(self, path, flags, mode=0o777):
        raise self.failure


@pytest.mark.parametrize("failure", ["read-only folder", "key path is a folder", "interrupted"])
def test_key_pair_whose_key_cannot_be_kept_is_deleted_again(ec2, s3, workdir, monkeypatch, logs, failure):
    name = key_name("vpc-kf")
    path = f"backups/{name}.pem"
    (workdir / "backups").mkdir()
    if failure == "read-only folder":
        # root writes into a read-only folder regardless: the refusal is staged
        monkeypatch.setattr(benchlaunch, "os", FailingOs(OSError(errno.EROFS, "Read-only file system")))
        reason = "[Errno 30] Read-only file system"
        stop = SystemExit
    elif failure == "key path is a folder":
        (workdir / path).mkdir()
        reason = "[Errno 21] Is a directory"
        stop = SystemExit
    else:
        # Ctrl-C between creating the pair and writing its key
        monkeypatch.setattr(benchlaunch, "os", FailingOs(KeyboardInterrupt()))
        stop = KeyboardInterrupt
    args = options(backup_folder="backups", s3_bucket=BUCKET)

    with pytest.raises(stop) as stopped:
        benchlaunch.createKeyPair(ec2, s3, "vpc-kf", args)

    assert ec2.describe_key_pairs()["KeyPairs"] == []
    assert stored(s3) == []
    # no new file is left behind, whole or in part
    assert [p.name for p in (workdir / "backups").iterdir()] == ([name + ".pem"] if failure == "key path is a folder"
                                                                  else [])
    lines = logs()
    assert lines[:2] == [("INFO", f"- Create key pair {name}"), ("INFO", "  done")]
    if stop is SystemExit:
        assert stopped.value.code == 1
        [(level, line)] = lines[2:]
        assert level == "ERROR" and line.startswith(f"  **Error** cannot write key file {path}: {reason}")
        assert line.endswith(f" - key pair {name} deleted again")
    else:
        assert lines[2:] == []

    # the next run makes a fresh pair and keeps its key
    monkeypatch.setattr(benchlaunch, "os", os)
    if failure == "key path is a folder":
        (workdir / path).rmdir()
    assert benchlaunch.createKeyPair(ec2, s3, "vpc-kf", args) == name
    assert (workdir / path).read_text().startswith("-----BEGIN RSA PRIVATE KEY-----")
    assert stored(s3) == [path]


def test_a_key_pair_that_cannot_be_deleted_again_is_not_said_to_be(ec2, s3, workdir, logs):
    name = key_name("vpc-kd")
    path = f"backups/{name}.pem"
    (workdir / path).mkdir(parents=True)     # the key file cannot take its place
    refuse(ec2, "DeleteKeyPair")

    with pytest.raises(SystemExit):
        benchlaunch.createKeyPair(ec2, s3, "vpc-kd", options(backup_folder="backups", s3_bucket=BUCKET))

    assert [p["KeyName"] for p in ec2.describe_key_pairs()["KeyPairs"]] == [name]
    assert logs()[2:] == [
        ("ERROR", f"  **Error** cannot delete key pair {name} again: An error occurred (UnauthorizedOperation) "
                  "when calling the DeleteKeyPair operation: refused"),
        ("ERROR", f"  **Error** cannot write key file {path}: [Errno 21] Is a directory: '{path}'")]


@pytest.mark.parametrize("kind, described", [("fifo", "a FIFO"), ("null-device", "a character device")])
def test_a_device_or_fifo_at_the_key_files_name_is_refused(ec2, s3, workdir, logs, special_file, kind, described):
    """The private key never goes where something else would read it: the
    pair is deleted again and the run stops, as when the file cannot be
    written at all."""
    name = key_name("vpc-sf")
    path = f"backups/{name}.pem"
    (workdir / "backups").mkdir()
    special = special_file(workdir / path, kind)

    with pytest.raises(SystemExit) as stopped:
        benchlaunch.createKeyPair(ec2, s3, "vpc-sf", options(backup_folder="backups", s3_bucket=BUCKET))

    assert stopped.value.code == 1
    assert logs()[2:] == [("ERROR", f"  **Error** cannot write key file {path}: [Errno 17] Not a regular file "
                                    f"({described}): '{path}' - key pair {name} deleted again")]
    assert special.intact() and os.listdir(workdir / "backups") == [f"{name}.pem"]
    if kind == "fifo":
        assert special.written() == b""
    assert ec2.describe_key_pairs()["KeyPairs"] == [] and stored(s3) == []


def test_dry_run_creates_nothing(ec2, s3, workdir, logs):
    name = key_name("vpc-3")
    args = options(backup_folder="backups", s3_bucket=BUCKET, dry_run=True)
    assert benchlaunch.createKeyPair(ec2_client=ec2, s3_client=s3, vpcId="vpc-3", args=args) == name
    assert logs() == [("INFO", f"- Create key pair {name}")]
    assert ec2.describe_key_pairs()["KeyPairs"] == []
    assert not (workdir / "backups").exists()
    assert stored(s3) == []


def test_untagged_key_pair_of_the_name(ec2, workdir, logs):
    name = key_name("vpc-4")
    tagged_key_pair(ec2, name, tag=None)
    assert benchlaunch.getAwsKey(ec2, "vpc-4") == {"fingerprint": ""}
    benchlaunch.deleteKeyPair(ec2, name, options())
    with pytest.raises(SystemExit) as stop:
        benchlaunch.createKeyPair(ec2, None, "vpc-4", options())
    assert stop.value.code == 1
    assert logs() == [
        ("INFO", f"  Key {name} not found in AWS KMS"),
        ("INFO", f"- Delete key pair {name}"), ("INFO", f"  Key not found: {name}"),
        ("INFO", f"- Create key pair {name}"), ("INFO", f"  Key pair {name} already existed"),
        ("ERROR", "  Failed to create private key"),
    ]
    assert len(ec2.describe_key_pairs()["KeyPairs"]) == 1
    assert not (workdir / "backup").exists()


def lookup_params(name):
    return {"Filters": [TAG_NAME, {"Name": "key-name", "Values": [name]}], "IncludePublicKey": True}


@pytest.mark.parametrize("refusal, lines", [
    ("InvalidKeyPair.Format", []),
    ("no key material", []),
    ("not a client error", ["  **Error** "]),
])
def test_failed_creation_stops_the_run(workdir, logs, refusal, lines):
    # the emulator never refuses a key pair
    client, stub = stubbed_ec2()
    name = key_name("vpc-5")
    stub.add_response("describe_key_pairs", {"KeyPairs": []}, lookup_params(name))
    if refusal == "no key material":
        stub.add_response("create_key_pair", {"KeyName": name})
    elif refusal != "not a client error":        # the stubber then refuses an unexpected call itself
        stub.add_client_error("create_key_pair", refusal)
    with stub, pytest.raises(SystemExit) as stop:
        benchlaunch.createKeyPair(client, None, "vpc-5", options(backup_folder="backups"))
    assert stop.value.code == 1
    got = logs()
    assert got[0] == ("INFO", f"- Create key pair {name}")
    assert got[-1] == ("ERROR", "  Failed to create private key")
    assert [line[:len(p)] for (_, line), p in zip(got[1:-1], lines)] == lines and len(got) == 2 + len(lines)
    assert not (workdir / "backups").exists()


def test_failed_lookup_stops_the_run(aws, logs):
    dead = boto3.client("ec2", endpoint_url=f"http://127.0.0.1:{free_port()}")
    with pytest.raises(SystemExit) as stop:
        benchlaunch.createKeyPair(dead, None, "vpc-6", options())
    assert stop.value.code == 1
    [first, (level, line)] = logs()
    assert level == "ERROR" and line.startswith("  **Error** Could not connect to the endpoint URL")


# ------------------------------------------------------------------ fingerprint

def test_fingerprint_of_the_key_pair(ec2, logs):
    name = key_name("vpc-7")
    created = tagged_key_pair(ec2, name)
    assert benchlaunch.getAwsKey(ec2_client=ec2, vpcId="vpc-7") == {"fingerprint": created["KeyFingerprint"]}
    assert benchlaunch.getAwsKey(ec2, "vpc-other") == {"fingerprint": ""}
    assert logs() == [("INFO", f"  Found key {name} in AWS KMS"),
                      ("INFO", f"  Key {key_name('vpc-other')} not found in AWS KMS")]


def test_fingerprint_lookup_failure(aws, logs):
    dead = boto3.client("ec2", endpoint_url=f"http://127.0.0.1:{free_port()}")
    assert benchlaunch.getAwsKey(dead, "vpc-8") == {"fingerprint": ""}
    [(level, line)] = logs()
    assert level == "ERROR" and line.startswith("  **Error** Could not connect")


# ------------------------------------------------------------------ delete

@pytest.mark.parametrize("dry_run", [False, True])
def test_delete_key_pair(ec2, logs, dry_run):
    name = key_name("vpc-9")
    pair_id = tagged_key_pair(ec2, name)["KeyPairId"]
    assert benchlaunch.deleteKeyPair(ec2_client=ec2, keyname=name, args=options(dry_run=dry_run)) is None
    assert logs() == [("INFO", f"- Delete key pair {name}"), ("INFO", f"  {pair_id}")]
    assert len(ec2.describe_key_pairs()["KeyPairs"]) == (1 if dry_run else 0)


def test_failed_delete_is_logged(logs):
    # the emulator never refuses a deletion
    client, stub = stubbed_ec2()
    stub.add_response("describe_key_pairs", {"KeyPairs": [{"KeyPairId": "key-1"}]}, lookup_params("k"))
    stub.add_client_error("delete_key_pair", "UnauthorizedOperation", expected_params={"KeyName": "k"})
    with stub:
        assert benchlaunch.deleteKeyPair(client, "k", options()) is None
    lines = logs()
    assert lines[:2] == [("INFO", "- Delete key pair k"), ("INFO", "  key-1")]
    assert lines[2][0] == "ERROR" and lines[2][1].startswith("  **Error** An error occurred (UnauthorizedOperation)")


# ------------------------------------------------------------------ Elastic IPs

def primary_interface(ec2, iid):
    instance = ec2.describe_instances(InstanceIds=[iid])["Reservations"][0]["Instances"][0]
    return instance["NetworkInterfaces"][0]["NetworkInterfaceId"]


@pytest.mark.parametrize("rt_tags, extra", [
    (None, []), ("", []), ("team,net,env,lab", [{"Key": "team", "Value": "net"}, {"Key": "env", "Value": "lab"}]),
])
def test_associate_eip(ec2, vpc, logs, rt_tags, extra):
    [iid] = launch(ec2, vpc, public=False)
    eni = primary_interface(ec2, iid)
    assert benchlaunch.associateEIP(ec2, eni, options(tag_resource=rt_tags)) is None
    [address] = ec2.describe_addresses()["Addresses"]
    assert address["NetworkInterfaceId"] == eni and address["Domain"] == "vpc"
    # the interface's VPC last: a revert of that VPC finds by it an address
    # that a stopped run left associated with nothing
    assert address["Tags"] == [{"Key": "Name", "Value": "ulvena-test-ec2-eip"}] + extra + [
        {"Key": "ulvena-test-ec2-vpc", "Value": vpc.id}]
    assert logs() == [("INFO", "- Allocate EIP"),
                      ("INFO", f"  allocated EIP {address['PublicIp']} {address['AllocationId']}")]


@pytest.mark.parametrize("release", ["released", "refused"])
def test_failed_association_releases_the_address_again(ec2, vpc, logs, release):
    """Teardown finds an Elastic IP through its instance: one left
    unassociated would stay allocated until a revert of its whole VPC."""
    [iid] = launch(ec2, vpc, public=False)
    eni = primary_interface(ec2, iid)
    refuse(ec2, "AssociateAddress", "Gateway.NotAttached")
    if release == "refused":
        refuse(ec2, "ReleaseAddress")
    with pytest.raises(botocore.exceptions.ClientError, match="Gateway.NotAttached"):
        benchlaunch.associateEIP(ec2, eni, options())

    addresses = ec2.describe_addresses()["Addresses"]
    lines = logs()
    assert lines[0] == ("INFO", "- Allocate EIP")
    # the address may be gone again: what was allocated is known from the log alone
    level, allocated = lines[1]
    match = re.fullmatch(r"  allocated EIP (\d+\.\d+\.\d+\.\d+) (eipalloc-\w+)", allocated)
    assert level == "INFO" and match
    ip, alloc = match.groups()
    failed = f"  **Error** cannot associate EIP {ip} {alloc} with {eni}: An error occurred (Gateway.NotAttached)"
    if release == "released":
        assert addresses == []
        [(level, line)] = lines[2:]
        assert level == "ERROR" and line.startswith(failed) and line.endswith(" - EIP released again")
    else:
        # never said to be released when it is not
        assert [a["AllocationId"] for a in addresses] == [alloc]
        assert [level for level, _ in lines[2:]] == ["ERROR", "ERROR"]
        assert lines[2][1] == f"  **Error** cannot release EIP {ip} {alloc} again: An error occurred " \
                              "(UnauthorizedOperation) when calling the ReleaseAddress operation: refused"
        assert lines[3][1].startswith(failed) and "released" not in lines[3][1]


def test_allocation_without_an_id(logs):
    # the emulator always allocates
    client, stub = stubbed_ec2()
    stub.add_response("describe_network_interfaces", {"NetworkInterfaces": [{"VpcId": "vpc-1"}]},
                      {"NetworkInterfaceIds": ["eni-1"]})
    stub.add_response("allocate_address", {"PublicIp": "198.51.100.1"}, {"Domain": "vpc", "TagSpecifications": [
        {"ResourceType": "elastic-ip", "Tags": [{"Key": "Name", "Value": "ulvena-test-ec2-eip"},
                                                {"Key": "ulvena-test-ec2-vpc", "Value": "vpc-1"}]}]})
    with stub:
        assert benchlaunch.associateEIP(client, "eni-1", options()) is None
    assert logs() == [("INFO", "- Allocate EIP"), ("INFO", "  **Error** fail to allocate EIP")]


def test_allocation_id_of_the_instances_address(logs):
    # the emulator does not match an address associated through a network
    # interface by its instance id
    client, stub = stubbed_ec2()
    stub.add_response("describe_addresses", {"Addresses": [{"AllocationId": "eipalloc-1"}, {"AllocationId": "x"}]},
                      {"Filters": [{"Name": "instance-id", "Values": ["i-1"]}], "PublicIps": ["198.51.100.1"]})
    with stub:
        assert benchlaunch.getEipAllocationId(ec2_client=client, insId="i-1", public_ip="198.51.100.1") == "eipalloc-1"
    assert logs() == []


def test_allocation_id_without_an_address(ec2, vpc):
    [iid] = launch(ec2, vpc)
    public = ec2.describe_instances(InstanceIds=[iid])["Reservations"][0]["Instances"][0]["PublicIpAddress"]
    assert benchlaunch.getEipAllocationId(ec2, iid, public) is None     # an address assigned at launch
    elsewhere = ec2.allocate_address(Domain="vpc")["PublicIp"]
    assert benchlaunch.getEipAllocationId(ec2, iid, elsewhere) is None  # an Elastic IP of no instance


def test_allocation_id_lookup_errors_reach_the_caller():
    client, stub = stubbed_ec2()
    stub.add_client_error("describe_addresses", "UnauthorizedOperation")
    with stub, pytest.raises(botocore.exceptions.ClientError):
        benchlaunch.getEipAllocationId(client, "i-1", "198.51.100.1")


@pytest.mark.parametrize("dry_run", [False, True])
def test_release_eip(ec2, logs, dry_run):
    address = ec2.allocate_address(Domain="vpc")
    ip, alloc = address["PublicIp"], address["AllocationId"]
    assert benchlaunch.releaseEIP(ec2, ip, alloc, "i-1", options(dry_run=dry_run)) is None
    assert logs() == [("INFO", f"- Delete EIP {ip} {alloc} for i-1")]
    assert len(ec2.describe_addresses()["Addresses"]) == (1 if dry_run else 0)


def test_failed_release_reaches_the_caller(ec2, logs):
    with pytest.raises(botocore.exceptions.ClientError):
        benchlaunch.releaseEIP(ec2, "198.51.100.1", "eipalloc-0000", "i-1", options())
    assert logs() == [("INFO", "- Delete EIP 198.51.100.1 eipalloc-0000 for i-1")]
