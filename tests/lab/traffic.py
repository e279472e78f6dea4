"""Traffic paths of the lab for the end-to-end checks (pytest plugin ``lab.traffic``).

Immediate captures.  The checks start tcpdump in the background and read its
file right after the ping; a real VM's network round trip hides tcpdump's
output buffering, the lab's fast links do not.  ``immediate_capture(host)``
makes the host's ``sudo tcpdump`` write every packet at once: a wrapper that
runs /usr/bin/tcpdump with ``-l --immediate-mode`` sits in a folder of the
host's private /etc that the host's sudo searches first (its secure_path).
The commands sent stay exactly as the checks build them.

Session fixture ``traffic`` (builds on ``lab`` and ``gateway_lab``; adds network "wan")::

    traffic.inner      on "private" only; default route via natgw.  Reached
                       through lab["jump"] (PrivateTestEC2), as a VM in a
                       private subnet is.
    traffic.natgw      a gateway host: "gateways" (eth0, where the controller
                       reaches it), "private" (eth1) and "wan" (eth2); it
                       forwards, and stands for the way out to the internet:
                         target.public_ip -> DNAT to target's private address,
                                             SNAT to natgw's wan address
                         traffic.mapped_ip -> DNAT to target's private address,
                                             source kept
                         anything else out of eth2 -> SNAT to natgw's wan address
    with traffic.gateway():
                       natgw is one of the controller's gateways (key,
                       inventory file) inside the block only
    traffic.target     "wan" (eth0, its private address) and "public" (eth1,
                       its public address, which the driver logs in to)
    traffic.outer      on "public"; routes "wan" through target's public
                       address, so its pings to target's private address
                       arrive on target's eth1
    traffic.snat_ip    natgw's wan address, the source the internet side sees
    traffic.mapped_ip  the address natgw maps to target without SNAT
    traffic.handle(host, private_ip=None, descr=None)
                       a TestEC2 logged in to a host on "public" (public_ip is
                       its "public" address, private_ip defaults to it)
    traffic.private_handle(host, via, descr=None)
                       a PrivateTestEC2 of a host reached through handle `via`
    reject_icmp(host, src=None, nth=None)
                       refuse echo requests to the host (all, from `src`, or
                       only the nth one from now on) with an ICMP error, in
                       the host's lab chain (host.clear_drops() removes it).
                       A refusal ends the pinger's wait at once, where a
                       silent drop keeps ping waiting 10 s after its last
                       request.
    traffic.stop_captures(host)
                       end tcpdumps left running on a host (a capture whose
                       ping did not come waits for packets that never come)

Every host of the fixture (and lab["jump"], lab["peer"]) captures
immediately.
"""
import contextlib

import pytest

from lab import gateways

WRAPPER_DIR = "/etc/ulvlab/sbin"
SECURE_PATH = WRAPPER_DIR + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
WRAPPER = """#!/bin/sh
# lab: write each captured packet at once
exec /usr/bin/tcpdump -l --immediate-mode "$@"
"""


def immediate_capture(host):
    """Make `sudo tcpdump` on the host write each packet as it is captured."""
    host.run("install -d -m 755 " + WRAPPER_DIR)
    host.write(WRAPPER_DIR + "/tcpdump", WRAPPER, mode=0o755)
    host.write("/etc/sudoers.d/ulvlab-capture", 'Defaults secure_path="%s"\n' % SECURE_PATH, mode=0o440)
    return host


def reject_icmp(host, src=None, nth=None):
    rule = "iptables -w -A ULVLAB-INPUT -p icmp --icmp-type echo-request"
    if src:
        rule += " -s " + src
    if nth:
        # counts from this rule's creation: the nth matching request is refused
        rule += " -m statistic --mode nth --every %d --packet %d" % (1 << 20, nth - 1)
    host.run(rule + " -j REJECT --reject-with icmp-host-prohibited")


class Traffic:
    def __init__(self, lab, gateway_lab):
        self.lab = lab
        self.gateway_lab = gateway_lab
        self._inventory = None       # natgw's inventory text, once it was a gateway
        lab.add_network("wan")
        # a gateway of the controller (see gateway()): eth0 on "gateways",
        # eth1 toward the private VM, eth2 toward the internet side
        self.natgw = lab.add_host("natgw", [gateways.NETWORK, "private", "wan"])
        self.inner = lab.add_host("inner", ["private"], trust=["jump"])
        self.target = lab.add_host("target", ["wan", "public"])
        self.outer = lab.add_host("outer", ["public"])
        self.snat_ip = self.natgw.ips["wan"]
        self.mapped_ip = lab.network("wan").allocate()
        public_ip, private_ip = self.target.ips["public"], self.target.ips["wan"]

        self.natgw.run(
            "set -e; sysctl -qw net.ipv4.ip_forward=1; "
            "iptables -w -t nat -A PREROUTING -i {lan} -d {pub} -j DNAT --to-destination {priv}; "
            "iptables -w -t nat -A PREROUTING -i {lan} -d {mapped} -j DNAT --to-destination {priv}; "
            "iptables -w -t nat -A POSTROUTING -o {wan} -m conntrack --ctorigdst {mapped} -j ACCEPT; "
            "iptables -w -t nat -A POSTROUTING -o {wan} -j MASQUERADE".format(
                lan=self.natgw.ifaces["private"], wan=self.natgw.ifaces["wan"], pub=public_ip,
                priv=private_ip, mapped=self.mapped_ip))
        self.inner.run("ip route add default via " + self.natgw.ips["private"])
        self.target.run("ip route add %s via %s dev eth0" % (lab.network("private").cidr, self.snat_ip))
        self.outer.run("ip route add %s via %s" % (lab.network("wan").cidr, public_ip))
        for host in (self.natgw, self.inner, self.target, self.outer, lab["jump"], lab["peer"]):
            immediate_capture(host)

    @contextlib.contextmanager
    def gateway(self):
        """natgw as one of the controller's gateways, for the time of the block.

        Outside it the controller does not list natgw, so checks of the
        controller's gateway list see only the gateway lab's own three."""
        gws = self.gateway_lab
        name = self.natgw.name
        inventory = "%s/%s%s" % (gateways.INVENTORY_DIR, name, gateways.INVENTORY_SUFFIX)
        if self._inventory is None:
            gws.add_gateway(name)            # the host exists: its key, inventory, known host
            self._inventory = gws.controller.read(inventory)
        else:
            gws.controller.write(inventory, self._inventory, mode=0o644)
            gws.gateways[name] = self.natgw
        try:
            yield self.natgw
        finally:
            gws.set_key_kind(name, "pem")
            gws.gateways.pop(name, None)
            gws.controller.run("rm -f " + inventory)

    def handle(self, host, private_ip=None, descr=None):
        from ulvena_testlibs.test_utils import hostprobe
        public_ip = host.ips["public"]
        return hostprobe.TestEC2(public_ip, private_ip or public_ip, kf=self.lab.key_file, descr=descr)

    def private_handle(self, host, via, descr=None):
        from ulvena_testlibs.test_utils import hostprobe
        return hostprobe.PrivateTestEC2(via, host.ip, descr=descr)

    @staticmethod
    def stop_captures(host):
        # each host has its own PID namespace: this ends only that host's tcpdumps
        host.run("pkill -x tcpdump; true")


@pytest.fixture(scope="session")
def traffic(lab, gateway_lab):
    return Traffic(lab, gateway_lab)
