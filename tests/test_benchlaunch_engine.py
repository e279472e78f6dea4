"""benchlaunch's engine called in-process: the record threads (one per
record, all at once, failures reported), the teardown's shared resources, the
workflow-account key file, the metadata request and the test results in S3,
against the AWS emulator and the lab's HTTP stand-ins.
"""
import errno
import fcntl
import json
import os
import pathlib
import signal
import socket
import stat
import sys
import tempfile
import threading
import time

import boto3
import botocore.exceptions
import pytest
import requests

from lab.benchlaunch import options
from lab.testvpc import TestVpc
from ulvena_testlibs.bin import benchlaunch

CREATE_EC2_KEYWORDS = ["ec2_client", "iam_client", "ami", "gw_subnet_id", "private_subnet_id", "spoke_gw_ip", "args",
                       "test_config", "sg_id", "sg_id_private_inf", "instance_profile", "key_name"]


@pytest.fixture
def clients(aws, address_echo, monkeypatch, tmp_path):
    """EC2, IAM and S3 clients; the address echo of the security-group step is
    the lab's stand-in; key files go below the test's own folder."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(benchlaunch, "PUBLIC_IP_URL", address_echo.url("/"))
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", address_echo.ca_file)
    return boto3.client("ec2"), boto3.client("iam"), boto3.client("s3")


def errors(records):
    return [message for level, message in records if level == "ERROR"]


def config(tmp_path, vpc):
    return str(vpc.write_config(tmp_path / "config.json"))


# ---------------------------------------------------------------- record threads

def test_deploy_runs_one_thread_per_record_all_at_once(clients, tmp_path, monkeypatch, logs):
    ec2, iam, s3 = clients
    vpc = TestVpc(ec2, 4, kind="nat", without_private={2})
    selected = [r for r in vpc.records if r["private_subnet_id"]]
    # every record's thread must be running before any may finish
    barrier = threading.Barrier(len(selected), timeout=30)
    calls = []

    def create_ec2(**kwargs):
        calls.append((threading.current_thread(), list(kwargs), kwargs))
        barrier.wait()
        kwargs["test_config"]["ec2_ip"] = f"203.0.113.{len(calls)}"

    monkeypatch.setattr(benchlaunch, "createEc2", create_ec2)
    out = tmp_path / "out.json"
    args = options(test_config=config(tmp_path, vpc), output_test_config=str(out))

    assert benchlaunch.deployEc2s(ec2, s3, iam, "ami-12345678", args) is None

    threads = {call[0] for call in calls}
    assert len(threads) == len(selected) and threading.main_thread() not in threads
    groups = vpc.security_groups()
    for _, keywords, kwargs in calls:
        assert keywords == CREATE_EC2_KEYWORDS
        assert kwargs["sg_id"] == groups["ulvena-test-ec2-sg"]["GroupId"]
        assert kwargs["sg_id_private_inf"] == groups["ulvena-test-ec2-private-interface-sg"]["GroupId"]
        assert kwargs["key_name"] == vpc.key_pair_name and kwargs["instance_profile"] is None
        assert kwargs["spoke_gw_ip"] == kwargs["test_config"]["gw_private_ip"]
        assert kwargs["args"] is args and kwargs["ami"] == "ami-12345678"
    assert sorted(c[2]["gw_subnet_id"] for c in calls) == sorted(r["gw_subnet_id"] for r in selected)
    assert errors(logs()) == [f"  **Error** Skip {vpc.records[2]['nat_gw_id']} -- private_subnet_id not defined"]
    written = json.loads(out.read_text())
    assert [("ec2_ip" in r) for r in written] == [True, True, False, True]


# pytest reports the quiet SystemExit of a thread, which the interpreter drops
@pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")
def test_a_failing_record_thread_is_an_error_and_the_others_go_on(clients, tmp_path, monkeypatch, logs, capfd):
    ec2, iam, s3 = clients
    vpc = TestVpc(ec2, 3)

    def create_ec2(**kwargs):
        name = kwargs["test_config"]["gw_name"]
        if name == "spoke-0":
            raise RuntimeError("instance vanished")
        if name == "spoke-1":
            sys.exit(1)                 # a stop inside a record ends only its thread, quietly
        kwargs["test_config"]["ec2_ip"] = "203.0.113.9"

    monkeypatch.setattr(benchlaunch, "createEc2", create_ec2)
    out = tmp_path / "out.json"

    benchlaunch.deployEc2s(ec2, s3, iam, "ami-12345678", options(test_config=config(tmp_path, vpc),
                                                                  output_test_config=str(out)))

    assert errors(logs()) == ["  **Error** instance vanished"]
    assert "RuntimeError: instance vanished" in capfd.readouterr().err
    assert [r.get("ec2_ip") for r in json.loads(out.read_text())] == [None, None, "203.0.113.9"]


def test_a_thread_that_cannot_start_leaves_none_of_the_others_running(clients, tmp_path, monkeypatch):
    """The second record's thread fails to start while the first is at work:
    the error reaches the caller only once the first has been joined."""
    ec2, iam, s3 = clients
    vpc = TestVpc(ec2, 3)
    started, joined = [], []

    class Thread(threading.Thread):
        def start(self):
            if started:
                raise RuntimeError("can't start new thread")
            started.append(self)
            super().start()

        def join(self, timeout=None):
            joined.append(self)
            super().join(timeout)

    monkeypatch.setattr(benchlaunch, "Thread", Thread)
    monkeypatch.setattr(benchlaunch, "createEc2", lambda **kwargs: time.sleep(0.5))
    out = tmp_path / "out.json"

    with pytest.raises(RuntimeError, match="can't start new thread"):
        benchlaunch.deployEc2s(ec2, s3, iam, "ami-12345678", options(test_config=config(tmp_path, vpc),
                                                                      output_test_config=str(out)))

    # joined (in steps: see start_and_join) until it has ended
    assert len(started) == 1 and list(dict.fromkeys(joined)) == started and not started[0].is_alive()
    assert not out.exists()


def test_the_output_config_takes_the_place_of_the_earlier_one_whole(clients, tmp_path, monkeypatch):
    """A reader of the earlier output config goes on reading it whole; the
    new one is there complete, with no temporary file left beside it."""
    ec2, iam, s3 = clients
    vpc = TestVpc(ec2, 2)
    out = tmp_path / "out.json"
    earlier = json.dumps([{"gw_name": "from an earlier run", "ec2_ip": "203.0.113.200"}] * 100, indent=2) + "\n"
    out.write_text(earlier)
    out.chmod(0o640)
    monkeypatch.setattr(benchlaunch, "createEc2", lambda **kw: kw["test_config"].update(ec2_ip="203.0.113.7"))

    with open(out) as reader:
        benchlaunch.deployEc2s(ec2, s3, iam, "ami-12345678", options(test_config=config(tmp_path, vpc),
                                                                      output_test_config=str(out)))
        assert reader.read() == earlier

    assert out.read_text() == json.dumps([dict(r, ec2_ip="203.0.113.7") for r in vpc.records], indent=2) + "\n"
    assert [p.name for p in tmp_path.rglob("*.tmp")] == []
    # its mode stays, as writing over it in place would keep it
    assert stat.S_IMODE(out.stat().st_mode) == 0o640


@pytest.fixture
def another_file_system(tmp_path):
    """A folder on a file system other than the test's own folder's (/dev/shm
    is a tmpfs), where a rename from the test's folder cannot reach."""
    if not os.path.isdir("/dev/shm") or os.stat("/dev/shm").st_dev == tmp_path.stat().st_dev:
        pytest.skip("no file system other than the test folder's at /dev/shm")
    with tempfile.TemporaryDirectory(dir="/dev/shm") as folder:
        yield pathlib.Path(folder)


