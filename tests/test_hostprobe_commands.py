"""SSHCmd remote commands, upload, jump-VM relay and interface address,
run on the lab's hosts."""
import gc
import os
import types
import weakref

import pytest

from ulvena_testlibs.test_utils import hostprobe

LOGGER = "ulvena_testlibs.test_utils.hostprobe"


@pytest.fixture
def session(lab):
    s = hostprobe.SSHCmd()
    s.ssh_connect(lab["jump"].ip, lab.user, kf=lab.key_file)
    yield s
    s.ssh_disconnect()


@pytest.fixture
def clean_tmp(lab):
    jump = lab["jump"]
    jump.run("rm -rf /tmp/ulv-*")
    yield jump
    jump.run("rm -rf /tmp/ulv-*")


@pytest.mark.parametrize("scmd, lines, stderr_record", [
    ("printf 'a\\nb\\n'", ["a\n", "b\n"], None),
    ("printf 'a\\nb'", ["a\n", "b"], None),
    ("true", [], None),
    # a failing command: its error output is logged, its output returned
    ("echo partial; echo oops >&2; exit 2", ["partial\n"], "oops\n"),
    ("ls /nonexistent-dir >/dev/null 2>&1", [], ""),
    # error output that is not UTF-8 is shown with replacement characters
    ("printf 'bad \\377\\n' >&2; exit 1", [], "bad \ufffd\n"),
])
def test_send_command_results_and_records(session, records, scmd, lines, stderr_record):
    assert session.send_command(scmd) == lines
    expected = [("INFO", "send the command " + scmd + " to execute via SSH")]
    if stderr_record is not None:
        expected.append(("INFO", stderr_record))
    expected.append(("INFO", "stdout.readlines: %s" % lines))
    assert records.lines() == expected


def test_an_eof_sent_late_does_not_end_the_session(session, monkeypatch):
    """paramiko sends the EOF of a command's stdin after letting go of the
    channel's lock, so the transport thread may answer the server's CLOSE
    first; OpenSSH then ends the whole connection.  Every EOF sent from this
    thread is held back a moment here, which makes that order certain unless
    the channel is closed as a whole."""
    import threading
    import time

    import paramiko

    send = paramiko.Transport._send_user_message

    def late_eof(self, data):
        if data.asbytes()[:1] == bytes([paramiko.common.MSG_CHANNEL_EOF]) and \
                threading.current_thread() is not self:
            time.sleep(0.3)
        return send(self, data)
    monkeypatch.setattr(paramiko.Transport, "_send_user_message", late_eof)

    for _ in range(3):
        assert session.send_command("echo ok") == ["ok\n"]
        assert session.ping("127.0.0.1", count=1, interval=0.2, retry=1) is True


# Every way a command is started on a session's client, with what the call
# needs beside the session (`handle`: a VM handle whose SSH session shares the
# client and sends no other command).  The checks behind the read-backs get
# the pings they ask for at once.
PINGED = types.SimpleNamespace(ping=lambda *args, **kwargs: True)
STARTS = {
    "send_command": lambda session, handle: session.send_command("echo ok"),
    "ping": lambda session, handle: session.ping("127.0.0.1", count=1, retry=1),
    "ping_private_ip_of_instance": lambda session, handle: session.ping_private_ip_of_instance("127.0.0.1", retry=1),
    "capture read-back": lambda session, handle: hostprobe.E2ETest().verify_internet_traffic_source_ip(
        PINGED, handle, "192.0.2.9"),
    "gateway capture read-back": lambda session, handle: hostprobe.E2ETest().verify_traffic_source_ip_from_ulv_gw(
        PINGED, handle, "gw", "192.0.2.1", "192.0.2.2", "192.0.2.9"),
}


