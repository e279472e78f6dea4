"""How the probes judge what ping and nping print.

A lab VM ("scripted") whose ping and nping print a text the test chooses: a
script is bind-mounted over /usr/bin/ping and /usr/bin/nping inside that VM's
own mount namespace (the machine's files and the other VMs are untouched).
The VM is also on the private network, trusting the jump VM's key, so the
relayed probes reach it as a private VM.
"""
import pytest

from ulvena_testlibs.test_utils import hostprobe

OUTPUT = "/tmp/probe-output"
SCRIPT = "#!/bin/sh\ncat %s\n" % OUTPUT


@pytest.fixture(scope="module")
def scripted(lab):
    host = lab.add_host("scripted", ["public", "private"], trust=["jump"])
    host.write("/tmp/probe-tool", SCRIPT, mode=0o755)
    host.run("mount --bind /tmp/probe-tool /usr/bin/ping && mount --bind /tmp/probe-tool /usr/bin/nping")
    return host


@pytest.fixture(scope="module")
def session(lab, scripted):
    ssh = hostprobe.SSHCmd()
    ssh.ssh_connect(scripted.ip, lab.user, kf=lab.key_file)
    yield ssh
    ssh.ssh_disconnect()


@pytest.fixture(scope="module")
def jump_session(lab, scripted):
    ssh = hostprobe.SSHCmd()
    ssh.ssh_connect(lab["jump"].ip, lab.user, kf=lab.key_file)
    yield ssh
    ssh.ssh_disconnect()


def prints(host, text):
    host.write(OUTPUT, text, mode=0o644)


def debug_commands(records, prefix):
    return [m for _, m in records.lines("DEBUG") if m.startswith(prefix)]


STATS = "--- 10.0.0.9 ping statistics ---\n"
RTT = "rtt min/avg/max/mdev = 0.1/0.2/0.3/0.0 ms\n"


@pytest.mark.parametrize("output, loss_rate, expected", [
    ("10 packets transmitted, 9 received, 10% packet loss, time 9ms\n", 0, False),
    ("10 packets transmitted, 9 received, 10% packet loss, time 9ms\n", 11, True),
    ("5 packets transmitted, 3 received, 40% packet loss\n", 41, True),
    ("5 packets transmitted, 3 received, 41% packet loss\n", 41, False),
    ("3 packets transmitted, 3 received, 0% packet loss\n", -1, True),          # 0 always passes
    ("3 packets transmitted, 2 received, 33.3333% packet loss\n", 34, True),    # decimals read whole
    ("progress 50% done\n3 packets transmitted, 3 received, 0% packet loss\n", 0, False),  # first figure decides
    ("ping: unknown host\n", 100, False),                                        # no figure at all
])
def test_ping_judges_the_first_loss_figure(session, scripted, records, output, loss_rate, expected):
    prints(scripted, output)

    assert session.ping("10.0.0.9", count=3, retry=3, loss_rate=loss_rate) is expected

    runs = 1 if expected else 3
    assert len(debug_commands(records, "exec ping cmd for ")) == runs
    assert len(debug_commands(records, "ping output is:\n")) == runs


@pytest.mark.parametrize("options, command", [
    ({}, "ping 10.0.0.9 -s 56 -c 10 -i 1"),
    ({"interval": 0.2}, "ping 10.0.0.9 -s 56 -c 10 -i 0.2"),
    ({"interval": 0.19}, "sudo ping 10.0.0.9 -s 56 -c 10 -i 0.19"),
    ({"wait": 2.9}, "ping 10.0.0.9 -s 56 -c 10 -i 1 -W 2"),
    ({"wait": 0, "DF": 1}, "ping 10.0.0.9 -s 56 -c 10 -i 1"),
    ({"DF": 0.0}, "ping 10.0.0.9 -s 56 -c 10 -i 1 -M dont"),
    ({"DF": False, "wait": 2, "interval": 0.1, "size": 512, "count": 5},
     "sudo ping 10.0.0.9 -s 512 -c 5 -i 0.1 -W 2 -M dont"),
])
def test_ping_command(session, scripted, records, options, command):
    prints(scripted, "1 packets transmitted, 1 received, 0% packet loss\n")

    assert session.ping("10.0.0.9", **options) is True
    assert debug_commands(records, "exec ping cmd for ") == ["exec ping cmd for 1 time: " + command]


def test_probes_that_have_nothing_to_do(session, records):
    assert session.ping("10.0.0.9", retry=0) is False
    assert session.sweep_ping("10.0.0.9", min=100, max=100) == []
    assert records.lines() == []


