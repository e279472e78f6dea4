"""S3 uploads, listing, downloads, deletes, key fingerprints and the backup
facade, against the local AWS emulator (moto server).

moto always answers a listing with pages of 1,000 keys; the paging tests
therefore put a botocore Stubber on a real S3 client for list_objects_v2 (and
the calls that interleave with it), which also checks the exact order of the
requests.
"""
import datetime
import itertools
import logging
import os
import subprocess

import boto3
import botocore.exceptions
import pytest
from boto3.exceptions import S3UploadFailedError
from botocore.stub import Stubber
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import dsa, ec, ed25519, rsa

from lab.ports import free_port
from ulvena_testlibs.bin.core.Globals import Globals
from ulvena_testlibs.bin.lib import s3

BUCKET = "ulvena-backups"
LOGGER = "ulvena_testlibs.bin.lib.s3"
ALERT_UPLOAD = "  **Alert** failed to read S3 bucket name for upload"
ALERT_LIST = "  **Alert** failed to listAllFiles - no access to S3."


@pytest.fixture
def client(aws):
    c = boto3.client("s3")
    c.create_bucket(Bucket=BUCKET)
    return c


@pytest.fixture
def dead_client():
    """An S3 client whose endpoint refuses connections (the emulator is down)."""
    return boto3.client("s3", endpoint_url=f"http://127.0.0.1:{free_port()}", region_name="us-east-1",
                        aws_access_key_id="testing", aws_secret_access_key="testing")


@pytest.fixture
def stub_client():
    """A real S3 client that never reaches the network; a Stubber answers it."""
    c = boto3.client("s3", region_name="us-east-1", endpoint_url="http://127.0.0.1:9",
                     aws_access_key_id="testing", aws_secret_access_key="testing")
    with Stubber(c) as stubber:
        yield c, stubber
        stubber.assert_no_pending_responses()


@pytest.fixture
def logs(caplog, monkeypatch):
    """The module logger's records as (level, message), captured directly."""
    logger = logging.getLogger(LOGGER)
    monkeypatch.setattr(logger, "disabled", False)
    monkeypatch.setattr(logger, "propagate", False)
    caplog.handler.setLevel(logging.DEBUG)
    logger.addHandler(caplog.handler)
    monkeypatch.setattr(logger, "level", logging.DEBUG)
    yield lambda: [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]
    logger.removeHandler(caplog.handler)


@pytest.fixture
def dry_run(monkeypatch):
    monkeypatch.setattr(Globals, "dry_run", True)


@pytest.fixture
def live_run(monkeypatch):
    monkeypatch.setattr(Globals, "dry_run", False)


def stored(client):
    return {o["Key"]: client.get_object(Bucket=BUCKET, Key=o["Key"])["Body"].read()
            for o in client.list_objects_v2(Bucket=BUCKET).get("Contents", [])}


def put(client, *keys):
    for key in keys:
        client.put_object(Bucket=BUCKET, Key=key, Body=f"body of {key}".encode())


def write(path, text="x"):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


def info(*lines):
    return [("INFO", line) for line in lines]


# ---------------------------------------------------------------- uploads

@pytest.mark.parametrize("base", [".", "{tmp}/"], ids=["dot", "absolute-with-slash"])
def test_upload_file_stores_under_relative_path(client, logs, live_run, tmp_path, monkeypatch, base):
    monkeypatch.chdir(tmp_path)
    write(tmp_path / "run1/log/app.log", "log text")
    base = base.format(tmp=tmp_path)

    assert s3.uploadFile(client, base, "run1/log/app.log", BUCKET) is None

    local = f"{base}/run1/log/app.log"
    assert stored(client) == {"run1/log/app.log": b"log text"}
    assert logs() == info(f"- Upload {local} to S3", f"  {local} to {BUCKET}/run1/log/app.log")


