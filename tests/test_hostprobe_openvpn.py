"""OpenVPN client control of SSHCmd against a real OpenVPN server in the lab.

The client VM ("vpnclient") and the server ("vpnserver") are lab hosts with
PID namespaces of their own, so the client's `killall`/`pgrep` never reach the
server, and the client's /var/log is its own.
"""
import time

import pytest
from paramiko.ssh_exception import SSHException

from lab.openvpn import openvpn_lab
from ulvena_testlibs.test_utils import hostprobe

LOG = "/var/log/openvpn.log"
STARTED = "Initialization Sequence Completed"


def messages(records, level=None):
    """Messages of hostprobe's records, optionally of one level."""
    return [m for _, m in records.lines(level)]


@pytest.fixture(scope="module")
def vpn(lab):
    return openvpn_lab(lab)


@pytest.fixture(scope="module")
def session(lab, vpn):
    ssh = hostprobe.SSHCmd()
    ssh.ssh_connect(vpn.client.ip, lab.user, kf=lab.key_file)
    yield ssh
    ssh.ssh_disconnect()


@pytest.fixture
def client(vpn):
    vpn.stop_clients()
    yield vpn.client
    vpn.stop_clients()


def wait_for_log(session, message, timeout=20):
    deadline = time.monotonic() + timeout
    while not session.verify_by_log(LOG, message):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.2)
    return True


def until_clients_gone(client):
    """A pause that lasts until the client's OpenVPN processes have ended
    (what the 3-second pause after killall is for), at most 10 seconds."""
    def wait(seconds):
        deadline = time.monotonic() + 10
        while client.run("pgrep -x openvpn", check=False).stdout and time.monotonic() < deadline:
            time.sleep(0.1)
    return wait


def sent_commands(log):
    prefix, suffix = "send the command ", " to execute via SSH"
    return [m[len(prefix):-len(suffix)] for m in messages(log, "INFO") if m.startswith(prefix)]


def test_start_check_log_and_stop(session, vpn, client, records, pause_recorder):
    assert session.run_openvpn(vpn.config) is True

    assert sent_commands(records) == [
        "sudo truncate -s 0 /var/log/openvpn.log",
        "sudo killall openvpn\nsudo openvpn --mktun --dev tun0\n"
        "sudo openvpn --config /etc/openvpn/lab/client.conf --log /var/log/openvpn.log --daemon &\n"]
    assert wait_for_log(session, STARTED)
    assert "inet 10.232.0." in client.run("ip -o -4 addr show dev tun0").stdout
    # Traffic through the tunnel reaches the server's side of it.
    assert session.ping(vpn.server_tunnel_ip, count=2, interval=0.2) is True

    records.clear()
    pause_recorder.on_pause = until_clients_gone(client)
    assert session.terminate_openvpn() is True
    assert pause_recorder.pauses == [3]
    assert sent_commands(records) == ["sudo killall openvpn", "pgrep openvpn"]
    assert messages(records, "INFO")[-1] == "All openvpn processes are terminated"
    assert client.run("pgrep -x openvpn", check=False).stdout == ""
    assert vpn.server_running()


def test_old_log_lines_do_not_count_for_a_new_start(session, client, records):
    # The log of an earlier client, written by root as openvpn writes it.
    client.write(LOG, "2026-01-01 00:00:00 %s\n" % STARTED, mode=0o600)
    assert session.verify_by_log(LOG, STARTED) is True

    # This start fails before the client opens its log.
    assert session.run_openvpn("/etc/openvpn/lab/missing.conf") is True

    assert client.read(LOG) == ""
    assert session.verify_by_log(LOG, STARTED) is False
    assert messages(records, "INFO")[-1] == "Failed to find the log"