@pytest.mark.parametrize("at_name", ["fifo", "null-device", "link-to-a-file", "link-to-a-file-on-another-file-system",
                                     "link-to-nothing"])
def test_the_output_config_name_means_what_it_means_to_open(clients, tmp_path, monkeypatch, request, special_file,
                                                            at_name):
    """As open(path, "w") would: a device or FIFO is written to, never
    replaced (/dev/stdout as the name); a link, a link to a link too, is
    followed and its final target replaced whole, in the target's folder
    (which may be on another file system), with the target's own mode and,
    as root, its owner and group."""
    ec2, iam, s3 = clients
    vpc = TestVpc(ec2, 2)
    monkeypatch.setattr(benchlaunch, "createEc2", lambda **kw: kw["test_config"].update(ec2_ip="203.0.113.7"))
    expected = json.dumps([dict(r, ec2_ip="203.0.113.7") for r in vpc.records], indent=2) + "\n"
    out = tmp_path / "out.json"
    elsewhere = tmp_path / "elsewhere"
    if at_name.endswith("another-file-system"):
        elsewhere = request.getfixturevalue("another_file_system")
    elsewhere.mkdir(exist_ok=True)
    final = elsewhere / "final.json"
    special = None
    if at_name in ("fifo", "null-device"):
        special = special_file(out, at_name)
    else:
        (elsewhere / "middle.json").symlink_to("final.json")
        out.symlink_to(os.path.relpath(elsewhere / "middle.json", tmp_path))
        if at_name.startswith("link-to-a-file"):
            final.write_text("an earlier config")
            final.chmod(0o640)
            if os.geteuid() == 0:
                os.chown(final, 4242, 4343)
            owner = final.stat().st_uid, final.stat().st_gid
    old_umask = os.umask(0o022)
    try:
        benchlaunch.deployEc2s(ec2, s3, iam, "ami-12345678", options(test_config=config(tmp_path, vpc),
                                                                      output_test_config=str(out)))
    finally:
        os.umask(old_umask)

    assert [p.name for p in [*tmp_path.rglob("*.tmp"), *elsewhere.rglob("*.tmp")]] == []
    if special:
        assert special.intact()
        if at_name == "fifo":
            assert special.written() == expected.encode()
        return
    assert os.readlink(out) == os.path.relpath(elsewhere / "middle.json", tmp_path)
    assert os.readlink(elsewhere / "middle.json") == "final.json"
    assert final.read_text() == expected
    if at_name == "link-to-nothing":
        assert stat.S_IMODE(final.stat().st_mode) == 0o644
    else:
        assert stat.S_IMODE(final.stat().st_mode) == 0o640
        assert (final.stat().st_uid, final.stat().st_gid) == owner


class SwappedForALink:
    """benchlaunch's `os` with another local user at work: right after the
    writer first looks at the output config's name or opens it, the name is
    swapped for a link to `victim` (owned by `owner` when given)."""

    def __init__(self, name, victim, owner=None):
        self.name, self.victim, self.owner = str(name), str(victim), owner
        self.swapped = False
        self.opened = []        # every name the writer opened, in order

    def _then_swap(self, call, path, *args, **kwargs):
        try:
            return call(path, *args, **kwargs)
        finally:
            if path == self.name and not self.swapped:
                self.swapped = True
                link = self.name + ".swap"
                os.symlink(self.victim, link)
                if self.owner:
                    os.lchown(link, *self.owner)
                os.replace(link, self.name)

    def stat(self, path, *args, **kwargs):
        return self._then_swap(os.stat, path, *args, **kwargs)

    def open(self, path, *args, **kwargs):
        self.opened.append(str(path))
        return self._then_swap(os.open, path, *args, **kwargs)

    def __getattr__(self, name):
        return getattr(os, name)


