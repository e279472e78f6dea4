"""E2ETest capture checks on a target VM, on the lab's traffic paths.

A private VM ("inner", reached through the jump VM) pings the target VM:
at its public address through natgw, which maps it to the target's private
address and replaces the source by its own wan address (SNAT); at a mapped
address that natgw forwards with the source kept; from "outer", the target's
private address arrives on the target's eth1.  The target captures with a
real tcpdump.  The lab's tcpdump writes each packet at once (see
lab.traffic.immediate_capture): the checks read the capture right after their
ping, and on the lab's fast links a buffered tcpdump would not have written
it yet.  Captures get their start-up time only from the checks' own pings.
"""
import pytest

from lab.traffic import reject_icmp

from ulvena_testlibs.test_utils import hostprobe


@pytest.fixture(scope="module")
def vms(lab, traffic):
    jump = traffic.handle(lab["jump"], descr="jump")
    made = {
        "jump": jump,
        "inner": traffic.private_handle(traffic.inner, jump, descr="inner"),
        "outer": traffic.handle(traffic.outer, descr="outer"),
        # logged in at its public address; its private address is on eth0
        "target": traffic.handle(traffic.target, private_ip=traffic.target.ips["wan"], descr="target"),
    }
    yield made
    for name in ("jump", "outer", "target"):
        made[name].close_ssh_connect()


@pytest.fixture
def target(traffic):
    """The target host, with no capture or firewall rule left from before."""
    host = traffic.target
    traffic.stop_captures(host)
    host.clear_drops()
    yield host
    traffic.stop_captures(host)
    host.clear_drops()


def sent(log):
    """The capture commands sent (the jump VM's session logs its relayed pings the same way)."""
    return [m[len("send the command "):-len(" to execute via SSH")] for m in log.messages("INFO")
            if m.startswith("send the command ") and "tcpdump" in m]


def capture_output(log):
    [text] = [m for m in log.messages("INFO") if m.startswith("tcpdump output:\n")]
    return text[len("tcpdump output:\n"):]


# ---------------------------------------------------------- source via SNAT

@pytest.mark.parametrize("expected_source, result", [
    ("snat", True),
    ("inner", False),
    ("snat-dotted", True),      # a "." of the expected address matches any character
])
def test_snat_source_seen_on_internet_side(traffic, vms, target, records, expected_source, result):
    inner, tgt = vms["inner"], vms["target"]
    source = {"snat": traffic.snat_ip, "inner": inner.private_ip,
              "snat-dotted": traffic.snat_ip[:-1] + "."}[expected_source]

    assert hostprobe.E2ETest().verify_internet_traffic_source_ip(inner, tgt, source) is result

    assert sent(records) == ["sudo tcpdump -c 2 -ni eth0 icmp &> snat_single_ip1 &"]
    assert "IP %s > %s: ICMP echo request" % (traffic.snat_ip, tgt.private_ip) in capture_output(records)
    assert "verify from target that ping packet source ip should be: " + source in records.messages("INFO")
    if result:
        assert records.messages("INFO")[-1] == "private vm's internet packet sent with expect source ip"
        assert records.messages("ERROR") == []
    else:
        assert records.messages("ERROR") == ["source ip is not %s!" % source]


