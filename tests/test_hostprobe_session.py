"""SSHCmd connect, reconnect and disconnect against the lab's sshd hosts."""
import logging
import os
import socket

import paramiko
import pytest

from ulvena_testlibs.test_utils import hostprobe

LOGGER = "ulvena_testlibs.test_utils.hostprobe"


def assert_no_secrets(records, lab, *more):
    key_body = "".join(open(lab.key_file).read().splitlines()[1:-1])
    secrets = [lab.password, key_body[:40], key_body[-40:], *more]
    for r in records.records:
        text = r.getMessage()
        for secret in secrets:
            assert secret not in text, (r.name, text)


class RecordingClient(paramiko.SSHClient):
    """The real client, noting the arguments of every connect."""
    calls = []

    def connect(self, *args, **kwargs):
        RecordingClient.calls.append((args, kwargs))
        return super().connect(*args, **kwargs)


@pytest.fixture
def recording_client(monkeypatch):
    RecordingClient.calls = []
    monkeypatch.setattr(paramiko, "SSHClient", RecordingClient)
    return RecordingClient.calls


def run_id(session):
    return session.send_command("id -un; hostname")


@pytest.mark.parametrize("creds, expected_kwargs, debug_tail", [
    # a key file wins over a (wrong) password
    (lambda lab: dict(kf=lab.key_file, passwd="wrong-" + lab.password),
     lambda lab: dict(key_filename=lab.key_file), lambda lab: ", key_filename=" + lab.key_file),
    # a key object is used, the password goes along unchanged
    (lambda lab: dict(privatkey=paramiko.RSAKey.from_private_key_file(lab.key_file), passwd=lab.password),
     lambda lab: dict(password=lab.password), lambda lab: ", password=******, privatkey=******"),
    (lambda lab: dict(privatkey=paramiko.RSAKey.from_private_key_file(lab.key_file)),
     lambda lab: dict(password=None), lambda lab: ", password=******, privatkey=******"),
    (lambda lab: dict(passwd=lab.password, kf=""),
     lambda lab: dict(password=lab.password), lambda lab: ", password=******"),
])
def test_connect_by_each_credential(lab, records, recording_client, creds, expected_kwargs, debug_tail):
    jump = lab["jump"]
    given = creds(lab)
    session = hostprobe.SSHCmd()
    assert session.ssh_client is None and session.logger is logging.getLogger(LOGGER)
    assert session.ssh_connect(jump.ip, lab.user, **given) is None
    try:
        assert isinstance(session.ssh_client, paramiko.SSHClient)
        assert run_id(session) == ["ubuntu\n", "jump\n"]
        (args, kwargs), = recording_client
        assert args == (jump.ip,)
        if "privatkey" in given:
            assert kwargs.pop("pkey") is given["privatkey"]
        assert kwargs == dict(username=lab.user, **expected_kwargs(lab))
        assert records.lines()[0] == ("DEBUG", "connect to %s, with username=ubuntu%s" % (jump.ip, debug_tail(lab)))
        assert_no_secrets(records, lab)
    finally:
        session.ssh_disconnect()


def test_no_credential_leaves_a_new_unconnected_client(lab, records):
    session = hostprobe.SSHCmd()
    session.ssh_connect(lab["jump"].ip, lab.user, kf=lab.key_file)
    first = session.ssh_client
    session.ssh_connect(lab["jump"].ip, lab.user, passwd="", kf="", privatkey="")
    assert session.ssh_client is not first and isinstance(session.ssh_client, paramiko.SSHClient)
    assert session.ssh_client.get_transport() is None
    assert records.lines()[-1] == ("ERROR", "please select either kf, privatekey or passwd to do ssh connect")
    first.close()


def test_wrong_password_is_logged_not_raised(lab, records):
    jump = lab["jump"]
    session = hostprobe.SSHCmd()
    assert session.ssh_connect(jump.ip, lab.user, passwd="not-" + lab.password) is None
    level, text = records.lines()[-1]
    assert level == "ERROR"
    assert text.startswith("Couldn't SSH into %s due to AuthenticationException " % jump.ip)
    assert not session.ssh_client.get_transport() or not session.ssh_client.get_transport().is_authenticated()
    assert_no_secrets(records, lab, "not-" + lab.password)