@pytest.fixture
def kernel_protection():
    """Switches one of the kernel's protections of shared sticky folders on
    for the test ("protected_symlinks": another user's link is not followed;
    "protected_regular": another user's file is not opened to be made), where
    the machine has it off, and puts it back afterwards.  The setting is the
    machine's: test runs side by side take turns, so that one putting it back
    does not switch it off under another."""
    os.makedirs("/run/ulvlab", exist_ok=True)
    with open("/run/ulvlab/.kernel_protection.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        switched = []

        def switch_on(name):
            setting = pathlib.Path("/proc/sys/fs") / name
            try:
                before = setting.read_text().strip()
                if before == "0":
                    setting.write_text("1")
                    switched.append((setting, before))
            except OSError as e:
                pytest.skip(f"fs.{name} cannot be switched on here: {e}")
        try:
            yield switch_on
        finally:
            for setting, before in switched:
                setting.write_text(before)


@pytest.mark.parametrize("before", ["a-file", "nothing-in-a-shared-sticky-folder"])
def test_the_output_config_goes_only_to_the_file_the_kernel_opened(clients, tmp_path, monkeypatch, request, logs,
                                                                      before):
    """Run as root, the output config must not let another user have a file
    of their choice replaced.  A name swapped for a link between the writer's
    own steps names another file than the one the kernel opened: nothing is
    written and the error names the output config.  In a shared sticky
    folder the kernel refuses to follow another user's link
    (fs.protected_symlinks), as it refuses it to open(path, "w")."""
    ec2, iam, s3 = clients
    vpc = TestVpc(ec2, 1)
    monkeypatch.setattr(benchlaunch, "createEc2", lambda **kw: None)
    # in a folder of the other user's choosing
    (tmp_path / "chosen").mkdir()
    victim = tmp_path / "chosen" / "victim"
    victim.write_text("not a test config")
    folder, owner = tmp_path, None
    if before == "nothing-in-a-shared-sticky-folder":
        if os.geteuid() != 0:
            pytest.skip("a link of another user needs root to make")
        request.getfixturevalue("kernel_protection")("protected_symlinks")
        folder, owner = tmp_path / "shared", (4242, 4343)
        folder.mkdir()
        folder.chmod(0o1777)
    out = folder / "out.json"
    if before == "a-file":
        out.write_text("an earlier config")
    args = options(test_config=config(tmp_path, vpc), output_test_config=str(out))
    swapping = SwappedForALink(out, victim, owner)
    monkeypatch.setattr(benchlaunch, "os", swapping)

    with pytest.raises(OSError) as failed:
        benchlaunch.deployEc2s(ec2, s3, iam, "ami-12345678", args)

    assert failed.value.filename == str(out)
    assert victim.read_text() == "not a test config"
    # nothing was written there, not even for a moment
    assert [name for name in swapping.opened if name.startswith(str(victim.parent))] == []
    assert [p.name for p in tmp_path.rglob("*.tmp")] == []
    assert errors(logs()) == [f"  **Error** cannot write test config {out}: {failed.value}"]


def test_an_output_fifo_nobody_reads_is_an_error_naming_it(clients, tmp_path, monkeypatch, logs):
    """The instances are up by then: the run must end and say why, not wait
    for a reader that may never come."""
    ec2, iam, s3 = clients
    vpc = TestVpc(ec2, 1)
    monkeypatch.setattr(benchlaunch, "createEc2", lambda **kw: None)
    out = tmp_path / "out.json"
    os.mkfifo(out)
    args = options(test_config=config(tmp_path, vpc), output_test_config=str(out))
    raised = []

    def deploy():
        try:
            benchlaunch.deployEc2s(ec2, s3, iam, "ami-12345678", args)
        except OSError as exc:
            raised.append(exc)

    deployer = threading.Thread(target=deploy)
    deployer.start()
    deployer.join(20)
    if deployer.is_alive():
        reader = os.open(out, os.O_RDONLY | os.O_NONBLOCK)     # lets the writer go, so that the test ends
        deployer.join()
        os.close(reader)
        pytest.fail("the write waited for a reader of the FIFO")
    assert [(e.errno, e.filename) for e in raised] == [(errno.ENXIO, str(out))]
    assert errors(logs()) == [f"  **Error** cannot write test config {out}: {raised[0]}"]
    assert stat.S_ISFIFO(os.lstat(out).st_mode)


# Run as root into a shared sticky folder, the output config takes no file
# of another user's: open(path, "w") is refused there, and so is the write.
def test_another_users_file_in_a_shared_sticky_folder_is_not_taken(clients, tmp_path, monkeypatch, logs,
                                                                   kernel_protection):
    if os.geteuid() != 0:
        pytest.skip("a file of another user needs root to make")
    kernel_protection("protected_regular")
    ec2, iam, s3 = clients
    vpc = TestVpc(ec2, 1)
    monkeypatch.setattr(benchlaunch, "createEc2", lambda **kw: None)
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o1777)
    out = shared / "out.json"
    out.write_text("planted")
    os.chown(out, 4242, 4343)

    with pytest.raises(PermissionError) as refused:
        benchlaunch.deployEc2s(ec2, s3, iam, "ami-12345678",
                               options(test_config=config(tmp_path, vpc), output_test_config=str(out)))

    assert refused.value.filename == str(out)
    assert out.read_text() == "planted" and (out.stat().st_uid, out.stat().st_gid) == (4242, 4343)
    assert sorted(p.name for p in shared.iterdir()) == ["out.json"]


class FailingSync:
    """benchlaunch's `os` on a disk that fails the sync of the new file that
    is to stand at `name` (a folder's sync and other files' pass)."""

    def __init__(self, name):
        self.name = name

    def fsync(self, fd):
        if os.path.basename(os.readlink(f"/proc/self/fd/{fd}")).startswith("." + self.name):
            raise OSError(errno.EIO, "Input/output error")
        return os.fsync(fd)

    def __getattr__(self, name):
        return getattr(os, name)