@pytest.mark.parametrize("method, capture_file", [
    ("verify_internet_firewall_traffic_source_ip", "tcpdump_output_file"),
    ("verify_internet_traffic_source_ip_with_count", "snat_single_ip1"),
])
@pytest.mark.parametrize("tally, listed, result, counted", [
    ("seeded", True, True, {"snat": 1, "other": 0}),
    ("none", True, True, None),
    ("seeded", False, False, {"snat": 1, "other": 0}),   # counted before the list test
], ids=["counted", "uncounted", "not-listed"])
def test_firewall_path_source_in_list(traffic, vms, target, records, method, capture_file, tally, listed,
                                      result, counted):
    inner, tgt = vms["inner"], vms["target"]
    other = traffic.mapped_ip                 # an address the capture never shows as source
    expected = [other, traffic.snat_ip] if listed else [other]
    src_ip_count = {traffic.snat_ip: 0, other: 0} if tally == "seeded" else None

    assert getattr(hostprobe.E2ETest(), method)(inner, tgt, expected, src_ip_count) is result

    assert sent(records) == ["sudo tcpdump -c 2 -ni eth0 icmp &> %s &" % capture_file]
    assert "IP %s > %s: ICMP echo request" % (traffic.snat_ip, tgt.private_ip) in target.read(
        "/home/ubuntu/" + capture_file)
    assert "verify from target that ping packet source ip should be or be one of: %s" % expected in \
        records.messages("INFO")
    match_lines = [m for m in records.messages("INFO") if m.startswith("match: ")]
    if method == "verify_internet_firewall_traffic_source_ip":
        assert len(match_lines) == 1 and match_lines[0].startswith("match: <re.Match object")
    else:
        assert match_lines == []
    if counted is None:
        assert src_ip_count is None
    else:
        assert src_ip_count == {traffic.snat_ip: counted["snat"], other: counted["other"]}
    assert records.messages("ERROR") == ([] if result else ["source ip is not one of %s!" % expected])


def test_tally_without_the_captured_source(traffic, vms, target, records):
    inner, tgt = vms["inner"], vms["target"]
    tally = {traffic.mapped_ip: 0}

    assert hostprobe.E2ETest().verify_internet_traffic_source_ip_with_count(
        inner, tgt, [traffic.snat_ip], tally) is True

    # the source the tally did not list is added with its first sighting
    assert tally == {traffic.mapped_ip: 0, traffic.snat_ip: 1}


def test_no_echo_request_to_target_fails_without_counting(traffic, vms, target, records):
    # outer pings the target's public address: requests arrive on eth1, and
    # the capture on eth0 sees none
    outer, tgt = vms["outer"], vms["target"]
    tally = {outer.private_ip: 0}

    result = hostprobe.E2ETest().verify_internet_firewall_traffic_source_ip(outer, tgt, [outer.private_ip], tally)

    assert result is False
    assert "match: None" in records.messages("INFO")
    assert records.messages("ERROR") == ["source ip is not one of %s!" % [outer.private_ip]]
    assert tally == {outer.private_ip: 0}


# ------------------------------------------- destination and source on a VM

@pytest.mark.parametrize("path, result", [
    ("mapped", True),     # natgw maps the address and keeps the source
    ("public", False),    # the SNAT path: the private VM's address is not the source
])
def test_destination_seen_on_target(traffic, vms, target, records, path, result):
    inner, tgt = vms["inner"], vms["target"]
    target_ip = traffic.mapped_ip if path == "mapped" else tgt.public_ip

    assert hostprobe.E2ETest().verify_traffic_destination_ip(inner, tgt, target_ip, tgt.private_ip) is result

    assert sent(records) == ["sudo tcpdump -c 2 -ni eth0 icmp &> snat_single_ip1 &"]
    assert "verify from target that ping packet destination ip should be: " + tgt.private_ip in \
        records.messages("INFO")
    if result:
        assert records.messages("INFO")[-1] == "private vm's internet packet sent with expect destination ip"
        assert records.messages("ERROR") == []
    else:
        assert records.messages("ERROR") == ["destination ip is not %s!" % tgt.private_ip]


@pytest.mark.parametrize("pinger, address, interface, source, result, command_interface", [
    ("inner", "public", None, "snat", True, "eth0"),        # default interface
    ("outer", "private", "eth1", "outer", True, "eth1"),
    ("outer", "public", "eth1", "outer", False, "eth1"),    # addressed to the other address
    # an interface name that is not a plain word stays one argument of tcpdump
    ("outer", "private", "eth1; touch injected", "outer", False, "'eth1; touch injected'"),
], ids=["default-eth0", "eth1", "eth1-other-destination", "quoted-interface"])
def test_source_seen_on_interface(traffic, vms, target, records, pinger, address, interface, source, result,
                                  command_interface):
    src_vm, tgt = vms[pinger], vms["target"]
    target_ip = tgt.public_ip if address == "public" else tgt.private_ip
    source_ip = traffic.snat_ip if source == "snat" else src_vm.private_ip
    extra = {} if interface is None else {"interface": interface}

    assert hostprobe.E2ETest().verify_traffic_source_ip(src_vm, tgt, target_ip, source_ip, **extra) is result

    assert sent(records) == ["sudo tcpdump -c 2 -ni %s icmp &> snat_single_ip1 &" % command_interface]
    assert not target.run("test -e /home/ubuntu/injected", check=False).returncode == 0
    if result:
        assert records.messages("INFO")[-1] == "private vm's internet packet sent with expect source ip"
    else:
        assert records.messages("ERROR") == ["source ip is not %s!" % source_ip]