@pytest.mark.parametrize("start", list(STARTS))
def test_a_commands_channel_is_closed_before_its_stdin_file_is_let_go(session, monkeypatch, hostprobe_pauses, start):
    """Whether a late EOF from the stdin file meets the server's CLOSE is a
    matter of timing; the order that rules it out is not: the channel closed
    as a whole first, then the stdin file closed and collected.  Each command
    is replaced by a short one: only how its channel and files are let go
    counts here."""
    import paramiko

    client = session.ssh_client
    real_exec = client.exec_command
    started = []

    def exec_command(command, *args, **kwargs):
        stdin, stdout, stderr = real_exec("echo ok\n", *args, **kwargs)
        channel = stdout.channel
        channel.let_go = events = []
        started.append(events)

        def collected():
            events.append("stdin file collected")
            # the channel's own collection, which follows, closes it again
            del channel.let_go
        weakref.finalize(stdin, collected)
        return stdin, stdout, stderr

    def recording(method, event):
        def record(channel, *args):
            if hasattr(channel, "let_go"):
                channel.let_go.append(event)
            return method(channel, *args)
        return record

    monkeypatch.setattr(client, "exec_command", exec_command)
    monkeypatch.setattr(paramiko.Channel, "close", recording(paramiko.Channel.close, "channel closed"))
    # the stdin file's close() ends in this, and nothing else calls it
    monkeypatch.setattr(paramiko.Channel, "shutdown_write",
                        recording(paramiko.Channel.shutdown_write, "stdin file closed"))
    handle = types.SimpleNamespace(ssh=types.SimpleNamespace(ssh_client=client, send_command=lambda line: []),
                                   public_ip="192.0.2.1", private_ip="192.0.2.2")

    STARTS[start](session, handle)
    gc.collect()

    assert started == [["channel closed", "stdin file closed", "stdin file collected"]]


def test_command_text_ends_in_one_line_feed(session):
    # the remote shell was started with "-c" and exactly the text sent
    out = session.send_command("tr '\\0' '|' < /proc/$$/cmdline")
    assert out == ["bash|-c|tr '\\0' '|' < /proc/$$/cmdline\n", "|"]


def test_output_that_is_not_utf8_gives_none(session, records):
    assert session.send_command("printf 'ok\\n\\377\\n'") is None
    assert records.lines()[-1] == ("INFO", "Here we are at fault, and will set return to None")


@pytest.mark.timeout(120)
@pytest.mark.parametrize("stream", ["stdout", "stderr"])
def test_output_larger_than_the_channel_window(session, records, stream):
    # 5 MB (more than twice paramiko's 2 MiB window) on one stream
    big = "head -c 5000000 /dev/zero | tr '\\0' x | fold -w 99"
    if stream == "stdout":
        lines = session.send_command(big)
        assert len(lines) == 50506 and lines[0] == "x" * 99 + "\n" and lines[-1] == "xxxxx"
    else:
        assert session.send_command(big + " >&2; echo done; exit 3") == ["done\n"]
        assert len(records.lines()[1][1]) == 5000000 + 50505


def test_wait_for_status_has_no_time_limit_but_reads_do(session, records):
    # quiet for longer than the time-out, then output: still read
    assert session.send_command("sleep 2; echo late", timeout=1) == ["late\n"]
    # the command ends but a child keeps its output open: the read times out
    assert session.send_command("sleep 5 & echo early", timeout=1) is None
    assert records.lines()[-1] == ("INFO", "Here we are at fault, and will set return to None")


def test_command_that_is_not_text_raises(session, records):
    with pytest.raises(TypeError):
        session.send_command(42)
    assert records.lines() == []


def unconnected_sessions(lab):
    fresh = hostprobe.SSHCmd()
    no_credential = hostprobe.SSHCmd()
    no_credential.ssh_connect(lab["jump"].ip, lab.user)
    closed = hostprobe.SSHCmd()
    closed.ssh_connect(lab["jump"].ip, lab.user, kf=lab.key_file)
    closed.ssh_disconnect()
    # the login was refused: the transport is up but can run nothing
    refused = hostprobe.SSHCmd()
    refused.ssh_connect(lab["jump"].ip, lab.user, passwd="not-" + lab.password)
    return [fresh, no_credential, closed, refused]


