"""ControllerSSH: blocking a source address on a gateway and removing the
block, on a real gateway of the lab (its own iptables) through the controller."""
import re

import pytest

from lab.gateways import PRIMARY

BLOCKED = "10.77.0.5"
OTHER = "10.77.0.9"
ERROR_3 = "we are still not able to access gateway after 3 tries"


@pytest.fixture
def gw(gateways):
    """The primary gateway with its INPUT chain as the lab made it."""
    host = gateways[PRIMARY]

    def restore():
        host.run("iptables -w -S INPUT | grep -v -e '^-P' -e ULVLAB | sed 's/^-A/-D/' "
                 "| while read -r rule; do iptables -w $rule; done")

    restore()
    yield host
    restore()


def chain(gw):
    """The INPUT rules as the gateway lists them: [(number, rest of line)]."""
    out = gw.run("iptables -w -L INPUT --line-numbers -n").stdout
    return [tuple(line.split(None, 1)) for line in out.splitlines()[2:]]


def drops_from(gw, address):
    return [n for n, rest in chain(gw) if re.match(r"DROP +(all|0) +-- +%s +0\.0\.0\.0/0" % re.escape(address), rest)]


def test_block_then_unblock(gateways, gw, controller_ssh, records, hostprobe_pauses):
    assert controller_ssh.gateway_block_an_address(PRIMARY, gw.ip, BLOCKED) is True

    # the relay sends the silent append three times
    assert drops_from(gw, BLOCKED) == ["2", "3", "4"]
    assert records.messages("ERROR") == [ERROR_3]
    assert records.lines("INFO")[-1] == ("INFO", "gw1 successfully add iptables rule to block %s on this gateway"
                                         % BLOCKED)
    assert gateways.access_calls() == [("--enable", PRIMARY), ("--disable", PRIMARY)] * 3
    assert not gateways.access_open(PRIMARY)
    # this machine's iptables prints the protocol of a DROP-all rule as "0"
    # (1.8.9 and later) or "all" (older); the search takes both
    assert re.search(r"\d+ +DROP +(0|all) +-- +%s" % re.escape(BLOCKED),
                     gw.run("iptables -w -L INPUT --line-numbers -n").stdout)

    # rules added behind the block stay when the block goes
    gw.run("iptables -w -A INPUT -s %s -j DROP; iptables -w -A INPUT -p tcp --dport 5555 -j ACCEPT" % OTHER)
    behind = [rest for n, rest in chain(gw)][4:]
    records.clear()

    assert controller_ssh.gateway_delete_block_an_address(PRIMARY, gw.ip, BLOCKED) is True

    assert drops_from(gw, BLOCKED) == []
    assert [rest for n, rest in chain(gw)][1:] == behind
    assert records.lines()[-1] == ("INFO", "gw1 successfully removed the iptables rule to block " + BLOCKED)
    assert records.messages("ERROR") == [ERROR_3]
    assert not gateways.access_open(PRIMARY)


def test_block_of_a_network_and_a_single_copy(gateways, gw, controller_ssh, records, hostprobe_pauses):
    gw.run("iptables -w -A INPUT -s 10.78.0.0/16 -j DROP; iptables -w -A INPUT -p tcp --dport 5555 -j ACCEPT")
    behind = chain(gw)[2:]
    assert controller_ssh.gateway_block_an_address(PRIMARY, gw.ip, "10.78.0.0/16") is False
    assert records.lines()[-1] == ("WARNING", "the rule is already there to block 10.78.0.0/16")
    assert gateways.access_calls() == [("--enable", PRIMARY), ("--disable", PRIMARY)]
    assert drops_from(gw, "10.78.0.0/16") == ["2"]

    assert controller_ssh.gateway_delete_block_an_address(PRIMARY, gw.ip, "10.78.0.0/16") is True
    # after the one copy the next send finds nothing and iptables complains:
    # that is output, so the tries end without the relay's ERROR line; the
    # rule that moved up into the block's number stays
    assert drops_from(gw, "10.78.0.0/16") == []
    assert [rest for n, rest in chain(gw)][1:] == [rest for n, rest in behind]
    assert records.messages("ERROR") == []


def test_unblock_without_a_rule(gateways, gw, controller_ssh, records, hostprobe_pauses):
    before = chain(gw)
    assert controller_ssh.gateway_delete_block_an_address(PRIMARY, gw.ip, BLOCKED) is False
    assert records.lines()[-1] == ("WARNING", "can not find rule, nothing to delete")
    assert gateways.access_calls() == [("--enable", PRIMARY), ("--disable", PRIMARY)]
    assert chain(gw) == before


def test_address_is_one_word_on_the_gateway(gateways, gw, controller_ssh, records, hostprobe_pauses):
    address = "10.77.0.5;touch /tmp/block-pwned"
    before = chain(gw)
    assert controller_ssh.gateway_block_an_address(PRIMARY, gw.ip, address) is False
    assert records.lines("INFO")[-1] == ("INFO", "iptables rule is not added on gw1")
    assert chain(gw) == before
    for host in (gw, gateways.controller):
        assert host.run("test -e /tmp/block-pwned", check=False).returncode == 1


@pytest.mark.parametrize("protocol", ["all", "0"])
def test_both_listing_forms(gateways, controller_ssh, records, hostprobe_pauses, protocol):
    """The listing of an older iptables ("all") cannot come from this
    machine's iptables, so the relay's answer is given here."""
    listing = ["Chain INPUT (policy ACCEPT)\n",
               "num  target     prot opt source               destination         \n",
               "1    DROP       %-4s --  %-20s 0.0.0.0/0           \n" % (protocol, BLOCKED)]
    sent = []

    def answer(gw_name, gw_public_ip, gw_cmd):
        sent.append(gw_cmd)
        return listing

    controller_ssh.send_ssh_gateway_command = answer
    try:
        assert controller_ssh.gateway_block_an_address(PRIMARY, "10.0.0.1", BLOCKED) is False
        assert controller_ssh.gateway_delete_block_an_address(PRIMARY, "10.0.0.1", BLOCKED) is False
    finally:
        del controller_ssh.send_ssh_gateway_command
    assert sent == ["sudo iptables -L INPUT --line-numbers -n"] * 2 + [
        "sudo iptables -D INPUT -s %s -j DROP" % BLOCKED, "sudo iptables -L INPUT --line-numbers -n"]
    assert records.lines()[-1] == ("ERROR", "gw1 iptables rule to block %s is not deleted" % BLOCKED)


def test_failed_relay_counts_as_an_empty_listing(controller_ssh, records):
    sent = []
    controller_ssh.send_ssh_gateway_command = lambda gw_name, gw_public_ip, gw_cmd: sent.append(gw_cmd)
    listing = "sudo iptables -L INPUT --line-numbers -n"
    try:
        assert controller_ssh.gateway_block_an_address(PRIMARY, "10.0.0.1", BLOCKED) is False
        assert records.lines()[-1] == ("INFO", "iptables rule is not added on gw1")
        assert sent == [listing, "sudo iptables -A INPUT -s %s -j DROP" % BLOCKED, listing]
        assert controller_ssh.gateway_delete_block_an_address(PRIMARY, "10.0.0.1", BLOCKED) is False
        assert records.lines()[-1] == ("WARNING", "can not find rule, nothing to delete")
        assert sent[3:] == [listing]
    finally:
        del controller_ssh.send_ssh_gateway_command