@pytest.mark.parametrize("good, message", [(True, STARTED), (False, "AUTH_FAILED")])
def test_start_with_credentials_file(session, vpn, client, records, good, message):
    auth = vpn.auth_file("login", vpn.user, vpn.password if good else "wrong-password")

    assert session.run_openvpn(vpn.config, auth) is True

    assert sent_commands(records)[1].endswith(
        "sudo openvpn --config /etc/openvpn/lab/client.conf --auth-user-pass /etc/openvpn/lab/login"
        " --log /var/log/openvpn.log --daemon &\n")
    assert wait_for_log(session, message)
    assert messages(records, "INFO")[-1] == "Found %s in %s" % (message, LOG)


@pytest.mark.parametrize("path, message, found", [
    ("/var/log/lab-sample.log", "beta", True),
    ("/var/log/lab-sample.log", "beta\ngamma", False),    # spans a line end
    ("/var/log/lab-sample.log", "delta", False),
    ("/var/log/no-such.log", "beta", False),
])
def test_verify_by_log(session, client, records, path, message, found):
    client.write("/var/log/lab-sample.log", "alpha beta\ngamma\n", mode=0o600)

    assert session.verify_by_log(path, message) is found

    expected = "Found %s in %s" % (message, path) if found else "Failed to find the log"
    assert messages(records, "INFO")[0] == "Verify the result by checking the log message"
    assert messages(records, "INFO")[-1] == expected


def test_terminate_reports_a_client_that_stays(session, client, records, hostprobe_pauses):
    # A process named openvpn that ignores SIGTERM.
    client.run("install -m 755 /bin/bash /tmp/openvpn; "
               "setsid /tmp/openvpn -c \"trap '' TERM; while :; do sleep 1; done\" >/dev/null 2>&1 </dev/null &")
    try:
        assert session.terminate_openvpn() is False
        assert hostprobe_pauses == [3]
        assert "All openvpn processes are terminated" not in messages(records, "INFO")
    finally:
        client.run("pkill -KILL -x openvpn; rm -f /tmp/openvpn", check=False)


@pytest.mark.parametrize("auth_file, start_line", [
    (None, "sudo openvpn --config /etc/c.conf --log /var/log/openvpn.log --daemon \n"),
    ("", "sudo openvpn --config /etc/c.conf --log /var/log/openvpn.log --daemon \n"),
    ("/etc/auth", "sudo openvpn --config /etc/c.conf --auth-user-pass /etc/auth --log /var/log/openvpn.log --daemon\n"),
])
def test_make_openvpn_command(records, auth_file, start_line):
    text = hostprobe.SSHCmd().make_openvpn_command("/etc/c.conf", auth_file)

    assert text == "sudo killall openvpn\nsudo openvpn --mktun --dev tun0\n" + start_line
    assert records.lines() == [("INFO", "Combine openvpn cmd")]


class BrokenChannel(hostprobe.SSHCmd):
    """A session whose channel fails after `ok` commands (a test subclass, as
    test scripts may make; the SSH error is what a dropped channel raises)."""
    ok = 0

    def send_command(self, scmd, timeout=60):
        if self.ok <= 0:
            raise SSHException("channel closed")
        self.ok -= 1
        return []


@pytest.mark.parametrize("call, ok, message", [
    (lambda s: s.run_openvpn("/etc/c.conf"), 1, "Could not establish sftp connection"),
    (lambda s: s.verify_by_log(LOG, "x"), 0, "Could not establish sftp connection"),
    (lambda s: s.terminate_openvpn(), 0, "Failed to execute the command via SSH"),
])
def test_ssh_errors_are_logged_and_give_none(records, hostprobe_pauses, call, ok, message):
    session = BrokenChannel()
    session.ok = ok

    assert call(session) is None

    [record] = [r for r in records.records if r.levelname == "ERROR" and r.name == hostprobe.__name__]
    assert record.getMessage() == message
    assert isinstance(record.exc_info[1], SSHException)


def test_log_clearing_is_not_guarded(records):
    with pytest.raises(SSHException):
        BrokenChannel().run_openvpn("/etc/c.conf")
