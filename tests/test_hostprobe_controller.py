"""ControllerSSH: the controller session and the relay of commands to gateways,
against the lab's controller VM and gateways (tests/lab/gateways.py)."""
import logging
import re

import paramiko
import pytest

from lab.gateways import HA, PRIMARY, TRANSIT, sent_lines
from ulvena_testlibs.test_utils import hostprobe

LOGGER = "ulvena_testlibs.test_utils.hostprobe"
ERROR_3 = "we are still not able to access gateway after 3 tries"


def relay_lines(records):
    """The relay's own records (the session's are left out)."""
    return [(lvl, m) for lvl, m in records.lines()
            if not m.startswith(("send the command ", "stdout.readlines: ", "ls: cannot access"))]


def gateway_line(key, ip, cmd):
    return "sudo ssh -o StrictHostKeyChecking=no -i /var/quollix/%s ubuntu@%s %s 2>&1" % (key, ip, cmd)


def access_line(flag, name):
    return "sudo /etc/quollix/quollix_cli gateway_ssh_access %s %s" % (flag, name)


def test_construction_connects_the_controller(gateways, records):
    c = hostprobe.ControllerSSH(gateways.controller.ip, key_file=gateways.key_file)
    try:
        assert (c.public_ip, c.key_file) == (gateways.controller.ip, gateways.key_file)
        assert c.logger is logging.getLogger(LOGGER)
        assert type(c.controller) is hostprobe.SSHCmd
        assert c.controller.send_command("id -un; hostname") == ["ubuntu\n", "controller\n"]
        assert records.lines()[0] == ("DEBUG", "connect to %s, with username=ubuntu, key_filename=%s"
                                      % (gateways.controller.ip, gateways.key_file))
    finally:
        c.ssh_disconnect()


@pytest.mark.parametrize("name, kind, pause", [(PRIMARY, "pem", 5), (HA, "pem", 5), (TRANSIT, "key", 20)])
def test_relay_with_output(gateways, controller_ssh, records, hostprobe_pauses, name, kind, pause):
    gateways.set_key_kind(name, kind)
    ip = gateways.ip(name)
    assert not gateways.access_open(name)

    # quoted once more so that the whole command runs on the gateway
    cmd = "'hostname; id -un'"
    out = controller_ssh.send_ssh_gateway_command(name, ip, cmd)

    assert out == [name + "\n", "ubuntu\n"]
    assert hostprobe_pauses == [pause]
    assert sent_lines(records) == [
        access_line("--enable", name),
        "ls /var/quollix/%s.pem" % name,
        gateway_line("%s.%s" % (name, kind), ip, cmd),
        access_line("--disable", name),
    ]
    probe = "/var/quollix/%s.pem\n" % name if kind == "pem" else ""
    assert relay_lines(records) == [
        ("INFO", "output from controller: \n" + probe),
        ("INFO", "1 time we try to issue command for gateway"),
        ("INFO", "on gateway: %s, we need to issue command: %s" % (name, cmd)),
        ("INFO", " output of the command from gateway: \n%s\nubuntu\n" % name),
    ]
    assert gateways.access_calls() == [("--enable", name), ("--disable", name)]
    assert not gateways.access_open(name)


def test_silent_command_runs_three_times(gateways, controller_ssh, records, hostprobe_pauses):
    gw = gateways[PRIMARY]
    gw.run("rm -f /home/ubuntu/relay-count")
    # quoted once more so that the redirection acts on the gateway
    cmd = "'echo run >> relay-count'"

    assert controller_ssh.send_ssh_gateway_command(PRIMARY, gw.ip, cmd) == []

    assert gw.read("/home/ubuntu/relay-count") == "run\n" * 3
    assert hostprobe_pauses == [5, 5, 5, 5]
    tries = [m for m in records.messages("INFO") if "time we try" in m]
    assert tries == ["%d time we try to issue command for gateway" % i for i in (1, 2, 3)]
    assert records.lines("ERROR") == [("ERROR", ERROR_3)]
    assert sent_lines(records)[-1] == access_line("--disable", PRIMARY)
    assert gateways.access_calls() == [("--enable", PRIMARY), ("--disable", PRIMARY)]