@pytest.mark.parametrize("figure, expected", [("19", True), ("20", False), ("0", True), ("100", False)])
def test_instance_ping_threshold(session, scripted, records, hostprobe_pauses, figure, expected):
    prints(scripted, "PING 10.0.0.9\n10 packets transmitted, x received, %s%% packet loss\n" % figure)

    assert session.ping_private_ip_of_instance("10.0.0.9", retry=2) is expected

    assert hostprobe_pauses == ([5] if expected else [5, 5])


@pytest.mark.parametrize("private_ip", ["10.0.0.9", 10])   # no run: the address is never joined
def test_instance_ping_with_no_retry(session, records, hostprobe_pauses, private_ip):
    assert session.ping_private_ip_of_instance(private_ip, retry=0) is False
    assert hostprobe_pauses == []
    assert records.lines() == [("ERROR", "Pings to instance %s failed" % private_ip)]


def test_instance_ping_address_must_be_text(session, records, hostprobe_pauses):
    with pytest.raises(TypeError):
        session.ping_private_ip_of_instance(10, retry=1)
    assert hostprobe_pauses == []


@pytest.mark.parametrize("output, expected", [
    (STATS + "3 packets transmitted, 3 received, 0% packet loss\n" + RTT, True),
    (STATS + RTT + "3 packets transmitted, 3 received, 0% packet loss\n", False),   # only index -2 counts
    ("3 packets transmitted, 3 received, 0% packet loss\n", False),                # one line
])
def test_private_ping_reads_the_second_to_last_line(jump_session, scripted, output, expected):
    prints(scripted, output)
    assert jump_session.help_test_ping_from_private_vm(scripted.ips["private"], "10.0.0.9") is expected


NPING_TAIL = "Nping done: 1 IP address pinged in 1.02 seconds\n"


def nping_output(lost):
    return ("Max rtt: 1ms | Min rtt: 1ms | Avg rtt: 1ms\n"
            "Raw packets sent: 5 (200B) | Rcvd: 4 (184B) | Lost: 1 (%s%%)\n" % lost + NPING_TAIL)


@pytest.mark.parametrize("output, loss_rate, expected", [
    (nping_output("0.00"), 0, True),
    (nping_output("20.00"), 20, False),           # equal to the threshold fails
    (nping_output("19.99"), 20, True),
    (nping_output("20.00") + "trailer\n", 50, False),   # the Lost line is no longer second to last
    ("", 100, False),
])
def test_nping_judges_the_second_to_last_line(session, scripted, records, output, loss_rate, expected):
    prints(scripted, output)

    assert session.nping("10.0.0.9", "tcp", 443, retry=2, loss_rate=loss_rate) is expected

    assert len(debug_commands(records, "exec nping cmd for ")) == (1 if expected else 2)


@pytest.mark.parametrize("output, loss_rate, high_rate, expected", [
    (nping_output("20.00"), 20, 100, True),       # lower end included
    (nping_output("0.00"), 10, 100, False),
    (nping_output("20.00") + "trailer\n", 0, 100, True),    # found anywhere in the text
    ("no figure\n", 0, 100, False),
])
def test_nping_customized_window(lab, scripted, records, output, loss_rate, high_rate, expected):
    prints(scripted, output)
    vm = hostprobe.TestEC2(scripted.ip, scripted.ips["private"], kf=lab.key_file)
    try:
        result = hostprobe.SSHCmd().nping_customized(vm, "tcp", "10.0.0.9", 40000, 443, loss_rate=loss_rate,
                                                     high_rate=high_rate, retry=1)
    finally:
        vm.ssh.ssh_disconnect()
    assert result is expected


def test_nping_with_no_retry_runs_nothing(session, records):
    assert session.nping("10.0.0.9", "tcp", 443, retry=0) is False
    assert session.nping_customized(None, "tcp", "10.0.0.9", 1, 2, retry=0) is False
    assert records.lines() == []


@pytest.mark.parametrize("output, loss_rate, expected", [
    (nping_output("0.00"), 0, True),
    (nping_output("20.00"), 20, False),
    (nping_output("20.00") + "trailer\n", 50, False),
])
def test_private_nping_reads_the_second_to_last_line(jump_session, scripted, output, loss_rate, expected):
    prints(scripted, output)
    assert jump_session.help_test_nping_from_private_vm(scripted.ips["private"], "10.0.0.9", "tcp", 443,
                                                        loss_rate=loss_rate) is expected
