"""E2ETest capture check on a gateway, through a session on the lab's
controller VM (lab.gateways) to natgw, the lab's SNAT gateway (lab.traffic).

The private VM ("inner", reached through the jump VM) pings the target VM's
private address; natgw forwards it out of its eth2 with its own address as
source.  tcpdump runs on natgw and writes each packet at once (see
lab.traffic.immediate_capture).  The check's 3-second pause before reading is
recorded instead of waited: the capture has had the check's 15-request ping
to start and take its three packets.
"""
import pytest

from ulvena_testlibs.test_utils import hostprobe

INTERFACE = "eth2"


@pytest.fixture(scope="module")
def vms(lab, traffic, gateway_lab):
    jump = traffic.handle(lab["jump"], descr="jump")
    contr = hostprobe.TestEC2(gateway_lab.controller.ip, gateway_lab.controller.ip, kf=gateway_lab.key_file,
                              descr="controller")
    yield {"jump": jump, "contr": contr, "inner": traffic.private_handle(traffic.inner, jump, descr="inner")}
    jump.close_ssh_connect()
    contr.close_ssh_connect()


@pytest.fixture
def natgw(traffic, gateways):
    """natgw as a gateway of the controller, with no capture left running."""
    with traffic.gateway() as host:
        traffic.stop_captures(host)
        host.run("rm -f /home/ubuntu/snat_single_ip1 /home/ubuntu/injected /home/ubuntu/ticked "
                 "/home/ubuntu/dollar")
        yield host
        traffic.stop_captures(host)


@pytest.fixture
def reads(vms, monkeypatch, pause_recorder):
    """Commands started on the controller session's client without a time-out
    (send_command always passes one), and how many had started at each pause."""
    client = vms["contr"].ssh.ssh_client
    real = client.exec_command
    started, at_pause = [], []

    def exec_command(*args, **kwargs):
        if not kwargs:
            started.append(args)
        return real(*args, **kwargs)

    monkeypatch.setattr(client, "exec_command", exec_command)
    pause_recorder.on_pause = lambda seconds: at_pause.append(len(started))
    return started, at_pause


def controller_lines(log):
    """Lines the controller session was sent (the jump VM's relayed pings start with "ssh")."""
    return [m[len("send the command "):-len(" to execute via SSH")] for m in log.messages("INFO")
            if m.startswith("send the command sudo ")]


def gateway_line(key, ip, remote):
    return "sudo ssh -o StrictHostKeyChecking=no -i /var/quollix/natgw.%s ubuntu@%s %s 2>&1" % (key, ip, remote)


def access(flag):
    return "sudo /etc/quollix/quollix_cli gateway_ssh_access %s natgw" % flag


CAPTURE = '"sudo tcpdump -c 3 -ni eth2 icmp &> snat_single_ip1 &"'


@pytest.mark.parametrize("cloud_type, key, source, result", [
    ("aws", "pem", "snat", True),
    ("azure", "key", "inner", False),     # the VM's own address is replaced on the way out
])
def test_source_seen_on_gateway(traffic, gateways, natgw, vms, records, hostprobe_pauses, reads, cloud_type, key,
                                source, result):
    gateways.set_key_kind("natgw", key)
    inner, contr = vms["inner"], vms["contr"]
    test_ip = traffic.target.ips["wan"]
    source_ip = traffic.snat_ip if source == "snat" else inner.private_ip

    assert hostprobe.E2ETest().verify_traffic_source_ip_from_ulv_gw(
        inner, contr, "natgw", natgw.ip, test_ip, source_ip, eth_number=INTERFACE, cloud_type=cloud_type) is result

    assert controller_lines(records) == [access("--enable"), gateway_line(key, natgw.ip, CAPTURE),
                                         access("--disable")]
    assert gateways.access_calls() == [("--enable", "natgw"), ("--disable", "natgw")]
    assert not gateways.access_open("natgw")
    assert hostprobe_pauses == [3]
    # the read went to the gateway with the same key, and had started before the pause
    assert reads == ([(gateway_line(key, natgw.ip, "cat snat_single_ip1\n"),)], [1])
    [output] = [m for m in records.messages("INFO") if m.startswith("tcpdump output:\n")]
    assert "IP %s > %s: ICMP echo request" % (traffic.snat_ip, test_ip) in output
    if result:
        assert records.messages("ERROR") == []
        assert records.messages("INFO")[-1] == "private vm's internet packet sent with expect source ip"
    else:
        assert records.messages("ERROR") == ["source ip is not %s!" % source_ip, "destination ip is not %s!" % test_ip]