# A write that fails leaves no file that a later run would take for a
# finished one, also where the writer made the target of a link that led
# nowhere.
@pytest.mark.parametrize("at_name", ["nothing", "link-to-nothing"])
def test_a_failed_write_leaves_nothing_at_the_name(clients, tmp_path, monkeypatch, logs, at_name):
    ec2, iam, s3 = clients
    vpc = TestVpc(ec2, 1)
    monkeypatch.setattr(benchlaunch, "createEc2", lambda **kw: None)
    out, final = tmp_path / "out.json", tmp_path / "final.json"
    if at_name == "link-to-nothing":
        out.symlink_to("final.json")
    args = options(test_config=config(tmp_path, vpc), output_test_config=str(out))
    monkeypatch.setattr(benchlaunch, "os", FailingSync(final.name if at_name == "link-to-nothing" else out.name))

    with pytest.raises(OSError) as failed:
        benchlaunch.deployEc2s(ec2, s3, iam, "ami-12345678", args)

    assert failed.value.errno == errno.EIO
    assert not final.exists()
    assert os.path.lexists(out) == (at_name == "link-to-nothing")
    assert [p.name for p in tmp_path.glob(".*.tmp")] == []


def test_records_with_a_null_or_no_private_subnet_are_skipped(clients, tmp_path, monkeypatch, logs):
    ec2, iam, s3 = clients
    vpc = TestVpc(ec2, 2)
    vpc.records[0]["private_subnet_id"] = None
    del vpc.records[1]["private_subnet_id"]
    path = config(tmp_path, vpc)
    started = []
    monkeypatch.setattr(benchlaunch, "createEc2", lambda **kw: started.append(kw))
    monkeypatch.setattr(benchlaunch, "deleteEc2", lambda **kw: started.append(kw))

    benchlaunch.deployEc2s(ec2, s3, iam, "ami-12345678", options(test_config=path, output_test_config=None))
    benchlaunch.terminateEc2s(ec2, iam, options(test_config=path))

    assert started == []
    # spoke records have no NAT gateway id; the line names the gateway
    assert errors(logs()) == ["  **Error** Skip spoke-0 -- private_subnet_id not defined",
                              "  **Error** Skip spoke-1 -- private_subnet_id not defined"]


def test_a_failed_policy_deploys_nothing(clients, tmp_path, monkeypatch, logs):
    ec2, iam, s3 = clients
    vpc = TestVpc(ec2, 1)
    started = []
    monkeypatch.setattr(benchlaunch, "createS3Policy", lambda iam_client, args: None)
    monkeypatch.setattr(benchlaunch, "createEc2", lambda **kw: started.append(kw))

    benchlaunch.deployEc2s(ec2, s3, iam, "ami-12345678", options(test_config=config(tmp_path, vpc),
                                                                  output_test_config=None, ec2_role="default"))

    assert started == []
    assert iam.list_roles()["Roles"] == []
    assert errors(logs()) == ["  **Error** no policy for ulvena-test-ec2-role - no test ec2 deployed"]


@pytest.mark.parametrize("records", [[], {"gw_subnet_id": "subnet-1"}, [{"private_subnet_id": ""}]],
                         ids=["empty", "not-a-list", "no-gw-subnet"])
@pytest.mark.parametrize("step", ["deployEc2s", "terminateEc2s"])
def test_a_config_without_records_is_an_error_before_any_aws_call(tmp_path, logs, records, step):
    path = tmp_path / "config.json"
    path.write_text(json.dumps(records))
    args = options(test_config=str(path), output_test_config=None)
    call = {"deployEc2s": lambda: benchlaunch.deployEc2s(None, None, None, "ami-1", args),
            "terminateEc2s": lambda: benchlaunch.terminateEc2s(None, None, args)}[step]

    assert call() is None     # the None clients would fail any AWS call

    assert errors(logs()) == [f"  **Error** no record with gw_subnet_id in test config {path}"]


def test_public_address_wait_is_two_pauses_then_an_error(clients, monkeypatch, logs, pauses):
    """With --eip and an Elastic IP that never shows up on the instance."""
    ec2, iam, s3 = clients
    vpc = TestVpc(ec2, 1)
    record = vpc.records[0]
    monkeypatch.setattr(benchlaunch, "associateEIP", lambda ec2_client, networkInfId, args: None)
    ami = ec2.describe_images(Owners=["amazon"])["Images"][0]["ImageId"]
    ec2.create_key_pair(KeyName="lab-key")

    benchlaunch.createEc2(ec2, iam, ami, record["gw_subnet_id"], record["private_subnet_id"], None,
                          options(eip=True), test_config=record, key_name="lab-key")

    instance = vpc.instances()[record["gw_subnet_id"]][0]
    assert pauses.pauses == [5, 5]
    assert errors(logs()) == [f"  Failed to allocate and associate EIP to {instance['InstanceId']}"]
    # no second interface, no keys written
    assert len(instance["NetworkInterfaces"]) == 1
    assert "ec2_ip" not in record and "ec2_2nd_private_ip" not in record


def main_thread_joins():
    frame = sys._current_frames().get(threading.main_thread().ident)
    return frame is not None and frame.f_code.co_name == "_wait_for_tstate_lock"