@pytest.mark.parametrize("rel, keys", [
    ("run1", {"run1/a.txt", "run1/sub/b.txt", "run1/sub/deeper/c.txt"}),
    ("run1/", {"run1//a.txt", "run1/sub/b.txt", "run1/sub/deeper/c.txt"}),
])
def test_upload_all_files_stores_the_tree(client, logs, live_run, tmp_path, rel, keys):
    data = tmp_path / "data"
    for name in ("run1/a.txt", "run1/sub/b.txt", "run1/sub/deeper/c.txt", "elsewhere.txt"):
        write(data / name, name)

    s3.uploadAllFiles(client, str(data), rel, BUCKET)

    objects = stored(client)
    assert set(objects) == keys
    assert objects["run1/sub/b.txt"] == b"run1/sub/b.txt"
    lines = logs()
    assert lines[0] == ("INFO", f"- Upload {data}/{rel} to S3")
    # one line per file: the local path the walk gives, and its key
    assert sorted(lines[1:]) == sorted(info(*(f"  {data}/{key} to {BUCKET}/{key}" for key in keys)))


def test_upload_facade_uses_the_working_directory(client, live_run, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    write(tmp_path / "bk/log/ulvena_testlibs.log", "run log")
    write(tmp_path / "bk/cfg/out.json", "{}")

    cmd = s3.S3BackupCmd(client, ".", BUCKET, "bk/log/ulvena_testlibs.log")
    assert cmd.uploadAFile() is None
    cmd.relative_path = "bk/cfg"          # a later value of the attribute is used
    assert cmd.upload() is None
    cmd.relative_path = "bk/log/ulvena_testlibs.log"
    cmd.upload()                          # a file, not a folder: nothing stored

    assert stored(client) == {"bk/log/ulvena_testlibs.log": b"run log", "bk/cfg/out.json": b"{}"}


def test_dry_run_logs_what_a_live_run_logs_and_stores_nothing(client, logs, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    write(tmp_path / "bk/a.txt")
    write(tmp_path / "bk/sub/b.txt")

    def run():
        s3.uploadFile(client, ".", "bk/a.txt", BUCKET)
        s3.uploadAllFiles(client, ".", "bk", BUCKET)

    monkeypatch.setattr(Globals, "dry_run", True)
    run()
    dry_lines = logs()
    assert stored(client) == {}

    monkeypatch.setattr(Globals, "dry_run", False)
    run()
    assert logs()[len(dry_lines):] == dry_lines
    assert set(stored(client)) == {"bk/a.txt", "bk/sub/b.txt"}


@pytest.mark.parametrize("upload", [s3.uploadFile, s3.uploadAllFiles])
@pytest.mark.parametrize("dry", [False, True])
def test_upload_without_bucket_or_client(logs, monkeypatch, tmp_path, upload, dry):
    monkeypatch.setattr(Globals, "dry_run", dry)
    write(tmp_path / "bk/a.txt")
    never_used = object()  # any call on it would fail

    assert upload(never_used, str(tmp_path), "bk", None) is None
    assert logs() == info(f"- Upload {tmp_path}/bk to S3", ALERT_UPLOAD)

    assert upload(None, str(tmp_path), "bk", BUCKET) is None
    assert len(logs()) == 2  # nothing more logged


def test_relative_path_none_is_the_text_none(client, live_run, tmp_path):
    write(tmp_path / "None", "n")
    s3.uploadFile(client, str(tmp_path), None, BUCKET)
    assert stored(client) == {"None": b"n"}


@pytest.mark.parametrize("upload, rel, key, bucket, error, match", [
    (s3.uploadFile, "bk/a.txt", "bk/a.txt", "no-such-bucket", S3UploadFailedError, "NoSuchBucket"),
    (s3.uploadAllFiles, "bk", "bk/a.txt", "no-such-bucket", S3UploadFailedError, "NoSuchBucket"),
    (s3.uploadFile, "bk/missing.txt", "bk/missing.txt", BUCKET, FileNotFoundError, "missing.txt"),
    ("dead", "bk/a.txt", "bk/a.txt", BUCKET, (S3UploadFailedError, botocore.exceptions.EndpointConnectionError),
     "Could not connect"),
], ids=["file-no-bucket", "all-no-bucket", "missing-file", "no-endpoint"])
def test_upload_faults_reach_the_caller(client, dead_client, logs, live_run, tmp_path, upload, rel, key, bucket,
                                        error, match):
    write(tmp_path / "bk/a.txt")
    if upload == "dead":
        upload, client = s3.uploadFile, dead_client
    with pytest.raises(error, match=match):
        upload(client, str(tmp_path), rel, bucket)
    # the line that says where the file goes comes before the upload, so a
    # failed one still names it; the failure itself is the caller's to log
    assert logs() == info(f"- Upload {tmp_path}/{rel} to S3", f"  {tmp_path}/{key} to {bucket}/{key}")


@pytest.mark.parametrize("upload, rel", [(s3.uploadFile, "bk/a.txt"), (s3.uploadAllFiles, "bk")])
def test_an_interrupted_upload_is_an_error_after_its_line(client, logs, live_run, tmp_path, upload, rel):
    """A request refused with KeyboardInterrupt (as benchlaunch refuses every
    request after a signal) reaches the caller, and the log says the file was
    not stored."""
    write(tmp_path / "bk/a.txt")
    write(tmp_path / "bk/b.txt")

    def refuse(**_):
        raise KeyboardInterrupt
    client.meta.events.register("before-parameter-build.s3.PutObject", refuse)
    with pytest.raises(KeyboardInterrupt):
        upload(client, str(tmp_path), rel, BUCKET)

    local = f"{tmp_path}/bk/"
    lines = logs()
    assert lines[0] == ("INFO", f"- Upload {tmp_path}/{rel} to S3")
    # the first file's line, then its error; no further file is tried
    name = lines[1][1].split(local, 1)[1].split(" ", 1)[0]
    assert lines[1:] == [("INFO", f"  {local}{name} to {BUCKET}/bk/{name}"),
                         ("ERROR", f"  **Error** {local}{name} not uploaded to {BUCKET}/bk/{name}: interrupted")]
    assert stored(client) == {}


def test_upload_of_missing_file_in_dry_run_raises_nothing(client, logs, dry_run, tmp_path):
    s3.uploadFile(client, str(tmp_path), "bk/missing.txt", BUCKET)
    s3.uploadAllFiles(client, str(tmp_path), "missing-folder", BUCKET)
    assert len(logs()) == 3
    assert logs()[2] == ("INFO", f"- Upload {tmp_path}/missing-folder to S3")


# ---------------------------------------------------------------- delete

@pytest.mark.parametrize("dry", [False, True])
def test_delete_folder_takes_every_key_with_the_prefix(client, logs, monkeypatch, dry):
    monkeypatch.setattr(Globals, "dry_run", dry)
    put(client, "run1/log/a.txt", "run1/logs/x.txt", "run1/other.txt", "run2/log/b.txt")

    assert s3.deleteFolder(client, BUCKET, "run1/log") is None

    assert logs() == info("  run1/log/a.txt", "  run1/logs/x.txt")
    remaining = {"run1/other.txt", "run2/log/b.txt"}
    if dry:
        remaining |= {"run1/log/a.txt", "run1/logs/x.txt"}
    assert set(stored(client)) == remaining


def test_delete_folder_deletes_each_page_before_asking_for_the_next(stub_client, logs, live_run):
    c, stubber = stub_client
    when = datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone.utc)
    page = lambda *keys, **extra: {"Contents": [{"Key": k, "LastModified": when} for k in keys], **extra}
    stubber.add_response("list_objects_v2", page("p/1", "p/2", NextContinuationToken="t1"),
                         {"Bucket": BUCKET, "Prefix": "p/"})
    stubber.add_response("delete_object", {}, {"Bucket": BUCKET, "Key": "p/1"})
    stubber.add_response("delete_object", {}, {"Bucket": BUCKET, "Key": "p/2"})
    stubber.add_response("list_objects_v2", page("p/3"),
                         {"Bucket": BUCKET, "Prefix": "p/", "ContinuationToken": "t1"})
    stubber.add_response("delete_object", {}, {"Bucket": BUCKET, "Key": "p/3"})

    s3.deleteFolder(c, BUCKET, "p/")
    assert logs() == info("  p/1", "  p/2", "  p/3")


def test_delete_folder_without_client_logs_only_the_alert(logs):
    s3.deleteFolder(None, BUCKET, "run1")
    assert logs() == [("WARNING", ALERT_LIST)]


# ---------------------------------------------------------------- listing

def test_list_all_files_against_the_emulator(client):
    put(client, "backups/v1/a.txt", "backups/v1/x/b.txt", "backups/v2/c.txt")
    items = list(s3.listAllFiles(client, BUCKET, "backups/v1/"))
    assert [k for k, _ in items] == ["backups/v1/a.txt", "backups/v1/x/b.txt"]
    assert all(isinstance(t, datetime.datetime) for _, t in items)
    assert [k for k, _ in s3.listAllFiles(client, BUCKET, contains="/x/")] == ["backups/v1/x/b.txt"]
    assert len(list(s3.listAllFiles(client, BUCKET, "backups/", suffix=".nothing"))) == 3


def test_list_all_files_follows_the_continuation_token(stub_client):
    c, stubber = stub_client
    when = datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone.utc)
    base = {"Bucket": BUCKET, "Prefix": "k/"}
    stubber.add_response("list_objects_v2", {"Contents": [{"Key": "k/ax", "LastModified": when},
                                                          {"Key": "k/b", "LastModified": when}],
                                             "NextContinuationToken": "t1"}, base)
    # a page without "Contents" still passes its token on
    stubber.add_response("list_objects_v2", {"NextContinuationToken": "t2"}, {**base, "ContinuationToken": "t1"})
    stubber.add_response("list_objects_v2", {"Contents": [{"Key": "k/cx", "LastModified": when}]},
                         {**base, "ContinuationToken": "t2"})

    gen = s3.listAllFiles(c, BUCKET, "k/", contains="x")
    assert type(gen).__name__ == "generator" and gen.__name__ == "listAllFiles"
    assert list(gen) == [("k/ax", when), ("k/cx", when)]


