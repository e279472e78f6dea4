"""A controller VM and its gateways in the lab (pytest plugin ``lab.gateways``).

Built on the ``lab`` session fixture (tests/lab/hosts.py), from real hosts
with sshd:

    controller      on "public" (the driver reaches it) and "gateways"
    gw1             primary gateway   \\
    gw1-hagw        its HA peer        > on "gateways" only: the controller
    transit1        transit gateway   /  reaches them, the driver does not

The controller VM, as the relay of ControllerSSH expects it:

    /etc/quollix/quollix_cli        stand-in for the controller's tool (the
                                    real one belongs to the platform): only
                                    ``gateway_ssh_access --enable|--disable GW``,
                                    which opens or closes this host's outgoing
                                    SSH to GW's address (read from GW's
                                    inventory file) with an iptables rule, and
                                    records every call
    /var/quollix/<gw>.pem           the gateway's private key (root only);
                                    ``set_key_kind(gw, "key")`` renames it to
                                    <gw>.key (the other kind of gateway)
    /etc/localgateway/<gw>-vpc_name_region.txt
                                    the gateway's inventory file (JSON, one key
                                    a line, with "public_ip")
    /var/log/quollix/*log*, /var/log/syslog*
                                    its logs (CONTROLLER_LOGS; a file without
                                    "log" in its name lies beside them)
    root's known_hosts              holds the gateways' host keys, as on a
                                    controller that has reached them before
    /root                           a tmpfs of the host's own (sudo ssh writes
                                    there; the machine's /root stays untouched)

Every outgoing SSH connection from the controller to the "gateways" network
is refused (TCP reset) unless the tool has opened that gateway's access.
The relay opens and closes it around each command; anything else that
reaches a gateway from the controller (the log collection's copies, a
capture started through a TestEC2 on the controller) needs it opened first,
e.g. gws.controller.run("/etc/quollix/quollix_cli gateway_ssh_access --enable gw1").

Each gateway: user ubuntu with passwordless sudo (iptables, tcpdump, ip),
login shell bash, the controller-held key authorised, and logs under
/var/log/quollix/*log* and /var/log/syslog* (GATEWAY_LOGS, each file naming
its gateway in its text).

Fixtures:

    gateway_lab     session scope: the GatewayLab below, built once
    gateways        function scope: the same object after ``reset()``
    controller_ssh  module scope: one ControllerSSH on the controller,
                    disconnected at the end of the test module

    sent_lines(records)             the lines the controller session ran, in
                                    order, read from its "send the command"
                                    records (records: lab.capture's fixture)

API (``gws`` is the GatewayLab):

    PRIMARY, HA, TRANSIT            "gw1", "gw1-hagw", "transit1"
    gws.lab                         the Lab
    gws.controller                  Host of the controller VM; .ip is the
                                    address the driver connects to
    gws.key_file                    driver-side key file for the controller
                                    login (ubuntu)
    gws.connect()                   a new hostprobe.ControllerSSH on it
    gws[name] / gws.gateways        gateway Host objects by name; host.ip is
                                    the gateway's address as the controller
                                    reaches it (give it to the relay), and
                                    host.run(cmd) programs it as root, e.g.
                                    gws[PRIMARY].run("ip route add 10.9.0.0/16 dev eth0")
    gws.ip(name)                    that address
    gws.connect().send_ssh_gateway_command(PRIMARY, gws.ip(PRIMARY), "ip route")
                                    a relayed command; it passes through the
                                    controller's shell and then the gateway's,
                                    so ";", "|", "&>" meant for the gateway
                                    need one more pair of quotes:
                                    "'ip route; ip rule list'"
    hostprobe.TestEC2(gws.controller.ip, gws.controller.ip, kf=gws.key_file)
                                    a VM handle logged in to the controller
    gws.add_gateway(name, networks=())
                                    one more gateway (first on "gateways",
                                    then on the named lab networks); returns
                                    its Host (an existing one is returned as is)
    gws.access_calls()              [(flag, gateway name)] of every tool call
                                    since the last reset, in order, e.g.
                                    [("--enable", "gw1"), ("--disable", "gw1")]
    gws.access_open(name)           whether the controller's SSH to the
                                    gateway is open now
    gws.set_key_kind(name, kind)    keep the gateway's key as <name>.pem or
                                    <name>.key on the controller
    gws.reset()                     close every gateway's access, forget the
                                    recorded calls, every key back to .pem
"""
import json
import os
import subprocess