# process: the signal as a user sends it.  record thread: the C-level handler
# runs on a record thread while the main thread sleeps in its join, as it does
# on the main thread when the signal lands while the main thread hands over
# the GIL on its way into the wait: only the interpreter's flag is set, and no
# wait is cut short.
@pytest.mark.parametrize("sent_to", ["process", "record thread"])
def test_a_signal_during_the_record_threads_stops_and_joins_them_all(clients, tmp_path, monkeypatch, sent_to):
    """Called in process, with the interpreter's own Ctrl-C handling: the
    signal stops the threads at their next AWS request, and KeyboardInterrupt
    leaves deployEc2s only once every thread has ended."""
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("Python runs signal handlers on the main thread only")
    ec2, iam, s3 = clients
    vpc = TestVpc(ec2, 3)
    at_work = threading.Barrier(3, timeout=30)
    signalled = threading.Event()
    ended, went_on = [], []

    def create_ec2(**kwargs):
        at_work.wait()
        if kwargs["test_config"]["gw_name"] == "spoke-0":
            if sent_to == "process":
                os.kill(os.getpid(), signal.SIGINT)
            else:
                deadline = time.monotonic() + 30
                while not main_thread_joins() and time.monotonic() < deadline:
                    time.sleep(0.01)
                signal.pthread_kill(threading.get_ident(), signal.SIGINT)
            signalled.set()
        signalled.wait(30)
        try:
            # The thread's next steps.  They go on only until the main thread
            # has run the signal's handler (at once on an idle machine, later
            # on a busy one); the next request after that is refused.
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                kwargs["ec2_client"].describe_vpcs()
                time.sleep(0.05)
            went_on.append(kwargs["test_config"]["gw_name"])
        finally:
            ended.append(threading.current_thread())

    monkeypatch.setattr(benchlaunch, "createEc2", create_ec2)
    out = tmp_path / "out.json"
    handler = signal.getsignal(signal.SIGINT)

    with pytest.raises(KeyboardInterrupt):
        benchlaunch.deployEc2s(ec2, s3, iam, "ami-12345678", options(test_config=config(tmp_path, vpc),
                                                                      output_test_config=str(out)))

    assert len(ended) == 3 and not any(t.is_alive() for t in ended)
    assert went_on == []
    assert not out.exists()
    assert signal.getsignal(signal.SIGINT) is handler
    # once the call has ended, the clients work as before
    assert ec2.describe_vpcs()["Vpcs"]


# install-fails: SIGINT noted, then the next install raises (as a caller's
# handler may, run by signal.signal() for a signal pending meanwhile).
# between-restores: SIGTERM noted, then a SIGINT meets the caller's handler,
# already back, while SIGTERM's is put back: that restore raises.
@pytest.mark.parametrize("moment", ["installed", "restoring", "install-fails", "between-restores"])
def test_a_signal_while_the_handlers_are_swapped_is_neither_lost_nor_kept(clients, tmp_path, monkeypatch, moment):
    """signal.signal() runs a pending signal through the handler it replaces.
    A SIGINT right after benchlaunch's own handler is in place, or while the
    caller's handlers are put back, still reaches the caller's handler; every
    handler is put back; and no note of it outlives the call, else every
    watched client would refuse all later requests."""
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("Python runs signal handlers on the main thread only")
    ec2, iam, s3 = clients
    vpc = TestVpc(ec2, 1)
    real_signal = signal.signal
    handlers = {signum: signal.getsignal(signum) for signum in (signal.SIGINT, signal.SIGTERM)}
    caught = []

    def on_int(signum, frame):
        caught.append(signum)
        raise KeyboardInterrupt

    def on_term(signum, frame):
        caught.append(signum)

    # Both signals handled in Python, so that both are swapped.
    real_signal(signal.SIGINT, on_int)
    real_signal(signal.SIGTERM, on_term)
    installed, restored, refused = [], [], []

    def swap(signum, handler):
        if getattr(handler, "__name__", None) != "note_signal":
            if not restored and moment == "restoring":
                signal.raise_signal(signal.SIGINT)
            if restored == [signal.SIGINT] and moment == "between-restores" and not refused:
                refused.append(signum)
                signal.raise_signal(signal.SIGINT)
            restored.append(signum)
            return real_signal(signum, handler)
        if installed and moment == "install-fails":
            raise RuntimeError("handler refused")
        previous = real_signal(signum, handler)
        installed.append(signum)
        if signum == signal.SIGINT and moment in ("installed", "install-fails"):
            signal.raise_signal(signal.SIGINT)
        if signum == signal.SIGTERM and moment == "between-restores":
            signal.raise_signal(signal.SIGTERM)
        return previous

    monkeypatch.setattr(benchlaunch, "createEc2", lambda **kw: None)
    out = tmp_path / "out.json"
    try:
        with monkeypatch.context() as patch, \
                pytest.raises(RuntimeError if moment == "install-fails" else KeyboardInterrupt):
            patch.setattr(signal, "signal", swap)
            benchlaunch.deployEc2s(ec2, s3, iam, "ami-12345678", options(test_config=config(tmp_path, vpc),
                                                                          output_test_config=str(out)))
        assert signal.getsignal(signal.SIGINT) is on_int
        assert signal.getsignal(signal.SIGTERM) is on_term
    finally:
        for signum, handler in handlers.items():
            real_signal(signum, handler)

    assert installed[0] == signal.SIGINT and restored[0] == signal.SIGINT
    # each signal reached the caller's handler once, also the one noted when
    # an install or a restore failed
    assert sorted(caught) == ([signal.SIGINT, signal.SIGTERM] if moment == "between-restores" else [signal.SIGINT])
    assert not out.exists()
    # nothing noted is left behind: the clients work as before
    try:
        assert ec2.describe_vpcs()["Vpcs"]
    except KeyboardInterrupt:
        pytest.fail("the watched client refuses its requests after the call")


# ---------------------------------------------------------------- teardown

