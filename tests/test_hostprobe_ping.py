"""Ping probes of SSHCmd, run on lab VMs against lab VMs.

Loss is real: iptables DROP rules in the target VM's namespace (all echo
requests, or every n-th one for an exact partial loss).
"""
import pytest


def commands(log):
    return [m for m in log.messages("DEBUG") if m.startswith("exec ping cmd")]


def outputs(log):
    return [m for m in log.messages("DEBUG") if m.startswith("ping output is:\n")]


def test_ping_passes_on_first_run(session, peer, records):
    assert session.ping(peer.ip, count=3, interval=0.2) is True

    assert commands(records) == ["exec ping cmd for 1 time: ping %s -s 56 -c 3 -i 0.2" % peer.ip]
    [output] = outputs(records)
    assert "3 packets transmitted, 3 received, 0% packet loss" in output


def test_total_loss_fails_every_run(session, peer, records):
    peer.drop(proto="icmp")

    assert session.ping(peer.ip, count=2, interval=0.2, wait=1, retry=2) is False

    cmd = "ping %s -s 56 -c 2 -i 0.2 -W 1" % peer.ip
    assert commands(records) == ["exec ping cmd for 1 time: " + cmd, "exec ping cmd for 2 time: " + cmd]
    assert all("100% packet loss" in out for out in outputs(records))
    assert records.messages("ERROR") == []


@pytest.mark.parametrize("count, every, loss_rate, expected, printed", [
    (3, 3, 34, True, "33.3333% packet loss"),   # fractional figure read whole
    (3, 3, 33, False, "33.3333% packet loss"),
    (4, 2, 51, True, "50% packet loss"),
    (4, 2, 50, False, "50% packet loss"),        # equal to the threshold fails
])
def test_partial_loss_against_threshold(session, peer, records, count, every, loss_rate, expected, printed):
    peer.drop(proto="icmp", every=every)

    assert session.ping(peer.ip, count=count, interval=0.2, wait=1, retry=1, loss_rate=loss_rate) is expected
    [output] = outputs(records)
    assert printed in output


def test_dont_fragment_off_and_short_interval_under_sudo(session, peer, records):
    # 2000 bytes do not fit the 1500-byte links: they arrive as fragments.
    assert session.ping(peer.ip, size=2000, count=3, interval=0.1, DF=0, wait=2) is True

    assert commands(records) == [
        "exec ping cmd for 1 time: sudo ping %s -s 2000 -c 3 -i 0.1 -W 2 -M dont" % peer.ip]
    assert "2008 bytes from %s" % peer.ip in outputs(records)[0]


@pytest.fixture
def big_packets_dropped(peer):
    peer.run("iptables -w -A ULVLAB-INPUT -p icmp -m length --length 1000:65535 -j DROP")
    return peer


def test_sweep_stops_at_first_failed_size(session, big_packets_dropped, records):
    peer = big_packets_dropped

    assert session.sweep_ping(peer.ip, min=36, max=1300, step=600, count=3, retry=1) == [1236]

    sent = commands(records)
    assert [c.split(": ", 1)[1] for c in sent] == [
        "sudo ping %s -s 36 -c 3 -i 0.01 -W 2 -M dont" % peer.ip,
        "sudo ping %s -s 636 -c 3 -i 0.01 -W 2 -M dont" % peer.ip,
    ] + ["sudo ping %s -s 1236 -c 3 -i 0.01 -W 2 -M dont" % peer.ip] * 3
    assert records.messages("ERROR") == ["ping failed for size 1236"]


def test_sweep_goes_on_when_asked(session, big_packets_dropped, records):
    peer = big_packets_dropped

    assert session.sweep_ping(peer.ip, min=1236, max=1900, step=600, count=3, retry=1, DF=None,
                              cont_when_fail=True) == [1236, 1836]

    assert "-M dont" not in " ".join(commands(records))
    assert records.messages("ERROR") == [
        "ping failed for size 1236", "ping failed for size 1836", "ping failed sizes: [1236, 1836]"]


@pytest.mark.parametrize("every, retry, expected", [
    (None, 10, True),   # passes at once: one run, one pause
    (5, 1, False),      # 2 of 10 lost: 20% is not below 20
])
def test_ping_private_ip_of_instance(session, peer, records, hostprobe_pauses, every, retry, expected):
    if every:
        peer.drop(proto="icmp", every=every)

    assert session.ping_private_ip_of_instance(peer.ip, retry=retry) is expected

    assert hostprobe_pauses == [5]
    debug = records.messages("DEBUG")
    loss = "20% packet loss" if every else "0% packet loss"
    assert any(line.startswith("10 packets transmitted") and loss in line for line in debug)
    if expected:
        assert records.lines("INFO")[-1] == ("INFO", "Pings to instance %s passed" % peer.ip)
    else:
        assert records.lines("ERROR") == [("ERROR", "Pings to instance %s failed" % peer.ip)]


@pytest.mark.parametrize("drop, interval, loss_rate, expected", [
    (None, 0.1, 0, True),                         # sudo ping on the private VM
    ({"every": 3}, 0.2, 34, True),                # 33.3333% against 34
    ({"every": 3}, 0.2, 33, False),
    ({}, 0.2, 100, False),                        # all lost
])
def test_ping_from_private_vm(session, lab, jump, records, drop, interval, loss_rate, expected):
    private = lab["private"]
    target = jump.ips["private"]
    if drop is not None:
        jump.drop(proto="icmp", src=private.ip, **drop)

    result = session.help_test_ping_from_private_vm(private.ip, target, count=3, interval=interval, wait=1,
                                                    loss_rate=loss_rate)

    assert result is expected
    sudo = "sudo " if interval < 0.2 else ""
    assert records.messages("DEBUG") == [
        "exec ping cmd for private instance %s: %sping %s -s 56 -c 3 -i %s -W 1" % (private.ip, sudo, target, interval)]


def test_private_vm_unreachable_gives_false(session, lab, records):
    # Nothing answers at this address of the private network.
    net = lab.network("private")
    assert session.help_test_ping_from_private_vm(net.prefix + ".250", lab["jump"].ips["private"], count=1) is False