def test_list_all_files_is_lazy(stub_client, logs):
    c, stubber = stub_client
    when = datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone.utc)
    stubber.add_response("list_objects_v2", {"Contents": [{"Key": "a", "LastModified": when},
                                                          {"Key": "b", "LastModified": when}],
                                             "NextContinuationToken": "t1"}, {"Bucket": BUCKET, "Prefix": ""})
    requests = []
    c.meta.events.register("before-parameter-build.s3.ListObjectsV2", lambda **kw: requests.append(kw["params"]))
    gen = s3.listAllFiles(c, BUCKET)
    assert requests == []
    # the consumer stops within the first page: no second page is asked for
    assert list(itertools.islice(gen, 2)) == [("a", when), ("b", when)]
    assert len(requests) == 1
    gen.close()

    idle = s3.listAllFiles(None, BUCKET)
    assert logs() == []
    assert list(idle) == []
    assert logs() == [("WARNING", ALERT_LIST)]


def test_list_all_files_arguments_are_checked_at_call_time():
    with pytest.raises(TypeError):
        s3.listAllFiles(None)
    with pytest.raises(TypeError):
        s3.listAllFiles(None, BUCKET, bogus=1)


def test_listing_faults_come_out_of_the_iteration(client, dead_client):
    gen = s3.listAllFiles(client, "no-such-bucket")
    with pytest.raises(botocore.exceptions.ClientError, match="NoSuchBucket"):
        next(gen)
    with pytest.raises(botocore.exceptions.EndpointConnectionError):
        next(s3.listAllFiles(dead_client, BUCKET))


