"""Nping probes of SSHCmd on lab VMs: TCP probes of sshd's open port, and of
the same port with iptables dropping the probes (all, or every n-th)."""
import pytest

from ulvena_testlibs.test_utils import hostprobe


def tries(log):
    return [m for m in log.messages("DEBUG") if m.startswith("exec nping cmd")]


def nping_outputs(log):
    return [m for m in log.messages("INFO") if m.startswith(" output of the nping:\n")]


def drop_syns(host, every=None):
    """Drop the probes (SYNs) to port 22, all or every n-th one; the resets
    the prober's kernel sends back are not counted."""
    nth = " -m statistic --mode nth --every %d --packet 0" % every if every else ""
    host.run("iptables -w -A ULVLAB-INPUT -p tcp --dport 22 --syn%s -j DROP" % nth)


@pytest.mark.parametrize("drop, loss_rate, retry, expected, lost", [
    (None, 0, 3, True, "Lost: 0 (0.00%)"),       # open port: passes on the first try
    ("all", 0, 2, False, "Lost: 2 (100.00%)"),    # dropped port: every try fails
    (2, 51, 1, True, "Lost: 1 (50.00%)"),
    (2, 50, 1, False, "Lost: 1 (50.00%)"),        # equal to the threshold fails
])
def test_nping(session, peer, records, drop, loss_rate, retry, expected, lost):
    if drop is not None:
        drop_syns(peer, None if drop == "all" else drop)

    assert session.nping(peer.ip, "tcp", 22, count=2, retry=retry, loss_rate=loss_rate) is expected

    runs = 1 if expected else retry
    command = "sudo nping -c 2 --tcp -p 22 " + peer.ip
    assert tries(records) == ["exec nping cmd for %d time: %s" % (i + 1, command) for i in range(runs)]
    outputs = nping_outputs(records)
    assert len(outputs) == runs and all(lost in out for out in outputs)


@pytest.fixture(scope="module")
def jump_vm(lab):
    vm = hostprobe.TestEC2(lab["jump"].ip, lab["jump"].ips["private"], kf=lab.key_file, descr="jump")
    yield vm
    vm.ssh.ssh_disconnect()


@pytest.mark.parametrize("dropped, loss_rate, high_rate, expected", [
    (False, 0, 100, True),       # any figure passes with the defaults
    (False, 10, 100, False),     # 0% is below the window
    (True, 100, 100, True),      # only total loss passes
])
def test_nping_customized(session, jump_vm, peer, records, dropped, loss_rate, high_rate, expected):
    if dropped:
        peer.drop(proto="tcp", port=22)

    result = session.nping_customized(jump_vm, "tcp", peer.ip, 40000, 22, count=2, loss_rate=loss_rate,
                                      high_rate=high_rate, retry=1)

    assert result is expected
    assert tries(records) == ["exec nping cmd for 1 time: sudo nping --tcp %s -g 40000 -p 22 -c 2" % peer.ip]
    [output] = nping_outputs(records)
    assert "%s:40000 > %s:22 S" % (jump_vm.public_ip, peer.ip) in output


def test_nping_customized_through_a_private_vm(session, lab, jump_vm, records):
    private_vm = hostprobe.PrivateTestEC2(jump_vm, lab["private"].ip, descr="private")
    target = lab["jump"].ips["private"]

    assert session.nping_customized(private_vm, "tcp", target, 40001, 22, count=2, retry=1) is True

    [output] = nping_outputs(records)
    assert "%s:40001 > %s:22 S" % (lab["private"].ip, target) in output


@pytest.mark.parametrize("dropped, expected", [(False, True), (True, False)])
def test_nping_from_private_vm(session, lab, jump, records, dropped, expected):
    private = lab["private"]
    target = jump.ips["private"]
    if dropped:
        jump.drop(proto="tcp", port=22, src=private.ip)

    assert session.help_test_nping_from_private_vm(private.ip, target, "tcp", 22, count=2) is expected

    assert tries(records) == [
        "exec nping cmd for private instance %s: sudo nping -c 2 --tcp -p 22 %s" % (private.ip, target)]
    relayed = [m for m in records.messages("INFO") if m.startswith(" output of the command from private vm:")]
    assert len(relayed) == 1
    assert ("Lost: 2 (100.00%)" if dropped else "Lost: 0 (0.00%)") in relayed[0]