# deleteSG shows a refusal only by its traceback: the teardown says which
# group is left, so that the run fails.  A group gone already is no failure.
@pytest.mark.parametrize("code, left", [("AccessDenied", True), ("InvalidGroup.NotFound", False)])
def test_a_group_the_teardown_cannot_delete_fails_the_run(clients, tmp_path, monkeypatch, logs, code, left):
    ec2, iam, s3 = clients
    vpc = TestVpc(ec2, 1)
    path = config(tmp_path, vpc)
    monkeypatch.setattr(benchlaunch, "createEc2", lambda **kw: None)
    benchlaunch.deployEc2s(ec2, s3, iam, "ami-12345678", options(test_config=path, output_test_config=None))
    groups = {name: group["GroupId"] for name, group in vpc.security_groups().items()}

    def refuse(**kwargs):
        raise botocore.exceptions.ClientError({"Error": {"Code": code, "Message": "no"}}, "DeleteSecurityGroup")
    ec2.meta.events.register("before-call.ec2.DeleteSecurityGroup", refuse)
    start = len(logs())

    benchlaunch.terminateEc2s(ec2, iam, options(test_config=path))

    expected = [f"  **Error** SG {name} {groups[name]} in {vpc.vpc_id} not deleted: An error occurred ({code}) "
                "when calling the DeleteSecurityGroup operation: no"
                for name in ("ulvena-test-ec2-sg", "ulvena-test-ec2-private-interface-sg")]
    assert errors(logs()[start:]) == (expected if left else [])
    # the key pair goes all the same
    assert vpc.key_pair_name not in vpc.key_pairs()


# The private-interface group is held by the test interfaces: while one that
# the teardown could not list or delete holds it, EC2's "in use" does not
# pass, and waiting for it would only delay the error.  With the interfaces
# gone, a group in use is waited for.
@pytest.mark.parametrize("refused, pauses_taken", [
    ("DescribeNetworkInterfaces", []), ("DeleteNetworkInterface", []), (None, [5])])
def test_the_private_group_is_waited_for_only_once_its_interfaces_are_gone(clients, tmp_path, monkeypatch, logs,
                                                                           pauses, refused, pauses_taken):
    ec2, iam, s3 = clients
    vpc = TestVpc(ec2, 1)
    path = config(tmp_path, vpc)
    monkeypatch.setattr(benchlaunch, "createEc2", lambda **kw: None)
    benchlaunch.deployEc2s(ec2, s3, iam, "ami-12345678", options(test_config=path, output_test_config=None))
    private_sg = vpc.security_groups()["ulvena-test-ec2-private-interface-sg"]["GroupId"]
    ec2.create_network_interface(SubnetId=vpc.records[0]["private_subnet_id"], Groups=[private_sg], TagSpecifications=[
        {"ResourceType": "network-interface",
         "Tags": [{"Key": "Name", "Value": "ulvena-test-ec2-network-interface"}]}])
    in_use = []

    def refuse(operation, code):
        def refusal(**kwargs):
            raise botocore.exceptions.ClientError({"Error": {"Code": code, "Message": "no"}}, operation)
        return refusal

    def held(params, **kwargs):
        # held once; a group whose interfaces went is let go after a while
        if params["GroupId"] == private_sg and not in_use:
            in_use.append(params["GroupId"])
            refuse("DeleteSecurityGroup", "DependencyViolation")()
    if refused:
        ec2.meta.events.register(f"before-call.ec2.{refused}", refuse(refused, "AccessDenied"))
    ec2.meta.events.register("before-parameter-build.ec2.DeleteSecurityGroup", held)

    benchlaunch.terminateEc2s(ec2, iam, options(test_config=path))

    assert pauses.pauses == pauses_taken
    assert in_use == [private_sg]
    kept = [line for line in errors(logs()) if "ulvena-test-ec2-private-interface-sg" in line]
    assert [line.split(": An error")[0] for line in kept] == (
        [f"  **Error** SG ulvena-test-ec2-private-interface-sg {private_sg} in {vpc.vpc_id} not deleted"]
        if refused else [])


# A test instance left in the gateway subnet of a record is the revert's
# failure; another test's (here in the subnet of a record without a private
# subnet, which gets no thread) keeps the shared resources without a word.
@pytest.mark.parametrize("case", ["listed", "record-instance-left", "other-instance-left", "listing-failed"])
def test_shared_resources_go_only_when_no_test_instance_is_known_to_remain(clients, tmp_path, monkeypatch, logs,
                                                                           case):
    ec2, iam, s3 = clients
    vpc = TestVpc(ec2, 2, without_private={1})
    path = config(tmp_path, vpc)
    monkeypatch.setattr(benchlaunch, "createEc2", lambda **kw: None)
    benchlaunch.deployEc2s(ec2, s3, iam, "ami-12345678", options(test_config=path, output_test_config=None))
    torn = []
    monkeypatch.setattr(benchlaunch, "deleteEc2", lambda **kw: torn.append(kw["subnet_id"]))
    if case.endswith("instance-left"):
        # a test instance whose teardown did not happen
        left = vpc.launch(vpc.records[0 if case == "record-instance-left" else 1]["gw_subnet_id"])
    if case == "listing-failed":
        def refuse(**kwargs):
            raise ConnectionError("EC2 endpoint unreachable")
        ec2.meta.events.register("before-call.ec2.DescribeInstances", refuse)
    deployed = len(logs())

    benchlaunch.terminateEc2s(ec2, iam, options(test_config=path))

    # the record without a private subnet gets no thread
    assert torn == [vpc.records[0]["gw_subnet_id"]]
    teardown = logs()[deployed:]
    if case == "listed":
        assert errors(teardown) == []
        assert vpc.security_groups() == {}
        assert vpc.key_pair_name not in vpc.key_pairs()
        return
    if case == "listing-failed":
        assert errors(teardown) == [f"  **Error** cannot list the test ec2s in {vpc.vpc_id} - SGs, network "
                                    "interfaces and key pair kept"]
    elif case == "record-instance-left":
        assert teardown == [("ERROR", f"  **Error** test ec2 left: {left} in {vpc.records[0]['gw_subnet_id']} - SGs, "
                                      "network interfaces and key pair kept")]
    else:
        assert teardown == []
    assert set(vpc.security_groups()) == {"ulvena-test-ec2-sg", "ulvena-test-ec2-private-interface-sg"}
    assert vpc.key_pair_name in vpc.key_pairs()