# ---------------------------------------------------------------- downloads

VPC = "vpc-0abc"
BACKUP_KEYS = ["a.txt", "d/e/b.txt", "run.log", "x.tfstate", "y.backup", "c.log.txt", "UP.LOG", "f/"]


def files_below(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file())


@pytest.fixture
def backups(client):
    put(client, *(f"backups/{VPC}/{k}" for k in BACKUP_KEYS))
    put(client, f"backups/{VPC}0/other.txt", "backups/vpc-9/other.txt", "top.txt")
    return client


def test_download_all_files_restores_the_backup_layout(backups, logs, live_run, tmp_path):
    target = tmp_path / "restore"

    assert s3.downloadAllFiles(backups, BUCKET, VPC, str(target)) is None

    folder = target / VPC
    assert files_below(target) == [f"{VPC}/UP.LOG", f"{VPC}/a.txt", f"{VPC}/c.log.txt", f"{VPC}/d/e/b.txt"]
    assert (folder / "d/e/b.txt").read_text() == f"body of backups/{VPC}/d/e/b.txt"
    prefix = f"backups/{VPC}/"
    # S3 lists keys in binary order: upper case first
    assert logs() == info(f"- Download S3 {BUCKET}/{VPC} to {target}/{VPC}",
                          f"  {prefix}UP.LOG", f"  {prefix}a.txt", f"  {prefix}c.log.txt", f"  {prefix}d/e/b.txt",
                          f"  {prefix}f/", f"  Skip folder object {prefix}f/")