def test_unreachable_host_is_logged_not_raised(lab, records):
    nobody = lab.network("public").prefix + ".250"
    session = hostprobe.SSHCmd()
    assert session.ssh_connect(nobody, lab.user, passwd=lab.password) is None
    (debug, error) = records.lines()
    assert debug == ("DEBUG", "connect to %s, with username=ubuntu, password=******" % nobody)
    level, text = error
    assert level == "ERROR" and text.startswith("SSH into %s socket error " % nobody)
    # nothing is active, so disconnect stays quiet
    records.clear()
    session.ssh_disconnect()
    assert records.lines() == []


def test_disconnect_and_reconnect_keep_the_client(lab, records, monkeypatch):
    jump = lab["jump"]
    session = hostprobe.SSHCmd()
    session.ssh_disconnect()                      # no client yet: nothing happens
    assert records.lines() == [] and session.ssh_client is None

    session.ssh_connect(hostname=jump.ip, user=lab.user, kf=lab.key_file)
    client = session.ssh_client
    records.clear()
    session.ssh_disconnect()
    assert records.lines() == [("INFO", "Disconnect SSH Client")]
    assert session.ssh_client is client and client.get_transport() is None
    records.clear()
    session.ssh_disconnect()                      # already closed: quiet
    assert records.lines() == []

    calls = []
    real_connect = client.connect
    monkeypatch.setattr(client, "connect", lambda *a, **k: (calls.append((a, k)), real_connect(*a, **k))[1])
    session.ssh_reconnect(jump.ip, lab.user, passwd=lab.password)
    assert session.ssh_client is client
    assert calls == [((jump.ip,), dict(username=lab.user, password=lab.password, timeout=3600))]
    assert run_id(session) == ["ubuntu\n", "jump\n"]
    session.ssh_disconnect()


def test_reconnect_failure_is_logged(lab, records):
    jump = lab["jump"]
    session = hostprobe.SSHCmd()
    session.ssh_connect(jump.ip, lab.user, kf=lab.key_file)
    session.ssh_disconnect()
    client = session.ssh_client
    assert session.ssh_reconnect(jump.ip, lab.user, passwd="bad") is None
    assert session.ssh_client is client
    level, text = records.lines()[-1]
    assert level == "ERROR"
    assert text.startswith("Couldn't SSH into %s due to AuthenticationException " % jump.ip)


def test_key_file_name_that_is_not_utf8(lab, records):
    # a file name as os.fsdecode gives it for bytes that are not UTF-8
    jump, kf = lab["jump"], os.fsdecode(b"/nonexistent/key-\xff")
    session = hostprobe.SSHCmd()
    assert session.ssh_connect(jump.ip, lab.user, kf=kf) is None
    (debug, (level, text)) = records.lines()
    assert debug == ("DEBUG", "connect to %s, with username=ubuntu, key_filename=%s" % (jump.ip, kf))
    assert level == "ERROR" and text.startswith("SSH into %s socket error " % jump.ip)
    session.ssh_disconnect()


def nodelay(client):
    return client.get_transport().sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY)


def test_connected_socket_sends_small_packets_at_once(lab):
    jump = lab["jump"]
    # paramiko alone leaves Nagle's algorithm on
    plain = paramiko.SSHClient()
    plain.set_missing_host_key_policy(paramiko.AutoAddPolicy())
    plain.connect(jump.ip, username=lab.user, key_filename=lab.key_file)
    assert nodelay(plain) == 0
    plain.close()

    session = hostprobe.SSHCmd()
    session.ssh_connect(jump.ip, lab.user, kf=lab.key_file)
    try:
        assert nodelay(session.ssh_client) != 0
        session.ssh_disconnect()
        session.ssh_reconnect(jump.ip, lab.user, passwd=lab.password)
        assert nodelay(session.ssh_client) != 0
        assert run_id(session) == ["ubuntu\n", "jump\n"]
    finally:
        session.ssh_disconnect()