import pytest

PRIMARY = "gw1"
HA = PRIMARY + "-hagw"
TRANSIT = "transit1"
NETWORK = "gateways"
CONTROLLER = "controller"

TOOL = "/etc/quollix/quollix_cli"
KEY_DIR = "/var/quollix"
INVENTORY_DIR = "/etc/localgateway"
INVENTORY_SUFFIX = "-vpc_name_region.txt"
CALLS = "/var/lib/ulvlab/gateway_ssh_access.calls"
ACCESS_CHAIN = "GW-SSH-ACCESS"

# Log files planted on each host: those the collection copies, and one
# beside them that it must leave out.
CONTROLLER_LOGS = ("/var/log/quollix/cloudxd.log", "/var/log/quollix/api.log.1", "/var/log/syslog",
                   "/var/log/syslog.1")
GATEWAY_LOGS = ("/var/log/quollix/gateway.log", "/var/log/quollix/tunnel.log.2", "/var/log/syslog")
OTHER_FILE = "/var/log/quollix/README"

TOOL_SOURCE = r'''#!/usr/bin/python3
"""Lab stand-in for the controller's command-line tool.

    quollix_cli gateway_ssh_access --enable|--disable GW

opens or closes this host's outgoing SSH to the address of gateway GW, read
from its inventory file, and appends the call to the call record.
"""
import json
import os
import re
import subprocess
import sys

CHAIN = "%(chain)s"
RECORD = "%(calls)s"
INVENTORY = "%(inventory)s/%%s%(suffix)s"


def iptables(*args):
    return subprocess.run(["iptables", "-w", *args], capture_output=True).returncode == 0


def main(argv):
    if len(argv) != 3 or argv[0] != "gateway_ssh_access" or argv[1] not in ("--enable", "--disable"):
        print("usage: quollix_cli gateway_ssh_access --enable|--disable GW", file=sys.stderr)
        return 2
    flag, gw = argv[1], argv[2]
    with open(RECORD, "a") as f:
        f.write(json.dumps([flag, gw]) + "\n")
    path = INVENTORY %% gw
    if not re.fullmatch(r"[A-Za-z0-9][A-Za-z0-9_.-]*", gw) or not os.path.isfile(path):
        print("gateway %%s not found" %% gw, file=sys.stderr)
        return 1
    with open(path) as f:
        ip = json.load(f)["public_ip"]
    rule = ["-d", ip, "-j", "ACCEPT"]
    present = iptables("-C", CHAIN, *rule)
    if flag == "--enable" and not present:
        iptables("-I", CHAIN, "1", *rule)
    elif flag == "--disable":
        while iptables("-D", CHAIN, *rule):
            pass
    return 0


sys.exit(main(sys.argv[1:]))
''' % dict(chain=ACCESS_CHAIN, calls=CALLS, inventory=INVENTORY_DIR, suffix=INVENTORY_SUFFIX)


def _plant_logs(host, paths, label):
    """Replace the host's logs (the machine's, seen through the overlay) by ours."""
    host.run("rm -rf /var/log/quollix /var/log/syslog*; install -d -m 755 /var/log/quollix")
    for path in paths + (OTHER_FILE,):
        host.write(path, "%s %s\n" % (label, path), mode=0o644)