def test_download_all_files_dry_run_creates_nothing(backups, logs, dry_run, tmp_path):
    target = tmp_path / "restore"
    s3.downloadAllFiles(backups, BUCKET, VPC, str(target))
    assert not target.exists()
    lines = logs()
    assert lines[0] == ("INFO", f"- Download S3 {BUCKET}/{VPC} to {target}/{VPC}")
    assert sorted(m for _, m in lines[1:]) == sorted(f"  backups/{VPC}/{k}" for k in
                                                     ("a.txt", "d/e/b.txt", "c.log.txt", "UP.LOG", "f/"))


def test_download_all_files_without_bucket(logs, live_run, tmp_path):
    s3.downloadAllFiles(object(), None, VPC, str(tmp_path / "t"))
    assert logs() == [("WARNING", "  **Alert** failed to read S3 bucket name for download")]
    assert not (tmp_path / "t").exists()


def test_download_all_files_into_existing_folder(backups, live_run, tmp_path):
    (tmp_path / VPC).mkdir()
    write(tmp_path / VPC / "kept.txt", "mine")
    s3.downloadAllFiles(backups, BUCKET, VPC, str(tmp_path))
    assert (tmp_path / VPC / "kept.txt").read_text() == "mine"
    assert (tmp_path / VPC / "a.txt").exists()


def test_download_bucket_obj_refuses_dot_dot_and_keeps_keys_without_slash(client, live_run, tmp_path):
    put(client, "top.txt")
    dest = tmp_path / "dest"
    # refused before any request: the key is not even in the bucket
    assert s3.downloadBucketObj(client, BUCKET, str(dest), "backups/v/", "backups/v/../../escape.txt") is None
    assert s3.downloadBucketObj(client, BUCKET, str(dest), "backups/v/", "backups/v/a/../b.txt") is None
    assert not dest.exists() and not (tmp_path / "escape.txt").exists()

    # a key without "/" goes straight into dest
    s3.downloadBucketObj(client, BUCKET, str(dest), "", "top.txt")
    assert files_below(tmp_path) == ["dest/top.txt"]


@pytest.mark.parametrize("fault", ["missing bucket", "missing key", "emulator down"])
def test_download_faults_leave_no_file_behind(client, dead_client, live_run, tmp_path, fault):
    put(client, f"backups/{VPC}/a.txt")
    target = tmp_path / "restore"
    if fault == "missing bucket":
        with pytest.raises(botocore.exceptions.ClientError, match="NoSuchBucket"):
            s3.downloadAllFiles(client, "no-such-bucket", VPC, str(target))
    elif fault == "missing key":
        with pytest.raises(botocore.exceptions.ClientError, match="404"):
            s3.downloadBucketObj(client, BUCKET, str(target / VPC), f"backups/{VPC}/", f"backups/{VPC}/x/gone.txt")
    else:
        with pytest.raises(botocore.exceptions.EndpointConnectionError):
            s3.downloadAllFiles(dead_client, BUCKET, VPC, str(target))
    assert files_below(tmp_path) == []


