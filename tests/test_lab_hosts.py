"""The SSH lab itself: reachability, isolation and injected loss."""
import subprocess

from lab import hosts


def ping_loss_line(host, target, count=10):
    out = host.run("ping -n -q -c %d -i 0.01 -W 1 %s" % (count, target), check=False).stdout
    return [l for l in out.splitlines() if "packet loss" in l][0]


def test_driver_reaches_public_hosts_only(lab):
    ok = subprocess.run(["ping", "-c", "1", "-W", "1", lab["peer"].ip], capture_output=True)
    assert ok.returncode == 0
    no = subprocess.run(["ping", "-c", "1", "-W", "1", lab["private"].ip], capture_output=True)
    assert no.returncode != 0
    # ... while the jump host reaches the private one
    assert " 0% packet loss" in ping_loss_line(lab["jump"], lab["private"].ip, 2)


def test_hosts_are_separate(lab):
    jump, peer = lab["jump"], lab["peer"]
    assert jump.run("hostname").stdout.strip() == "jump"
    jump.run("echo only-here > /etc/ulvlab-probe")
    assert peer.run("test -e /etc/ulvlab-probe", check=False).returncode != 0
    assert "ulvlab-probe" not in subprocess.run(["ls", "/etc"], capture_output=True, text=True).stdout
    # each host sees only its own processes
    assert "sshd" in peer.run("pgrep -a sshd").stdout
    assert peer.run("pgrep -f ulvlab-jump", check=False).stdout == ""
    assert jump.run("sudo -n -u ubuntu sudo -n true && echo ok").stdout.strip() == "ok"


def test_injected_loss(lab):
    peer = lab["peer"]
    try:
        peer.drop(proto="icmp", every=2)
        assert " 50% packet loss" in ping_loss_line(lab["jump"], peer.ip)
        peer.clear_drops()
        peer.drop(proto="icmp")
        assert " 100% packet loss" in ping_loss_line(lab["jump"], peer.ip, 2)
    finally:
        peer.clear_drops()
    assert " 0% packet loss" in ping_loss_line(lab["jump"], peer.ip, 2)


ROUTES = """\
default via 192.0.2.1 dev eth0
10.231.16.0/20 via 10.8.0.1 dev tun0 table 220
unreachable 10.231.0.0/21
10.9.0.0/16 nhid 12 proto static
	nexthop via 192.0.2.7 dev eth0 weight 1
local 10.231.250.3 dev wg0 table local proto kernel scope host src 10.231.250.3
broadcast 10.231.255.255 dev wg0 table local proto kernel scope link src 10.231.250.3
"""


def test_blocks_reached_by_a_route_of_the_machine_are_not_taken():
    # a VPN route in another table spans blocks 2 and 3; a local address lies
    # in block 31; the default route and other networks reach no block
    assert hosts.routed_blocks(ROUTES) == {0, 2, 3, 31}


def test_routes_of_every_table_are_read(lab):
    # a route in a table of its own, as a VPN client may keep it
    hosts._sh(["ip", "route", "add", "blackhole", "10.231.248.0/24", "table", "4242"])
    try:
        routes = hosts._sh(["ip", "-4", "route", "show", "table", "all"]).stdout
        assert 31 in hosts.routed_blocks(routes)
        # the lab's own run holds its block with an unreachable route
        assert lab.block in hosts.routed_blocks(routes)
    finally:
        hosts._sh(["ip", "route", "del", "blackhole", "10.231.248.0/24", "table", "4242"])