class GatewayLab:
    def __init__(self, lab):
        self.lab = lab
        self.gateways = {}
        self.key_file = lab.key_file
        self.controller = None
        self._keys = os.path.join(lab.workdir, "gateway-keys")

    # -- building
    def build(self):
        lab = self.lab
        lab.add_network("public", driver=True)
        net = lab.add_network(NETWORK)
        c = self.controller = lab.add_host(CONTROLLER, ["public", NETWORK])
        os.makedirs(self._keys, exist_ok=True)
        c.run("mount -t tmpfs -o mode=700 ulvlab-root /root && install -d -m 700 /root/.ssh; "
              "install -d -m 755 /etc/quollix {inv} /var/lib/ulvlab; install -d -m 755 {keys}; "
              "iptables -w -N {chain}; "
              "iptables -w -A {chain} -p tcp -j REJECT --reject-with tcp-reset; "
              "iptables -w -A OUTPUT -d {cidr} -p tcp --dport 22 -j {chain}"
              .format(inv=INVENTORY_DIR, keys=KEY_DIR, chain=ACCESS_CHAIN, cidr=net.cidr))
        c.write(TOOL, TOOL_SOURCE, mode=0o755)
        c.write(CALLS, "", mode=0o644)
        _plant_logs(c, CONTROLLER_LOGS, CONTROLLER)
        for name in (PRIMARY, HA, TRANSIT):
            self.add_gateway(name)
        return self

    def add_gateway(self, name, networks=()):
        if name in self.gateways:
            return self.gateways[name]
        host = self.lab.add_host(name, [NETWORK, *networks])
        self.gateways[name] = host
        key = os.path.join(self._keys, name)
        subprocess.run(["ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "", "-C",
                        "controller@" + name, "-f", key], check=True)
        with open(key + ".pub") as f:
            host.authorize(f.read())
        with open(key) as f:
            self.controller.write("%s/%s.pem" % (KEY_DIR, name), f.read(), mode=0o600)
        inventory = {"gw_name": name, "vpc_id": "vpc-lab", "vpc_region": "lab-region-1",
                     "public_ip": host.ip, "private_ip": host.ip}
        self.controller.write("%s/%s%s" % (INVENTORY_DIR, name, INVENTORY_SUFFIX),
                              json.dumps(inventory, indent=4) + "\n", mode=0o644)
        host_key = host.read("/etc/ssh/ssh_host_ed25519_key.pub").split()[:2]
        self.controller.run("cat >> /root/.ssh/known_hosts", input="%s %s\n" % (host.ip, " ".join(host_key)))
        _plant_logs(host, GATEWAY_LOGS, name)
        return host

    # -- use
    def __getitem__(self, name):
        return self.gateways[name]

    def ip(self, name):
        return self.gateways[name].ip

    def connect(self):
        from ulvena_testlibs.test_utils import hostprobe
        return hostprobe.ControllerSSH(self.controller.ip, self.key_file)

    def access_calls(self):
        return [tuple(json.loads(line)) for line in self.controller.read(CALLS).splitlines()]

    def access_open(self, name):
        return self.controller.run("iptables -w -C %s -d %s -j ACCEPT" % (ACCESS_CHAIN, self.ip(name)),
                                   check=False).returncode == 0

    def set_key_kind(self, name, kind):
        other = {"pem": "key", "key": "pem"}[kind]
        self.controller.run("cd {d} && if [ -e {n}.{o} ]; then mv {n}.{o} {n}.{k}; fi"
                            .format(d=KEY_DIR, n=name, o=other, k=kind))

    def reset(self):
        self.controller.run("iptables -w -F {c}; iptables -w -A {c} -p tcp -j REJECT --reject-with tcp-reset"
                            .format(c=ACCESS_CHAIN))
        self.controller.write(CALLS, "", mode=0o644)
        for name in self.gateways:
            self.set_key_kind(name, "pem")


@pytest.fixture(scope="session")
def gateway_lab(lab):
    return GatewayLab(lab).build()


@pytest.fixture
def gateways(gateway_lab):
    gateway_lab.reset()
    return gateway_lab


@pytest.fixture(scope="module")
def controller_ssh(gateway_lab):
    c = gateway_lab.connect()
    yield c
    c.ssh_disconnect()


def sent_lines(records):
    head, tail = "send the command ", " to execute via SSH"
    return [m[len(head):-len(tail)] for m in records.messages("INFO") if m.startswith(head)]