@pytest.fixture
def usual_umask():
    old = os.umask(0o022)
    yield
    os.umask(old)


def modes(root):
    return {str(p.relative_to(root)): p.stat().st_mode & 0o777 for p in [root, *root.rglob("*")]}


def test_download_is_its_owners_alone(backups, live_run, tmp_path, usual_umask):
    # a VPC's backup holds its test key pair's private key
    cmd = s3.S3BackupCmd(backups, str(tmp_path / "restore"), BUCKET, VPC)
    cmd.download()
    assert modes(tmp_path / "restore") == {
        ".": 0o700, VPC: 0o700, f"{VPC}/d": 0o700, f"{VPC}/d/e": 0o700,
        f"{VPC}/UP.LOG": 0o600, f"{VPC}/a.txt": 0o600, f"{VPC}/c.log.txt": 0o600, f"{VPC}/d/e/b.txt": 0o600}


def test_download_replaces_an_old_file_and_a_link_at_its_name(backups, live_run, tmp_path, usual_umask):
    folder = tmp_path / VPC
    folder.mkdir()
    write(folder / "a.txt", "old")
    os.chmod(folder / "a.txt", 0o644)
    elsewhere = tmp_path / "elsewhere"
    write(elsewhere, "not the download's")
    os.chmod(elsewhere, 0o644)
    os.symlink(elsewhere, folder / "c.log.txt")

    s3.S3BackupCmd(backups, str(tmp_path), BUCKET, VPC).download()

    for name in ("a.txt", "c.log.txt"):
        assert (folder / name).read_text() == f"body of backups/{VPC}/{name}"
    # the link itself is replaced; what it pointed to is never written
    assert not os.path.islink(folder / "c.log.txt")
    assert elsewhere.read_text() == "not the download's" and elsewhere.stat().st_mode & 0o777 == 0o644
    # the existing folder as it was; no temporary file left beside the restored ones
    assert modes(folder) == {".": 0o755, "d": 0o700, "d/e": 0o700,
                             "UP.LOG": 0o600, "a.txt": 0o600, "c.log.txt": 0o600, "d/e/b.txt": 0o600}


def test_download_never_goes_to_a_fifo_at_its_name(client, live_run, tmp_path, special_file):
    # a backup holds a private key: whatever reads the FIFO would get it
    put(client, f"backups/{VPC}/key.pem")
    special = special_file(tmp_path / "key.pem", "fifo")

    with pytest.raises(FileExistsError, match=r"Not a regular file \(a FIFO\)"):
        s3.downloadBucketObj(client, BUCKET, str(tmp_path), f"backups/{VPC}/", f"backups/{VPC}/key.pem")

    assert special.intact() and special.written() == b""
    assert os.listdir(tmp_path) == ["key.pem"]


@pytest.mark.parametrize("fault", ["missing object", "emulator down"])
def test_failed_download_keeps_the_file_it_was_to_replace(client, dead_client, live_run, tmp_path, fault):
    # a restore into a folder that already holds the key pair's key file
    folder = tmp_path / VPC
    key_file = folder / "key.pem"
    write(key_file, "the only copy")
    os.chmod(key_file, 0o640)
    source, refusal = {"missing object": (client, botocore.exceptions.ClientError),
                       "emulator down": (dead_client, botocore.exceptions.EndpointConnectionError)}[fault]

    with pytest.raises(refusal):
        s3.downloadBucketObj(source, BUCKET, str(folder), f"backups/{VPC}/", f"backups/{VPC}/key.pem")

    assert os.listdir(folder) == ["key.pem"]            # no temporary file left either
    assert key_file.read_text() == "the only copy"
    assert key_file.stat().st_mode & 0o777 == 0o640


