"""VM handles TestEC2 and PrivateTestEC2 on the lab's hosts."""
import logging
import os

import pytest

from ulvena_testlibs.test_utils import hostprobe

LOGGER = "ulvena_testlibs.test_utils.hostprobe"


@pytest.fixture
def jump_vm(lab):
    jump = lab["jump"]
    vm = hostprobe.TestEC2(jump.ip, jump.ips["private"], kf=lab.key_file, descr="jump vm")
    yield vm
    vm.close_ssh_connect()


def spy(monkeypatch, obj, name):
    """Record the calls of obj.name and pass them on to the real method."""
    calls = []
    real = getattr(obj, name)

    def recorder(*args, **kwargs):
        calls.append((args, kwargs))
        return real(*args, **kwargs)
    monkeypatch.setattr(obj, name, recorder, raising=False)
    return calls


def test_test_ec2_connects_and_runs_commands(lab, records):
    jump = lab["jump"]
    vm = hostprobe.TestEC2(jump.ip, jump.ips["private"], passwd=lab.password)
    try:
        assert (vm.public_ip, vm.private_ip, vm.user, vm.passwd, vm.kf, vm.descr) == (
            jump.ip, jump.ips["private"], "ubuntu", lab.password, None, None)
        assert isinstance(vm.ssh, hostprobe.SSHCmd) and vm.logger is logging.getLogger(LOGGER)
        assert records.lines()[:2] == [
            ("INFO", "Created TestEC2 object: private ip=%s, public ip=%s" % (jump.ips["private"], jump.ip)),
            ("DEBUG", "connect to %s, with username=ubuntu, password=******" % jump.ip)]
        assert repr(vm) == str(vm) == "TestEC2(%s, %s, None)" % (jump.ip, jump.ips["private"])
        # the text of the line list, not the list
        assert vm.send_command("printf 'a\\nb\\n'") == "['a\\n', 'b\\n']"
        assert lab.password not in repr(vm)
    finally:
        vm.close_ssh_connect()


def test_test_ec2_without_credential_is_still_made(lab, records):
    vm = hostprobe.TestEC2(lab["peer"].ip, "10.0.0.1")
    assert records.lines("ERROR") == [("ERROR", "please select either kf, privatekey or passwd to do ssh connect")]
    assert vm.ssh.ssh_client.get_transport() is None
    assert vm.send_command("true") == "None"


def test_refresh_reconnects_the_same_session_with_current_attributes(lab, jump_vm, records, monkeypatch):
    session, client = jump_vm.ssh, jump_vm.ssh.ssh_client
    jump_vm.close_ssh_connect()
    assert jump_vm.ssh is session and client.get_transport() is None
    # a script may switch credentials before refreshing
    jump_vm.kf, jump_vm.passwd = None, lab.password
    calls = spy(monkeypatch, session, "ssh_reconnect")
    assert jump_vm.refresh_ssh_connect() is None
    assert calls == [((), dict(hostname=jump_vm.public_ip, user="ubuntu", passwd=lab.password, kf=None))]
    assert session.ssh_client is client and client.get_transport().is_active()
    assert jump_vm.send_command("hostname") == "['jump\\n']"


def test_test_ec2_ping_hands_all_values_to_the_session(lab, jump_vm, monkeypatch):
    calls = spy(monkeypatch, jump_vm.ssh, "ping")
    peer = lab["peer"].ip
    assert jump_vm.ping(peer, count=2, interval=0.2) is True
    assert jump_vm.ping(peer, retry=1, count=1, wait=1, loss_rate=5, DF=0, size=100, interval=0.2) is True
    assert calls == [((peer, 56, 2, 0.2, None, None, 3, 0), {}),
                     ((peer, 100, 1, 0.2, 0, 1, 1, 5), {})]
    try:
        lab["peer"].drop(proto="icmp")
        assert jump_vm.ping(peer, count=1, wait=1, retry=1) is False
    finally:
        lab["peer"].clear_drops()


def test_private_handle_runs_commands_through_the_jump_vm(lab, jump_vm, records):
    private = lab["private"]
    pvm = hostprobe.PrivateTestEC2(jump_vm, private.ip, user="someone", descr="inner")
    assert (pvm.helper_ec2, pvm.public_ip, pvm.private_ip, pvm.user, pvm.descr) == (
        jump_vm, None, private.ip, "someone", "inner")
    assert not hasattr(pvm, "ssh") and not hasattr(pvm, "passwd")
    assert repr(pvm) == "PrivateTestEC2(TestEC2(%s, %s, jump vm), %s, inner)" % (
        jump_vm.public_ip, jump_vm.private_ip, private.ip)
    assert records.lines()[-1] == (
        "INFO", "Created PrivateTestEC2 object: private ip=%s, public ec2=%s" % (private.ip, repr(jump_vm)))
    # commands log in as ubuntu, whatever the handle's user
    out = pvm.send_command("id -un")
    assert isinstance(out, str) and out.endswith("'ubuntu\\n']")


def test_private_handle_ping_tries(lab, jump_vm, records, monkeypatch):
    pvm = hostprobe.PrivateTestEC2(jump_vm, lab["private"].ip)
    target = jump_vm.private_ip
    calls = spy(monkeypatch, jump_vm.ssh, "help_test_ping_from_private_vm")
    records.clear()
    assert pvm.ping(target, retry=0) is False
    assert calls == [] and records.lines() == []

    assert pvm.ping(target, count=2, interval=0.2) is True
    assert records.lines("DEBUG")[0] == ("DEBUG", "ping target %s 1 time" % target)
    assert [m for _, m in records.lines("DEBUG") if m.startswith("ping target")] == ["ping target %s 1 time" % target]
    assert calls == [((pvm.private_ip, target, 56, 2, 0.2, None, None, 0), dict(user="ubuntu"))]

    calls.clear()
    records.clear()
    try:
        lab["jump"].drop(proto="icmp", src=pvm.private_ip)
        assert pvm.ping(target, count=1, wait=1, retry=3) is False
    finally:
        lab["jump"].clear_drops()
    assert [m for _, m in records.lines("DEBUG") if m.startswith("ping target")] == [
        "ping target %s %d time" % (target, i) for i in (1, 2, 3)]
    assert len(calls) == 3

    with pytest.raises(TypeError):
        pvm.ping(target, retry=1.5)


def test_labels_that_are_not_utf8(records):
    # nothing is contacted: no credential, and a private handle never connects
    label = os.fsdecode(b"vm-\xff")
    vm = hostprobe.TestEC2(label, "10.0.0.1", descr=label)
    pvm = hostprobe.PrivateTestEC2(vm, "10.0.0.2", descr=label)
    assert repr(vm) == "TestEC2(%s, 10.0.0.1, %s)" % (label, label)
    assert repr(pvm) == "PrivateTestEC2(%s, 10.0.0.2, %s)" % (repr(vm), label)
    assert records.lines("INFO") == [
        ("INFO", "Created TestEC2 object: private ip=10.0.0.1, public ip=" + label),
        ("INFO", "Created PrivateTestEC2 object: private ip=10.0.0.2, public ec2=" + repr(vm))]