# Records that share a gateway subnet: each thread is dealt its instances
# from one look-up made before any thread starts.  What is left there is the
# revert's failure when a record could have taken it: one without a second
# interface, or with it in a record's private subnet; not one whose second
# interface is in a subnet no record names (another test's).
def test_instances_left_in_a_shared_gateway_subnet(clients, tmp_path, monkeypatch, logs):
    ec2, iam, s3 = clients
    vpc = TestVpc(ec2, 2, shared_gw_subnet=True)
    gw = vpc.records[0]["gw_subnet_id"]
    first, second = (r["private_subnet_id"] for r in vpc.records)
    path = config(tmp_path, vpc)
    monkeypatch.setattr(benchlaunch, "createEc2", lambda **kw: None)
    benchlaunch.deployEc2s(ec2, s3, iam, "ami-12345678", options(test_config=path, output_test_config=None))
    elsewhere = ec2.create_subnet(VpcId=vpc.vpc_id, CidrBlock="10.60.200.0/24")["Subnet"]["SubnetId"]
    bare, own, _ = vpc.launch(gw), vpc.launch(gw, second=second), vpc.launch(gw, second=elsewhere)
    dealt = {}
    monkeypatch.setattr(benchlaunch, "deleteEc2",
                        lambda **kw: dealt.update({kw["private_subnet_id"]: [t[0] for t in kw["dealt"]]}))
    start = len(logs())

    benchlaunch.terminateEc2s(ec2, iam, options(test_config=path))

    # the one without a second interface goes to the first record, which has none of its own
    assert dealt == {first: [bare], second: [own]}
    assert errors(logs()[start:]) == [f"  **Error** test ec2 left: {bare} in {gw}, {own} in {gw} - SGs, network "
                                      "interfaces and key pair kept"]
    assert vpc.key_pair_name in vpc.key_pairs()


# ---------------------------------------------------------------- workflow account

class WatchedOs:
    """benchlaunch's `os`, noting the key file's mode when its content is about
    to be written."""

    def __init__(self):
        self.modes = []

    def fdopen(self, fd, *a, **kw):
        st = os.fstat(fd)
        self.modes.append((stat.S_IMODE(st.st_mode), st.st_size))
        return os.fdopen(fd, *a, **kw)

    def __getattr__(self, name):
        return getattr(os, name)


@pytest.mark.parametrize("existing", [None, 0o666, "link"], ids=["new", "existing-0666", "link-to-another-file"])
def test_pem_key_file_is_owner_only_from_the_first_byte(aws, tmp_path, monkeypatch, logs, existing):
    ssm = boto3.client("ssm")
    ssm.put_parameter(Name="/ulvena/workflow/secrets/k1", Value="PEM TEXT", Type="SecureString")
    monkeypatch.chdir(tmp_path)
    key = tmp_path / "k1"
    other = tmp_path / "someone-elses-file"
    if existing == "link":
        # a link at the key's name must not make its target the key
        other.write_text("not a key")
        other.chmod(0o644)
        key.symlink_to(other)
    elif existing:
        key.write_text("an older and longer key text")
        key.chmod(existing)
    watched = WatchedOs()
    monkeypatch.setattr(benchlaunch, "os", watched)
    old_umask = os.umask(0)
    try:
        assert benchlaunch.getPemKeyFromSSM(ssm, "/ulvena/workflow/secrets/k1", options(key_name="k1")) is None
    finally:
        os.umask(old_umask)

    assert watched.modes == [(0o600, 0)]
    assert not key.is_symlink() and key.read_text() == "PEM TEXT"
    assert stat.S_IMODE(key.stat().st_mode) == 0o600
    if existing == "link":
        assert other.read_text() == "not a key" and stat.S_IMODE(other.stat().st_mode) == 0o644
    assert sorted(p.name for p in tmp_path.iterdir()) == ["k1"] + (["someone-elses-file"] if existing == "link" else [])
    assert logs() == [("INFO", "- Download pem key /ulvena/workflow/secrets/k1 from SSM")]


@pytest.mark.parametrize("at_name", ["fifo", "socket", "null-device", "link-to-a-fifo"])
def test_pem_key_file_never_goes_to_a_device_or_fifo(aws, tmp_path, monkeypatch, logs, special_file, at_name):
    ssm = boto3.client("ssm")
    ssm.put_parameter(Name="/ulvena/workflow/secrets/k1", Value="PEM TEXT", Type="SecureString")
    monkeypatch.chdir(tmp_path)
    key = tmp_path / "k1"
    if at_name == "link-to-a-fifo":
        special = special_file(tmp_path / "fifo", "fifo")
        key.symlink_to("fifo")
    else:
        special = special_file(key, at_name)
    download = [("INFO", "- Download pem key /ulvena/workflow/secrets/k1 from SSM")]

    if at_name == "link-to-a-fifo":
        # the link is the name's own, replaced as any link there
        benchlaunch.getPemKeyFromSSM(ssm, "/ulvena/workflow/secrets/k1", options(key_name="k1"))
        assert not key.is_symlink() and key.read_text() == "PEM TEXT"
        assert stat.S_IMODE(key.stat().st_mode) == 0o600
        assert logs() == download
    else:
        with pytest.raises(FileExistsError):
            benchlaunch.getPemKeyFromSSM(ssm, "/ulvena/workflow/secrets/k1", options(key_name="k1"))
        kind = {"fifo": "a FIFO", "socket": "a socket", "null-device": "a character device"}[at_name]
        assert logs() == download + [
            ("ERROR", f"  **Error** cannot write pem key file k1: [Errno 17] Not a regular file ({kind}): 'k1'")]
    assert special.intact()
    if special.kind == "fifo":
        assert special.written() == b""
    assert [p.name for p in tmp_path.iterdir() if p.name.endswith(".tmp")] == []