def test_download_facade_passes_vpc_and_target(backups, live_run, tmp_path):
    cmd = s3.S3BackupCmd(backups, str(tmp_path), BUCKET, VPC)
    assert cmd.download() is None
    assert f"{VPC}/a.txt" in files_below(tmp_path)


# ---------------------------------------------------------------- fingerprints

def openssl_fingerprint(pem_path):
    """EC2's form of the fingerprint, computed by the openssl command line."""
    out = subprocess.run(
        f"openssl pkcs8 -in {pem_path} -inform PEM -outform DER -topk8 -nocrypt | openssl sha1 -c",
        shell=True, check=True, capture_output=True, text=True).stdout
    return out.split()[-1]


@pytest.fixture(scope="module")
def rsa_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def pem(key, fmt=serialization.PrivateFormat.PKCS8, password=None):
    enc = (serialization.BestAvailableEncryption(password.encode()) if password
           else serialization.NoEncryption())
    return key.private_bytes(serialization.Encoding.PEM, fmt, enc)


@pytest.fixture
def expected_rsa(rsa_key, tmp_path):
    path = tmp_path / "plain.pem"
    path.write_bytes(pem(rsa_key, serialization.PrivateFormat.TraditionalOpenSSL))
    return openssl_fingerprint(path)


@pytest.mark.parametrize("fmt, password", [
    (serialization.PrivateFormat.TraditionalOpenSSL, None),
    (serialization.PrivateFormat.PKCS8, None),
    (serialization.PrivateFormat.PKCS8, "s3cret"),
    (serialization.PrivateFormat.TraditionalOpenSSL, "s3cret"),
], ids=["traditional", "pkcs8", "pkcs8-encrypted", "traditional-encrypted"])
def test_fingerprint_of_rsa_key_matches_openssl(client, logs, rsa_key, expected_rsa, fmt, password):
    client.put_object(Bucket=BUCKET, Key="bk/key.pem", Body=pem(rsa_key, fmt, password))

    result = s3.get_private_key_fingerprint_from_s3(client, BUCKET, "bk/key.pem", password=password)

    assert list(result.items()) == [("fingerprint", expected_rsa), ("key_type", "RSA"), ("key_size", 2048),
                                    ("algorithm", "SHA-1")]
    assert len(expected_rsa) == 59 and expected_rsa.count(":") == 19
    assert set(expected_rsa) <= set("0123456789abcdef:")
    assert logs() == info(f"  Found bk/key.pem in {BUCKET}")


def test_facade_fingerprint_without_backupdir(client, rsa_key, expected_rsa):
    client.put_object(Bucket=BUCKET, Key="bk/ulvena-test-ec2-key-pair-vpc-1.pem", Body=pem(rsa_key))
    cmd = s3.S3BackupCmd(client, None, BUCKET, "bk/ulvena-test-ec2-key-pair-vpc-1.pem")
    assert cmd.getS3KeyFileFingerprint()["fingerprint"] == expected_rsa


@pytest.mark.filterwarnings("ignore::cryptography.utils.CryptographyDeprecationWarning")
@pytest.mark.parametrize("make, key_type, key_size", [
    (lambda: ec.generate_private_key(ec.SECP384R1()), "EC", 384),
    (lambda: dsa.generate_private_key(key_size=1024), "DSA", 1024),
    (lambda: ed25519.Ed25519PrivateKey.generate(), "Unknown", None),
], ids=["ec", "dsa", "ed25519"])
def test_fingerprint_of_other_key_types(client, tmp_path, make, key_type, key_size):
    key = make()
    (tmp_path / "k.pem").write_bytes(pem(key))
    client.put_object(Bucket=BUCKET, Key="k.pem", Body=pem(key))
    result = s3.get_private_key_fingerprint_from_s3(client, BUCKET, "k.pem")
    assert result == {"fingerprint": openssl_fingerprint(tmp_path / "k.pem"), "key_type": key_type,
                      "key_size": key_size, "algorithm": "SHA-1"}
    assert s3.get_key_info(key) == {"type": key_type, "size": key_size}