def test_failed_ping_closes_access_and_reads_nothing(traffic, gateways, natgw, vms, records, hostprobe_pauses):
    # a login the private VM refuses: the pings fail at once
    nobody = hostprobe.PrivateTestEC2(vms["jump"], traffic.inner.ip, user="nobody")
    # an interface name that is not a plain word passes both shells as one argument
    odd = "eth2;touch injected;`touch ticked`$(touch dollar)"

    assert hostprobe.E2ETest().verify_traffic_source_ip_from_ulv_gw(
        nobody, vms["contr"], "natgw", natgw.ip, traffic.target.ips["wan"], traffic.snat_ip, eth_number=odd) is False

    capture = '"sudo tcpdump -c 3 -ni \'eth2;touch injected;\\`touch ticked\\`\\$(touch dollar)\' icmp &> snat_single_ip1 &"'
    assert controller_lines(records) == [access("--enable"), gateway_line("pem", natgw.ip, capture),
                                         access("--disable")]
    assert records.messages("ERROR") == ["can not ping target ec2"]
    assert not any(m.startswith(("tcpdump output", "verify from target")) for m in records.messages("INFO"))
    assert hostprobe_pauses == []
    assert gateways.access_calls() == [("--enable", "natgw"), ("--disable", "natgw")]
    # tcpdump got the whole name, and no shell ran a piece of it
    natgw.run("while pgrep -x tcpdump >/dev/null; do sleep 0.05; done", timeout=20)
    assert "tcpdump: %s: No such device exists" % odd in natgw.read("/home/ubuntu/snat_single_ip1")
    for host in (natgw, gateways.controller):
        assert host.run("ls /home/ubuntu/injected /home/ubuntu/ticked /home/ubuntu/dollar",
                        check=False).returncode != 0


def test_raising_step_still_closes_access(lab, traffic, gateways, natgw, vms, records, hostprobe_pauses):
    # nothing listens on the driver's own address: this handle's ping raises
    broken = hostprobe.TestEC2(lab.network("public").driver_ip, "10.231.255.1", kf=lab.key_file)

    with pytest.raises((AttributeError, hostprobe.SSHException)):
        hostprobe.E2ETest().verify_traffic_source_ip_from_ulv_gw(
            broken, vms["contr"], "natgw", natgw.ip, traffic.target.ips["wan"], traffic.snat_ip)

    assert controller_lines(records) == [access("--enable"), gateway_line("pem", natgw.ip, CAPTURE.replace(
        INTERFACE, "eth0")), access("--disable")]
    assert gateways.access_calls() == [("--enable", "natgw"), ("--disable", "natgw")]
    assert not gateways.access_open("natgw")


def test_controller_handle_without_session_opens_nothing(traffic, gateways, natgw, vms, records):
    not_a_session = hostprobe.PrivateTestEC2(vms["jump"], gateways.controller.ip)

    with pytest.raises(AttributeError):
        hostprobe.E2ETest().verify_traffic_source_ip_from_ulv_gw(
            vms["inner"], not_a_session, "natgw", natgw.ip, traffic.target.ips["wan"], traffic.snat_ip)

    assert gateways.access_calls() == []
    assert records.messages("INFO")[-1] == "setup tcpdump on target ec2"
    assert controller_lines(records) == []