def test_output_on_the_second_try(gateways, controller_ssh, records, hostprobe_pauses):
    gw = gateways[PRIMARY]
    gw.run("rm -f /home/ubuntu/relay-flag")
    cmd = "'test -e relay-flag && hostname; touch relay-flag'"

    assert controller_ssh.send_ssh_gateway_command(PRIMARY, gw.ip, cmd) == [PRIMARY + "\n"]

    assert hostprobe_pauses == [5, 5]
    assert records.lines("ERROR") == []
    assert [m for m in records.messages("INFO") if "time we try" in m][-1].startswith("2 time")


def test_access_is_closed_when_the_relay_raises(gateways, controller_ssh, pause_recorder):
    real_send = controller_ssh.controller.send_command
    close_fails = False

    def failing_send(line, timeout=60):
        if line.startswith("sudo ssh "):
            raise RuntimeError("channel broke")
        result = real_send(line, timeout)
        if close_fails and "--disable" in line:
            raise OSError("close broke too")
        return result

    controller_ssh.controller.send_command = failing_send
    try:
        with pytest.raises(RuntimeError, match="channel broke"):
            controller_ssh.send_ssh_gateway_command(PRIMARY, gateways.ip(PRIMARY), "hostname")
        assert gateways.access_calls() == [("--enable", PRIMARY), ("--disable", PRIMARY)]
        assert not gateways.access_open(PRIMARY)

        # a close that fails as well: the caller still gets the relay's error
        close_fails = True
        with pytest.raises(RuntimeError, match="channel broke"):
            controller_ssh.send_ssh_gateway_command(PRIMARY, gateways.ip(PRIMARY), "hostname")
        assert gateways.access_calls()[-2:] == [("--enable", PRIMARY), ("--disable", PRIMARY)]
    finally:
        del controller_ssh.controller.send_command

    def interrupt(seconds):
        assert gateways.access_open(PRIMARY)
        raise KeyboardInterrupt

    pause_recorder.on_pause = interrupt
    with pytest.raises(KeyboardInterrupt):
        controller_ssh.send_ssh_gateway_command(PRIMARY, gateways.ip(PRIMARY), "hostname")
    assert not gateways.access_open(PRIMARY)
    assert gateways.access_calls()[-2:] == [("--enable", PRIMARY), ("--disable", PRIMARY)]


def test_values_are_quoted_once_for_the_controller(gateways, controller_ssh, records, hostprobe_pauses):
    name = "gw1; touch /tmp/relay-pwned"
    gateways.controller.run("rm -f /tmp/relay-pwned")

    out = controller_ssh.send_ssh_gateway_command(name, gateways.ip(PRIMARY), "hostname")

    # the tool got the whole name as one argument, and nothing else ran
    assert gateways.access_calls() == [("--enable", name), ("--disable", name)]
    assert gateways.controller.run("test -e /tmp/relay-pwned", check=False).returncode == 1
    assert hostprobe_pauses[0] == 20
    assert "'/var/quollix/gw1; touch /tmp/relay-pwned.key'" in sent_lines(records)[2]
    # the ssh client's complaint about the missing key counts as output
    assert out and "relay-pwned.key" in "".join(out)


@pytest.mark.parametrize("opened, expected", [(True, ["3\n"]), (False, ["0\n"])])
def test_counted_relay_leaves_access_as_it_is(gateways, controller_ssh, records, hostprobe_pauses, opened, expected):
    ip = gateways.ip(PRIMARY)
    if opened:
        gateways.controller.run("/etc/quollix/quollix_cli gateway_ssh_access --enable " + PRIMARY)
    calls = gateways.access_calls()

    assert controller_ssh.send_ssh_gateway_command_with_wc(PRIMARY, ip, "seq 3") == expected

    assert gateways.access_calls() == calls
    assert gateways.access_open(PRIMARY) is opened
    assert sent_lines(records) == ["ls /var/quollix/%s.pem" % PRIMARY,
                                   gateway_line(PRIMARY + ".pem", ip, "seq 3"),
                                   gateway_line(PRIMARY + ".pem", ip, "seq 3 | wc -l")]
    assert hostprobe_pauses == [5]