@pytest.mark.parametrize("case, level, prefix", [
    ("missing key", "INFO", f"  bk/key.pem not found in {BUCKET}"),
    ("missing bucket", "ERROR", "  **Error** An error occurred (NoSuchBucket)"),
    ("emulator down", "ERROR", "  **Error** Could not connect to the endpoint URL"),
    ("no client", "ERROR", "  **Error**: 'NoneType' object has no attribute 'exceptions'"),
    ("not a key", "ERROR", "  **Error**: "),
    ("no password", "ERROR", "  **Error**: "),
    ("empty password", "ERROR", "  **Error**: "),
    ("wrong password", "ERROR", "  **Error**: "),
])
def test_fingerprint_failures_give_the_empty_result(client, dead_client, logs, capfd, rsa_key, case, level,
                                                    prefix):
    body = {"not a key": b"hello", "missing key": None}.get(case, pem(rsa_key, password="s3cret"))
    if body is not None:
        client.put_object(Bucket=BUCKET, Key="bk/key.pem", Body=body)
    s3_client = {"emulator down": dead_client, "no client": None}.get(case, client)
    bucket = "no-such-bucket" if case == "missing bucket" else BUCKET
    password = {"empty password": "", "wrong password": "nope"}.get(case)

    result = s3.get_private_key_fingerprint_from_s3(s3_client, bucket, "bk/key.pem", password)

    assert result == {"fingerprint": ""}
    lines = logs()
    if case in ("not a key", "no password", "empty password", "wrong password"):
        assert lines[0] == ("INFO", f"  Found bk/key.pem in {BUCKET}")
        lines = lines[1:]
    assert len(lines) == 1 and lines[0][0] == level and lines[0][1].startswith(prefix)
    assert capfd.readouterr().err == ""  # a log line only, no traceback


def test_fingerprint_lets_keyboard_interrupt_through():
    class Interrupting:
        def get_object(self, **kw):
            raise KeyboardInterrupt

        class exceptions:
            NoSuchKey = LookupError

    with pytest.raises(KeyboardInterrupt):
        s3.get_private_key_fingerprint_from_s3(Interrupting(), BUCKET, "k")


def test_get_key_info_takes_its_argument_by_position_only(rsa_key):
    assert s3.get_key_info(rsa_key) == {"type": "RSA", "size": 2048}
    with pytest.raises(TypeError):
        s3.get_key_info(private_key=rsa_key)


# ---------------------------------------------------------------- facade

def test_facade_is_a_plain_class_that_calls_the_module_functions_by_name(monkeypatch):
    cmd = s3.S3BackupCmd("client", "base", "bucket")
    assert type(cmd).__bases__ == (object,)
    assert vars(cmd) == {"s3_client": "client", "backupdir": "base", "s3_bucket": "bucket", "relative_path": None}
    assert list(vars(s3.S3BackupCmd(s3_client=1, backupdir=2, s3_bucket=3, relative_path=4)).values()) == [1, 2, 3, 4]

    calls = []
    for name in ("uploadAllFiles", "downloadAllFiles", "uploadFile", "get_private_key_fingerprint_from_s3"):
        monkeypatch.setattr(s3, name, lambda *a, _n=name: calls.append((_n, a)) or "result")
    cmd.relative_path = "rel"
    assert (cmd.upload(), cmd.download(), cmd.uploadAFile(), cmd.getS3KeyFileFingerprint()) == \
        (None, None, None, "result")
    assert calls == [
        ("uploadAllFiles", ("client", "base", "rel", "bucket")),
        ("downloadAllFiles", ("client", "bucket", "rel", "base")),
        ("uploadFile", ("client", "base", "rel", "bucket")),
        ("get_private_key_fingerprint_from_s3", ("client", "bucket", "rel")),
    ]
    with pytest.raises(TypeError):
        s3.S3BackupCmd("client", "base")
