"""E2ETest ping matrices, run between lab VMs.

Unreachable pairs are made by a firewall rule on the destination VM that
refuses ICMP echo requests (lab.traffic.reject_icmp): ping then gives up at
once instead of waiting out a silent drop.
"""
import pytest

from lab.traffic import reject_icmp

from ulvena_testlibs.test_utils import hostprobe


@pytest.fixture(scope="module")
def vms(lab, traffic):
    made = {name: traffic.handle(lab.hosts[name], descr=name) for name in ("jump", "peer", "outer")}
    yield made
    for vm in made.values():
        vm.close_ssh_connect()


@pytest.fixture
def firewalls(lab):
    hosts = [lab["jump"], lab["peer"], lab["outer"]]
    for host in hosts:
        host.clear_drops()
    yield
    for host in hosts:
        host.clear_drops()


def row(width, cells, first=None):
    first = width if first is None else first
    return "|".join(["{:{}}".format(cells[0], first)] + ["{:{}}".format(c, width) for c in cells[1:]])


def table(log, opening, closing):
    """The table lines: after the opening line, up to the closing line."""
    messages = log.messages("INFO")
    start = messages.index(opening) + 1
    end = messages.index(closing, start)
    return messages[start:end]


def ping_commands(log):
    return [m.split(": ", 1)[1] for m in log.messages("DEBUG") if m.startswith("exec ping cmd")]


def test_full_mesh_all_pass(vms, firewalls, records):
    jump, peer, outer = vms["jump"], vms["peer"], vms["outer"]
    ips = [vm.private_ip for vm in (jump, peer, outer)]

    assert hostprobe.E2ETest().full_mesh_e2e_ping([jump, peer, outer]) is True

    pairs = [(a, b) for a in (jump, peer, outer) for b in (jump, peer, outer) if a is not b]
    # every ordered pair, one run each, under sudo for the 0.1 s interval
    assert ping_commands(records) == ["sudo ping %s -s 512 -c 5 -i 0.1" % b.private_ip for _, b in pairs]
    assert [m for m in records.messages("INFO") if m.startswith(("src ec2", "dst ec2", "ping from"))] == [
        line for a, b in pairs for line in (
            "src ec2: %s(%s, %s)" % (a.descr, a.public_ip, a.private_ip),
            "dst ec2: %s(%s, %s)" % (b.descr, b.public_ip, b.private_ip),
            "ping from %s to %s passed" % (a.private_ip, b.private_ip))]
    assert table(records, "E2E Ping Test Done!! Print final report:\n", "") == [
        row(20, ["", "jump", "peer", "outer"]),
        row(20, [""] + ips),
        "=" * 84,
        row(20, ["jump", "NA", "pass", "pass"]),
        row(20, ["peer", "pass", "NA", "pass"]),
        row(20, ["outer", "pass", "pass", "NA"]),
    ]
    assert records.messages("INFO")[-1] == "E2E Ping Test Done. Test results: PASS"
    assert records.messages("ERROR") == []


def test_full_mesh_one_pair_blocked(lab, vms, firewalls, records):
    jump, peer, outer = vms["jump"], vms["peer"], vms["outer"]
    reject_icmp(lab["outer"], src=peer.private_ip)

    assert hostprobe.E2ETest().full_mesh_e2e_ping([jump, peer, outer], report_method="private_ip") is False

    # the blocked pair had its two runs; the matrix went on after it
    assert ping_commands(records).count("sudo ping %s -s 512 -c 5 -i 0.1" % outer.private_ip) == 3
    assert records.messages("ERROR") == ["ping from %s to %s failed" % (peer.private_ip, outer.private_ip)]
    ips = [vm.private_ip for vm in (jump, peer, outer)]
    # labelled by address: no descr header, rows by private address
    assert table(records, "E2E Ping Test Done!! Print final report:\n", "") == [
        row(20, [""] + ips),
        "=" * 84,
        row(20, [ips[0], "NA", "pass", "pass"]),
        row(20, [ips[1], "pass", "NA", "fail"]),
        row(20, [ips[2], "pass", "pass", "NA"]),
    ]
    assert records.messages("INFO")[-1] == "E2E Ping Test Done. Test results: FAIL"


def test_group_matrix_labels_and_shared_handle(lab, vms, traffic, firewalls, records):
    jump, peer = vms["jump"], vms["peer"]
    unnamed = traffic.handle(lab["outer"])          # descr None
    try:
        assert hostprobe.E2ETest().test_e2e_ping([jump], [jump, peer, unnamed]) is True
    finally:
        unnamed.close_ssh_connect()

    # the handle in both groups pings its own address; interval 1, no sudo
    assert ping_commands(records) == ["ping %s -s 512 -c 5 -i 1" % vm.private_ip for vm in (jump, peer, unnamed)]
    assert "dst ec2: None(%s, %s)" % (unnamed.public_ip, unnamed.private_ip) in records.messages("INFO")
    assert table(records, "E2E Ping Test Done!! Print final report:\n", "") == [
        row(15, ["", "jump", "peer", unnamed.private_ip]),
        row(15, ["", jump.private_ip, peer.private_ip, unnamed.private_ip]),
        "=" * 64,
        row(15, ["jump", "NA", "pass", "pass"]),
    ]