def test_pem_key_file_in_a_missing_folder_is_named_in_the_error(aws, tmp_path, monkeypatch):
    ssm = boto3.client("ssm")
    ssm.put_parameter(Name="/ulvena/workflow/secrets/k1", Value="PEM TEXT", Type="SecureString")
    monkeypatch.chdir(tmp_path)
    with pytest.raises(FileNotFoundError) as failed:
        benchlaunch.getPemKeyFromSSM(ssm, "/ulvena/workflow/secrets/k1", options(key_name="nodir/k1"))
    assert str(failed.value) == "[Errno 2] No such file or directory: 'nodir/k1'"
    assert list(tmp_path.iterdir()) == []


def test_metadata_document(metadata_server, monkeypatch):
    monkeypatch.setattr(benchlaunch, "METADATA_DOCUMENT_URL", metadata_server.url)
    assert benchlaunch.get_aws_metadata() == metadata_server.document
    assert metadata_server.requests == ["/latest/dynamic/instance-identity/document"]


def test_metadata_request_has_a_time_out(monkeypatch):
    # a server that takes the connection and never answers
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(1)
        monkeypatch.setattr(benchlaunch, "METADATA_DOCUMENT_URL",
                            f"http://127.0.0.1:{silent.getsockname()[1]}/latest/dynamic/instance-identity/document")
        monkeypatch.setattr(benchlaunch, "METADATA_TIMEOUT", 0.5)
        start = time.monotonic()
        with pytest.raises(requests.exceptions.Timeout):
            benchlaunch.get_aws_metadata()
        assert time.monotonic() - start < 5


# ---------------------------------------------------------------- test results in S3

BUCKET = "ulvena-results"


class WatchedS3:
    """An S3 client that notes each download and where its copy goes."""

    def __init__(self, client):
        self.client = client
        self.downloads = []

    def download_file(self, bucket, key, path):
        folder = os.path.dirname(path)
        self.downloads.append((key, folder, stat.S_IMODE(os.stat(folder).st_mode)))
        return self.client.download_file(bucket, key, path)


@pytest.fixture
def results(aws):
    client = boto3.client("s3")
    client.create_bucket(Bucket=BUCKET)

    def put(**objects):
        for key, text in objects.items():
            client.put_object(Bucket=BUCKET, Key=key, Body=text.encode())
    watched = WatchedS3(client)
    watched.put = put
    return watched


def result_args(tag="r7", test_config=None):
    return options(s3_bucket=BUCKET, test_config=test_config, private_subnet_id="subnet-77", tag=tag)


@pytest.mark.parametrize("text, outcome", [("PASS\n", 0), ("  PASS \n", 0), ("pass", 1), ("PASSED", 1), ("", 1)])
def test_single_subnet_result_is_judged(results, logs, text, outcome):
    results.put(**{"log--r7.txt": "ping log\n", "result--r7.txt": text})

    assert benchlaunch.getS3TestResults(results, result_args()) == outcome

    assert logs() == [("INFO", "- Test ping and traceroute in subnet-77"), ("INFO", "ping log\n"), ("INFO", text)]
    assert [d[0] for d in results.downloads] == ["log--r7.txt", "result--r7.txt"]


@pytest.mark.parametrize("present, fetched", [({}, ["log--.txt"]),
                                              ({"log--.txt": "L"}, ["log--.txt", "result--.txt"])],
                         ids=["no-log", "no-result"])
def test_single_subnet_missing_object_fails(results, logs, present, fetched):
    results.put(**present)

    assert benchlaunch.getS3TestResults(results, result_args(tag=None, test_config="")) == 1

    assert [d[0] for d in results.downloads] == fetched
    messages = [m for _, m in logs()]
    assert messages[0] == "- Test ping and traceroute in subnet-77"
    assert "404" in messages[-1] and all(level == "INFO" for level, _ in logs())


def test_file_mode_goes_through_every_record(results, logs, tmp_path):
    path = tmp_path / "config.json"
    path.write_text(json.dumps([{"gw_name": "spoke-a", "private_subnet_id": "subnet-a"},
                                {"gw_name": "spoke-b", "private_subnet_id": ""},
                                {"gw_name": "spoke-c", "private_subnet_id": "subnet-c"}]))
    results.put(**{"log-spoke-a-r7.txt": "log a", "result-spoke-a-r7.txt": "PASS",
                   "log-spoke-c-r7.txt": "log c", "result-spoke-c-r7.txt": "PASS"})
    args = result_args(test_config=str(path))

    # spoke-b has no objects: its error is logged and the loop goes on
    assert benchlaunch.getS3TestResults(results, args) == 1
    messages = [m for _, m in logs()]
    assert messages[:3] == ["- Test ping and traceroute in subnet-a", "log a", "PASS"]
    assert messages[3] == "- Test ping and traceroute in "
    assert messages[5:] == ["- Test ping and traceroute in subnet-c", "log c", "PASS"]
    results.put(**{"log-spoke-b-r7.txt": "log b", "result-spoke-b-r7.txt": "PASS\n"})
    assert benchlaunch.getS3TestResults(results, args) == 0


def test_results_are_copied_to_a_private_folder_that_goes_away(results, tmp_path):
    results.put(**{"log--r7.txt": "L", "result--r7.txt": "PASS"})

    benchlaunch.getS3TestResults(results, result_args())

    folders = {d[1] for d in results.downloads}
    assert len(folders) == 1
    folder = folders.pop()
    assert folder != "/tmp" and [d[2] for d in results.downloads] == [0o700, 0o700]
    assert not os.path.exists(folder)