# ---------------------------------------------------------- failed pings

@pytest.mark.parametrize("method, arguments, pinged, runs", [
    ("verify_internet_traffic_source_ip", lambda tr, tgt: [tr.snat_ip], "public", 3),
    ("verify_internet_firewall_traffic_source_ip", lambda tr, tgt: [[tr.snat_ip]], "public", 4),
    ("verify_internet_traffic_source_ip_with_count", lambda tr, tgt: [[tr.snat_ip]], "public", 4),
    ("verify_traffic_destination_ip", lambda tr, tgt: [tr.mapped_ip, tgt.private_ip], "mapped", 5),
    ("verify_traffic_source_ip", lambda tr, tgt: [tr.mapped_ip, tr.snat_ip], "mapped", 5),
], ids=lambda v: v if isinstance(v, str) and v.startswith("verify") else "")
def test_failed_pre_ping_starts_no_capture(lab, traffic, vms, target, records, method, arguments, pinged, runs):
    # a login the private VM refuses: every ping run fails at once
    nobody = hostprobe.PrivateTestEC2(vms["jump"], traffic.inner.ip, user="nobody")
    tgt = vms["target"]

    assert getattr(hostprobe.E2ETest(), method)(nobody, tgt, *arguments(traffic, tgt)) is False

    assert records.messages("ERROR") == ["can not ping target ec2"]
    assert sent(records) == []
    # the pre-ping's own number of runs, at the check's ping address
    address = tgt.public_ip if pinged == "public" else traffic.mapped_ip
    assert [m for m in records.messages("DEBUG") if m.startswith("ping target ")] == [
        "ping target %s %d time" % (address, n) for n in range(1, runs + 1)]


def test_target_without_session_raises_at_capture_start(traffic, vms, target, records):
    not_a_session = hostprobe.PrivateTestEC2(vms["jump"], traffic.target.ips["wan"])

    with pytest.raises(AttributeError):
        hostprobe.E2ETest().verify_traffic_destination_ip(vms["inner"], not_a_session, traffic.mapped_ip,
                                                          traffic.target.ips["wan"])

    # the pre-ping passed; the capture could not be started
    assert records.messages("INFO")[-1] == "setup tcpdump on target ec2"
    assert records.messages("ERROR") == []
    assert sent(records) == []


def test_failed_capture_ping_reads_nothing(traffic, vms, target, records):
    outer, tgt = vms["outer"], vms["target"]
    reject_icmp(target, src=outer.private_ip, nth=7)    # the 5 pre-ping requests pass, the 2nd capture one not

    assert hostprobe.E2ETest().verify_traffic_source_ip(outer, tgt, tgt.private_ip, outer.private_ip,
                                                        interface="eth1") is False

    assert records.messages("ERROR") == ["can not ping target ec2"]
    assert sent(records) == ["sudo tcpdump -c 2 -ni eth1 icmp &> snat_single_ip1 &"]
    assert not any(m.startswith(("tcpdump output", "verify from target")) for m in records.messages("INFO"))


def test_lab_sudo_runs_the_immediate_tcpdump(traffic):
    # what the captures above rely on: the checks' "sudo tcpdump" is the wrapper
    for host in (traffic.target, traffic.natgw):
        found = host.run("sudo sh -c 'command -v tcpdump'", user="ubuntu").stdout.strip()
        assert found == "/etc/ulvlab/sbin/tcpdump"
        assert "-l --immediate-mode" in host.read(found)