def test_counted_relay_without_output(gateways, controller_ssh, records, hostprobe_pauses):
    gateways.controller.run("/etc/quollix/quollix_cli gateway_ssh_access --enable " + PRIMARY)
    assert controller_ssh.send_ssh_gateway_command_with_wc(PRIMARY, gateways.ip(PRIMARY), "true") == []
    assert hostprobe_pauses == [5, 5, 5, 5]
    assert records.lines("ERROR") == [("ERROR", ERROR_3)]
    assert len(sent_lines(records)) == 4


def test_unreachable_controller(gateways, records, hostprobe_pauses):
    # an address of the lab's public network that no host holds
    nowhere = gateways.lab.network("public").prefix + ".250"
    c = hostprobe.ControllerSSH(nowhere, gateways.key_file)
    assert c.public_ip == nowhere
    assert re.match("SSH into %s socket error " % nowhere, records.messages("ERROR")[0])

    assert c.send_ssh_gateway_command(PRIMARY, gateways.ip(PRIMARY), "hostname") is None

    assert hostprobe_pauses == [20, 5, 5, 5]
    # the relay's ERROR line, then the session's failure on the close-access line
    assert records.messages("ERROR")[-2] == ERROR_3
    assert records.messages("ERROR")[-1].startswith("Failed to execute the command: SSHException")
    assert ("INFO", "output from controller: \n") in records.lines()
    c.ssh_disconnect()  # nothing to close
    assert "Disconnect SSH Client" not in records.messages()


def test_disconnect_and_reconnect(gateways, records):
    c = gateways.connect()
    first = c.controller.ssh_client
    assert c.ssh_disconnect() is None
    assert first.get_transport() is None
    c.ssh_disconnect()
    assert records.messages().count("Disconnect SSH Client") == 1

    assert c.reconnect() is True
    assert c.controller.ssh_client is not first
    assert isinstance(c.controller.ssh_client, paramiko.SSHClient)
    assert c.controller.send_command("hostname") == ["controller\n"]
    c.ssh_disconnect()
    assert records.messages().count("Disconnect SSH Client") == 2


SIGNATURES = [
    ("__init__", "public_ip, key_file"),
    ("reconnect", ""),
    ("send_ssh_gateway_command", "gw_name, gw_public_ip, gw_cmd"),
    ("send_ssh_gateway_command_with_wc", "gw_name, gw_public_ip, gw_cmd"),
    ("ssh_disconnect", ""),
    ("gateway_block_an_address", "gw_name, gw_public_ip, block_ip"),
    ("gateway_delete_block_an_address", "gw_name, gw_public_ip, block_ip"),
    ("get_all_gateways", ""),
    ("download_ulvena_logs", "local_dir, name_suffix, gws=None"),
    ("download_file", "remote_file, local_dir"),
    ("collect_gateway_logs", "gw_name"),
    ("collect_controller_logs", ""),
]


def test_class_frame():
    from test_hostprobe_frame import parameters
    cls = hostprobe.ControllerSSH
    assert cls.__bases__ == (object,) and (cls.__module__, cls.__qualname__) == (LOGGER, "ControllerSSH")
    names = list(hostprobe.__dict__)
    assert names.index("SSHCmd") + 1 == names.index("ControllerSSH") == names.index("TestEC2") - 1
    # in order of definition (the route checks of the class sit between these)
    assert [m for m in vars(cls) if m in dict(SIGNATURES)] == [m for m, _ in SIGNATURES]
    for method, params in SIGNATURES:
        assert parameters(getattr(cls, method)) == params, method