def test_no_connection_gives_none_and_one_error(lab, records, tmp_path):
    local = tmp_path / "f"
    local.write_text("x")
    for s in unconnected_sessions(lab):
        records.clear()
        assert s.send_command("true") is None
        errors = [r for r in records.records if r.levelname == "ERROR"]
        assert [r.getMessage() for r in errors] == [
            "Failed to execute the command: SSHException SSH session not active"]
        assert errors[0].exc_info is not None
        records.clear()
        assert s.upload_file(str(local), "/tmp/ulv-up") is None
        assert [(r.levelname, r.getMessage()) for r in records.records if r.levelname == "ERROR"] == [
            ("ERROR", "Could not establish sftp connection")]
        # the relay logs its header with nothing after it
        records.clear()
        assert s.send_ssh_cmd_to_private_vm(lab["private"].ip, "hostname") is None
        assert records.lines()[-1] == ("INFO", " output of the command from private vm:\n")


def test_upload(session, records, clean_tmp, tmp_path):
    local = tmp_path / "payload.bin"
    data = bytes(range(256)) * 4096
    local.write_bytes(data)
    assert session.upload_file(str(local), "/tmp/ulv-payload") is True
    with open(clean_tmp.path("/tmp/ulv-payload"), "rb") as f:
        assert f.read() == data
    assert records.lines() == [
        ("INFO", "Start to upload file to remote host"),
        ("INFO", "Upload the local file %s to remote path /tmp/ulv-payload" % local)]
    # failures of the transfer itself reach the caller
    with pytest.raises(FileNotFoundError):
        session.upload_file(str(tmp_path / "missing"), "/tmp/ulv-x")
    with pytest.raises(PermissionError):
        session.upload_file(str(local), "/etc/ulv-not-writable")


def test_relay_to_private_vm(lab, session, records):
    private = lab["private"].ip
    out = session.send_ssh_cmd_to_private_vm(private, "id -un; hostname")
    # "hostname" runs on the jump VM: operators act there
    assert out[-2:] == ["ubuntu\n", "jump\n"]
    assert records.lines()[0] == ("INFO", "send the command ssh -o StrictHostKeyChecking=no ubuntu@%s "
                                       "id -un; hostname 2>&1 to execute via SSH" % private)
    assert records.lines()[-1] == ("INFO", " output of the command from private vm:\n" + "".join(out))

    records.clear()
    out = session.send_ssh_cmd_to_private_vm(private, "ls /nonexistent-dir")
    assert "No such file or directory" in out[-1]
    # the error output went into the lines, so the status record is empty
    assert records.lines()[1] == ("INFO", "")


@pytest.mark.parametrize("call", [
    lambda s, lab: s.send_ssh_cmd_to_private_vm("127.0.0.1; touch /tmp/ulv-x", "true"),
    lambda s, lab: s.send_ssh_cmd_to_private_vm(lab["private"].ip, "true", user="ubuntu; touch /tmp/ulv-x"),
    lambda s, lab: s.send_ssh_cmd_to_private_vm("$(touch /tmp/ulv-x)", "true"),
    lambda s, lab: s.get_vm_private_ip("eth0; touch /tmp/ulv-x"),
    lambda s, lab: s.get_vm_private_ip("`touch /tmp/ulv-x`"),
])
def test_values_are_not_run_by_the_shell(lab, session, clean_tmp, call):
    call(session, lab)
    assert not os.path.exists(clean_tmp.path("/tmp/ulv-x"))
    assert not os.path.exists(lab["private"].path("/tmp/ulv-x"))


def test_interface_address(lab, session, records):
    assert session.get_vm_private_ip("eth1") == [lab["jump"].ips["private"]]
    assert records.lines()[-1] == ("INFO", "Output of the command from VM:\n" + lab["jump"].ips["private"])
    assert session.get_vm_private_ip("nope0") == []
    assert records.lines()[0][1] == (
        "send the command ifconfig eth1 | grep 'inet' | cut -d: -f2 | awk '{print $2}' | tr -d '\n'"
        " to execute via SSH")