def test_group_matrix_empty_descr(lab, vms, traffic, firewalls, records):
    jump = vms["jump"]
    blank = traffic.handle(lab["outer"], descr="")
    try:
        assert hostprobe.E2ETest().test_e2e_ping([blank], [blank, jump]) is True
    finally:
        blank.close_ssh_connect()

    # an empty descr heads its column blank, and its row goes by address
    assert table(records, "E2E Ping Test Done!! Print final report:\n", "") == [
        row(15, ["", "", "jump"]),
        row(15, ["", blank.private_ip, jump.private_ip]),
        "=" * 48,
        row(15, [blank.private_ip, "NA", "pass"]),
    ]


@pytest.mark.parametrize("call, lines", [
    (lambda e, vm: e.full_mesh_e2e_ping([]),
     lambda vm: [" " * 20, " " * 20, "=" * 21]),
    (lambda e, vm: e.full_mesh_e2e_ping([vm]),
     lambda vm: [row(20, ["", "jump"]), row(20, ["", vm.private_ip]), "=" * 42, row(20, ["jump", "NA"])]),
    (lambda e, vm: e.test_e2e_ping([vm], []),
     lambda vm: [" " * 15, " " * 15, "=" * 16, "jump" + " " * 11]),
], ids=["empty-mesh", "one-vm-mesh", "no-destinations"])
def test_matrix_without_pairs_passes(vms, records, call, lines):
    jump = vms["jump"]

    assert call(hostprobe.E2ETest(), jump) is True

    assert ping_commands(records) == []
    assert table(records, "E2E Ping Test Done!! Print final report:\n", "") == lines(jump)
    assert records.messages("INFO")[-1] == "E2E Ping Test Done. Test results: PASS"


def test_ping_error_ends_matrix_without_table(lab, vms, records):
    # nothing listens on the driver's own address: the handle never connects
    broken = hostprobe.TestEC2(lab.network("public").driver_ip, "10.231.255.1", kf=lab.key_file, descr="broken")

    with pytest.raises((AttributeError, hostprobe.SSHException)):
        hostprobe.E2ETest().full_mesh_e2e_ping([broken, vms["jump"]])

    # the first pair raised: nothing further was pinged
    assert [m for m in records.messages("INFO") if m.startswith("src ec2")] == [
        "src ec2: broken(%s, 10.231.255.1)" % lab.network("public").driver_ip]
    assert not any(m.startswith("E2E Ping Test Done") for m in records.messages("INFO"))


# ------------------------------------------------------------ address list

def test_ip_list_all_pass(lab, vms, traffic, firewalls, records):
    jump = vms["jump"]
    addresses = [lab["peer"].ip, traffic.target.ips["public"]]

    assert hostprobe.E2ETest().test_ec2_ping_ip_list([jump], addresses) is True

    assert [m for m in records.messages("INFO") if m.startswith("dst ip: ")] == ["dst ip: " + a for a in addresses]
    assert table(records, "EC2 Ping Test Done!! Print final report:\n",
                 "EC2 Ping Test Done. Traffic expected to all pass") == [
        row(15, [""] + addresses, first=20),
        "=" * 48,
        row(15, ["jump", "pass", "pass"], first=20),
        "=" * 48,
    ]
    assert records.messages("INFO")[-1] == "Overall Result: ** PASS\n"


@pytest.mark.parametrize("block, refusing, expected, verdict", [
    (True, ("peer", "outer"), True, "PASS"),     # all blocked, as expected
    (True, ("peer",), False, "FAIL"),            # one address still answers
    (False, ("outer",), False, "FAIL"),          # all expected to pass, one address refuses
])
def test_ip_list_expectation(lab, vms, firewalls, records, block, refusing, expected, verdict):
    jump = vms["jump"]
    for name in refusing:
        reject_icmp(lab[name], src=jump.private_ip)
    names = ("peer", "outer")
    addresses = [lab[n].ip for n in names]

    result = hostprobe.E2ETest().test_ec2_ping_ip_list([jump], addresses, ping_block_expected=block,
                                                       report_method="private_ip")

    assert result is expected
    # a refused address gets two runs when blocking is expected, five otherwise
    runs = 2 if block else 5
    assert ping_commands(records) == ["ping %s -s 512 -c 5 -i 1" % lab[n].ip
                                      for n in names for _ in range(runs if n in refusing else 1)]
    assert records.messages("ERROR") == ["ping from %s to %s failed" % (jump.private_ip, lab[n].ip)
                                         for n in refusing]
    cells = ["fail" if n in refusing else "pass" for n in names]
    closing = ("EC2 Ping Test Done. Traffic expected to be all blocked" if block
               else "EC2 Ping Test Done. Traffic expected to all pass")
    assert table(records, "EC2 Ping Test Done!! Print final report:\n", closing) == [
        "=" * 48,
        row(15, [jump.private_ip] + cells, first=20),
        "=" * 48,
    ]
    assert records.messages("INFO")[-1] == "Overall Result: ** %s\n" % verdict


@pytest.mark.parametrize("block, closing", [
    (False, "EC2 Ping Test Done. Traffic expected to all pass"),
    (True, "EC2 Ping Test Done. Traffic expected to be all blocked"),
])
def test_ip_list_without_addresses_passes(vms, records, block, closing):
    assert hostprobe.E2ETest().test_ec2_ping_ip_list([vms["jump"]], [], ping_block_expected=block) is True

    assert ping_commands(records) == []
    assert table(records, "EC2 Ping Test Done!! Print final report:\n", closing) == [
        " " * 20, "=" * 16, "jump" + " " * 16, "=" * 16]
    assert records.messages("INFO")[-1] == "Overall Result: ** PASS\n"
