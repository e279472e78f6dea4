"""A lab of SSH hosts made of Linux namespaces (pytest plugin ``lab.hosts``).

Each host is a network namespace plus its own mount, UTS, IPC and PID
namespaces: private /etc and /var laid over the machine's (overlayfs),
fresh tmpfs on /home, /run and /tmp, its name as hostname and in /etc/hosts,
and OpenSSH ``sshd`` on port 22 with the SFTP subsystem.  Every host has the
user ``ubuntu`` (bash, passwordless sudo, the lab password, the lab key
authorised) with a key pair of its own in ~ubuntu/.ssh/id_ed25519.  Because
each host has its own PID namespace, ``killall``/``pgrep`` on one host see only
that host's processes, as on a real VM.  The machine's own files are never
changed.

Networks are bridges in a switch namespace.  A network made with
``driver=True`` also gets a veth into the root namespace, so the test driver
(this process) reaches the hosts on it directly; other networks are only
reachable from the hosts attached to them.  Addresses come from 10.231.0.0/16:
each run takes a block of eight /24 networks that no other live run holds
and no route of the machine reaches into (in any routing table).

Session fixture ``lab`` (skips with the reason when the machine can't provide
it: not root, no namespaces, no sshd):

    lab["jump"]      on "public" and "private": reachable by the driver; its
                     own key (~ubuntu/.ssh/id_ed25519) is authorised on "private"
    lab["peer"]      on "public"
    lab["private"]   on "private" only: the driver cannot reach it

API:

    lab.user, lab.password          login of every host ("ubuntu", the password)
    lab.key_file                    private key file (RSA, PEM) on the driver,
                                    authorised for ubuntu on every host
    lab.hosts / lab[name]           Host objects by name
    lab.networks / lab.network(n)   Network objects (.name, .cidr, .prefix, .driver_ip)
    lab.add_network(name, driver=False)
    lab.add_host(name, networks=("public",), trust=())
                                    a new host with one interface per network
                                    (eth0, eth1, ... in that order); `trust`
                                    names hosts whose own key may log in to it.
                                    Adding a host that exists returns it.
    lab.workdir                     a scratch directory on the driver

    host.name                       hostname (and name in every /etc/hosts)
    host.ip                         address on its first network
    host.ips                        {network name: address}
    host.ifaces                     {network name: interface name}
    host.pid                        PID (on the driver) of the host's PID 1
    host.run(cmd, check=True, input=None, timeout=120, user=None)
                                    run a shell command as root (or `user`)
                                    inside the host; CompletedProcess with text
                                    stdout/stderr (undecodable bytes replaced)
    host.path(p)                    driver-side path of file p inside the host
    host.read(p) / host.write(p, text, mode=None, owner=None)
    host.spawn(argv, log)           start a long-running process in the host
                                    (ends with the host); returns the Popen
    host.drop(proto=None, port=None, every=None, probability=None,
              chain="INPUT", src=None, dst=None)
                                    iptables DROP rule in the host's lab chain:
                                    all matching packets, every n-th one
                                    (`every`, exact partial loss) or a random
                                    share (`probability`)
    host.clear_drops()              remove all rules added by drop()
    host.authorize(pubkey_text)     add a key to ~ubuntu/.ssh/authorized_keys
    host.public_key                 text of the host's own ~ubuntu key

Standalone use (benchmarks, other fixtures):

    with Lab() as lab:
        lab.add_network("public", driver=True)
        vm = lab.add_host("vm", ["public"])

A start cleans what earlier runs left behind (namespaces, processes, links)
when their driver process is gone; a run's own leftovers go at its end.
"""
import fcntl
import ipaddress
import json
import os
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

STATE_ROOT = "/run/ulvlab"
NS_PREFIX = "ulvlab-"
BASE = "10.231"
BLOCKS = 32          # blocks of eight /24 networks in 10.231.0.0/16
USER = "ubuntu"
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
HERE = os.path.dirname(os.path.abspath(__file__))

SSHD_CONFIG = """\
Port 22
ListenAddress 0.0.0.0
HostKey /etc/ssh/ssh_host_ed25519_key
HostKey /etc/ssh/ssh_host_ecdsa_key
PubkeyAuthentication yes
PasswordAuthentication yes
KbdInteractiveAuthentication no
PermitRootLogin no
UsePAM no
UseDNS no
PidFile /run/sshd.pid
MaxSessions 200
MaxStartups 200:30:400
AcceptEnv LANG LC_*
Subsystem sftp /usr/lib/openssh/sftp-server
LogLevel ERROR
# Ubuntu's login PATH, which includes the sbin folders (ifconfig, ...)
SetEnv PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
"""


def tool_env():
    """The environment for the machine's own tools (ip, ssh-keygen, ...): the
    sanitizer run preloads its runtime into the test process, and it is meant
    for our modules, not for these (it stops `ip route show table all` on an
    overlap inside iproute2)."""
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def _sh(argv, check=True, **kw):
    return subprocess.run(argv, check=check, capture_output=True, text=True, env=tool_env(), **kw)


def _start_time(pid):
    """Start time of a process (clock ticks after boot), or None when gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[19])
    except (OSError, ValueError, IndexError):
        return None


def _owner_alive(meta):
    return _start_time(meta["owner"]) == meta.get("owner_start", -1)


def unavailable_reason():
    """Why this machine cannot build the lab, or None."""
    if os.geteuid() != 0:
        return "the SSH lab needs root (network and mount namespaces)"
    for tool in ("ip", "mount", "nsenter", "runuser", "iptables", "ssh-keygen", "useradd", "chpasswd", "ss"):
        if not shutil.which(tool):
            return "the SSH lab needs %s" % tool
    if not os.path.exists("/usr/sbin/sshd"):
        return "the SSH lab needs OpenSSH's sshd (openssh-server)"
    if not hasattr(os, "unshare"):
        return "the SSH lab needs os.unshare (Python 3.12)"
    probe = NS_PREFIX + "probe-%d" % os.getpid()
    r = _sh(["ip", "netns", "add", probe], check=False)
    if r.returncode != 0:
        return "network namespaces unavailable: " + r.stderr.strip()
    _sh(["ip", "netns", "del", probe], check=False)
    return None


def _netns_names():
    r = _sh(["ip", "netns", "list"], check=False)
    return [line.split()[0] for line in r.stdout.splitlines() if line.strip()]


def _block_route(block):
    return "%s.%d.0/21" % (BASE, block * 8)


# Route types that `ip route show` writes before a route's destination.
ROUTE_TYPES = ("unicast", "local", "broadcast", "multicast", "throw", "unreachable", "prohibit",
               "blackhole", "nat", "anycast")


def routed_blocks(routes):
    """The address blocks that a route of `routes` (the text of `ip -4 route
    show table all`) reaches into.  Default routes do not count: the lab's
    own, more specific routes win over them.  A block that some other route
    covers (a VPN's, a container network's, a local address's) is the
    machine's and stays untouched."""
    blocks = set()
    for line in routes.splitlines():
        words = line.split()
        if words and words[0] in ROUTE_TYPES:
            words = words[1:]
        if not words or words[0] == "default":
            continue
        try:
            net = ipaddress.ip_network(words[0], strict=False)
        except ValueError:      # a nexthop line of a multipath route
            continue
        if net.version != 4 or net.prefixlen == 0:
            continue
        blocks.update(b for b in range(BLOCKS) if net.overlaps(ipaddress.ip_network(_block_route(b))))
    return blocks


def _clean_run(rid):
    """Remove everything of run `rid` (whose driver is gone)."""
    meta = _read_meta(rid)
    if meta and "block" in meta:
        _sh(["ip", "route", "del", "unreachable", _block_route(meta["block"])], check=False)
    # the run's host inits, found by their command line (a recorded PID may
    # since have been reused by some other process)
    pids = set()
    marker = ("%s%s-" % (NS_PREFIX, rid)).encode()
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    argv = f.read().split(b"\0")
            except OSError:
                continue
            if any(a.endswith(b"vminit.py") for a in argv) and any(a.startswith(marker) for a in argv):
                pids.add(int(entry))
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
    for ns in _netns_names():
        if ns.startswith(NS_PREFIX + rid + "-"):
            _sh(["ip", "netns", "del", ns], check=False)
    r = _sh(["ip", "-o", "link", "show"], check=False)
    for line in r.stdout.splitlines():
        name = line.split(":")[1].strip().split("@")[0]
        if name.startswith("ulv" + rid + "d"):
            _sh(["ip", "link", "del", name], check=False)
    shutil.rmtree(os.path.join(STATE_ROOT, rid), ignore_errors=True)


def _read_meta(rid):
    try:
        with open(os.path.join(STATE_ROOT, rid, "meta.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


class Network:
    def __init__(self, lab, name, index, driver):
        self.lab = lab
        self.name = name
        self.index = index
        self.prefix = "%s.%d" % (BASE, lab.block * 8 + index)
        self.cidr = self.prefix + ".0/24"
        self.bridge = "br%d" % index
        self.driver_ip = self.prefix + ".1" if driver else None
        self.next_host = 10

    def allocate(self):
        ip = "%s.%d" % (self.prefix, self.next_host)
        self.next_host += 1
        return ip


class Host:
    def __init__(self, lab, name):
        self.lab = lab
        self.name = name
        self.ns = "%s%s-%s" % (NS_PREFIX, lab.rid, name)
        self.ips = {}
        self.ifaces = {}
        self.pid = None
        self.public_key = None
        self.procs = []

    def __repr__(self):
        return "Host(%s, %s)" % (self.name, self.ip)

    @property
    def ip(self):
        return next(iter(self.ips.values()))

    # -- running things inside the host
    def _enter(self, user=None):
        argv = ["nsenter", "-t", str(self.pid), "-m", "-u", "-i", "-n", "-p", "--wd=/"]
        if user:
            argv += ["--", "runuser", "-u", user, "--"]
        else:
            argv += ["--"]
        return argv

    def _env(self, user=None):
        home = "/home/" + user if user else "/root"
        return {"PATH": PATH, "HOME": home, "LANG": "C.UTF-8", "USER": user or "root"}

    def run(self, cmd, check=True, input=None, timeout=120, user=None):
        r = subprocess.run(self._enter(user) + ["/bin/bash", "-c", cmd], input=input,
                           capture_output=True, text=True, errors="replace",
                           env=self._env(user), timeout=timeout)
        if check and r.returncode != 0:
            raise RuntimeError("%s: %r exited %d: %s%s" % (self.name, cmd, r.returncode,
                                                          r.stdout, r.stderr))
        return r

    def spawn(self, argv, log):
        """Start a long-running process inside the host; it ends with the host."""
        out = open(log, "ab")
        proc = subprocess.Popen(self._enter() + list(argv), stdin=subprocess.DEVNULL,
                                stdout=out, stderr=subprocess.STDOUT, env=self._env())
        out.close()
        self.procs.append(proc)
        return proc

    def path(self, p):
        return "/proc/%d/root%s" % (self.pid, p)

    def read(self, p):
        with open(self.path(p), errors="replace") as f:
            return f.read()

    def write(self, p, text, mode=None, owner=None):
        with open(self.path(p), "w") as f:
            f.write(text)
        if mode is not None:
            os.chmod(self.path(p), mode)
        if owner:
            self.run("chown %s %s" % (owner, p))

    # -- loss
    def drop(self, proto=None, port=None, every=None, probability=None, chain="INPUT",
             src=None, dst=None):
        rule = ["-A", "ULVLAB-" + chain]
        if proto:
            rule += ["-p", proto]
        if port is not None:
            rule += ["--dport", str(port)]
        if src:
            rule += ["-s", src]
        if dst:
            rule += ["-d", dst]
        if every:
            rule += ["-m", "statistic", "--mode", "nth", "--every", str(every), "--packet", "0"]
        elif probability is not None:
            rule += ["-m", "statistic", "--mode", "random", "--probability", str(probability)]
        rule += ["-j", "DROP"]
        self.run("iptables -w " + " ".join(rule))

    def clear_drops(self):
        for chain in ("INPUT", "OUTPUT"):
            self.run("iptables -w -F ULVLAB-" + chain)

    def authorize(self, pubkey):
        self.run("cat >> /home/%s/.ssh/authorized_keys" % USER, input=pubkey.strip() + "\n")

    # -- start-up
    def start(self):
        lab = self.lab
        _sh(["ip", "netns", "add", self.ns])
        scratch = os.path.join(lab.state, "hosts", self.name)
        os.makedirs(scratch)
        proc = subprocess.Popen([lab.python, os.path.join(HERE, "vminit.py"), self.ns, self.name, scratch],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        status = proc.stdout.readline().split()
        if status[:1] == ["pid"]:
            self.pid = int(status[1])
            lab._remember_pid(self.pid)
            status = proc.stdout.readline().split()
        proc.wait(30)
        err = proc.stderr.read()
        proc.stdout.close()
        proc.stderr.close()
        if status[:1] != ["ready"]:
            raise RuntimeError("host %s did not start: %s %s" % (self.name, " ".join(status), err))

    def configure(self):
        lab = self.lab
        chains = "".join(
            "iptables -w -N ULVLAB-{0}; iptables -w -I {0} -j ULVLAB-{0}; ".format(c)
            for c in ("INPUT", "OUTPUT"))
        self.run(
            "set -e; ip link set lo up; "
            "sysctl -qw net.ipv4.ping_group_range='0 2147483647'; " + chains +
            "rm -f /etc/ssh/ssh_host_*_key /etc/ssh/ssh_host_*_key.pub; "
            "ssh-keygen -q -t ed25519 -N '' -f /etc/ssh/ssh_host_ed25519_key; "
            "ssh-keygen -q -t ecdsa -N '' -f /etc/ssh/ssh_host_ecdsa_key; "
            "id -u {u} >/dev/null 2>&1 && userdel {u} >/dev/null 2>&1 || true; "
            "useradd -m -s /bin/bash {u}; "
            "install -d -m 700 -o {u} -g {u} /home/{u}/.ssh; "
            "runuser -u {u} -- ssh-keygen -q -t ed25519 -N '' -C {u}@{h} -f /home/{u}/.ssh/id_ed25519; "
            "install -m 600 -o {u} -g {u} /dev/null /home/{u}/.ssh/authorized_keys; "
            "install -d -m 755 /etc/sudoers.d".format(u=USER, h=self.name))
        self.run("chpasswd", input="%s:%s\n" % (USER, lab.password))
        self.write("/etc/sudoers.d/ulvlab-%s" % USER, "%s ALL=(ALL) NOPASSWD:ALL\n" % USER, mode=0o440)
        self.write("/etc/ssh/sshd_config", SSHD_CONFIG, mode=0o644)
        self.authorize(lab.public_key)
        self.public_key = self.read("/home/%s/.ssh/id_ed25519.pub" % USER)

    def start_sshd(self):
        self.spawn(["/usr/sbin/sshd", "-D", "-e", "-f", "/etc/ssh/sshd_config"],
                   os.path.join(self.lab.workdir, "sshd-%s.log" % self.name))
        deadline = time.monotonic() + 20
        while not self.run("ss -Hltn 'sport = :22'").stdout.strip():
            if time.monotonic() > deadline:
                raise RuntimeError("sshd did not start on " + self.name)
            time.sleep(0.05)


class Lab:
    def __init__(self, python=None):
        self.python = python or sys.executable
        self.rid = None
        self.user = USER
        self.password = "Lab-" + secrets.token_hex(6)
        self.hosts = {}
        self.networks = {}
        self.workdir = tempfile.mkdtemp(prefix="ulvlab-")
        self.key_file = os.path.join(self.workdir, "lab_key")
        self.public_key = None

    # -- lifecycle
    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        os.makedirs(STATE_ROOT, exist_ok=True)
        with open(os.path.join(STATE_ROOT, ".lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            used = self._clean_stale()
            # Every table: a block that any route of the machine reaches into
            # (its own addresses among them, in the local table) is not ours.
            routed = routed_blocks(_sh(["ip", "-4", "route", "show", "table", "all"]).stdout)
            free = [b for b in range(BLOCKS) if b not in used and b not in routed]
            if not free:
                raise RuntimeError("no free address block for the lab in %s.0.0/16: every block is "
                                   "taken by another run or by a route of this machine" % BASE)
            self.block = free[0]
            # The run's addresses never leave the machine: a lab network the
            # driver has no link to would otherwise be reached through the
            # machine's default route.  A driver network's own /24 route is
            # more specific and wins.  "add" fails where a route appeared in
            # the meantime, where "replace" would take it over.
            _sh(["ip", "route", "add", "unreachable", _block_route(self.block)])
            while True:
                self.rid = secrets.token_hex(2)
                self.state = os.path.join(STATE_ROOT, self.rid)
                if not os.path.exists(self.state):
                    break
            os.makedirs(self.state)
            self._pids = []
            self._save_meta()
            self.switch = "%s%s-sw" % (NS_PREFIX, self.rid)
            _sh(["ip", "netns", "add", self.switch])
            _sh(["ip", "-n", self.switch, "link", "set", "lo", "up"])
        _sh(["ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "",
             "-C", "ulvlab", "-f", self.key_file])
        with open(self.key_file + ".pub") as f:
            self.public_key = f.read()

    def _save_meta(self):
        # replaced in one step: another run may be reading it
        path = os.path.join(self.state, "meta.json")
        with open(path + ".new", "w") as f:
            json.dump({"owner": os.getpid(), "owner_start": _start_time(os.getpid()),
                       "block": self.block, "pids": self._pids}, f)
        os.replace(path + ".new", path)

    def _remember_pid(self, pid):
        self._pids.append(pid)
        self._save_meta()

    def _clean_stale(self):
        """Clean runs whose driver is gone; returns the blocks of live runs."""
        used = set()
        live = set()
        for rid in os.listdir(STATE_ROOT):
            if rid.startswith("."):
                continue
            meta = _read_meta(rid)
            if meta and _owner_alive(meta):
                used.add(meta["block"])
                live.add(rid)
            else:
                _clean_run(rid)
        # namespaces and links of runs that left no state behind
        for ns in _netns_names():
            if ns.startswith(NS_PREFIX) and not ns.startswith(NS_PREFIX + "probe-"):
                rid = ns[len(NS_PREFIX):].split("-")[0]
                if rid not in live:
                    _clean_run(rid)
        return used

    def stop(self):
        for host in self.hosts.values():
            if host.pid:
                try:
                    os.kill(host.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        for host in self.hosts.values():
            for proc in host.procs:
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
        if self.rid:
            with open(os.path.join(STATE_ROOT, ".lock"), "w") as lock:
                fcntl.flock(lock, fcntl.LOCK_EX)
                _clean_run(self.rid)
        shutil.rmtree(self.workdir, ignore_errors=True)

    # -- building
    def add_network(self, name, driver=False):
        if name in self.networks:
            return self.networks[name]
        index = len(self.networks)
        if index >= 8:
            raise RuntimeError("the lab has room for eight networks")
        net = Network(self, name, index, driver)
        _sh(["ip", "-n", self.switch, "link", "add", net.bridge, "type", "bridge"])
        _sh(["ip", "-n", self.switch, "link", "set", net.bridge, "up"])
        if driver:
            outer = "ulv%sd%d" % (self.rid, index)
            _sh(["ip", "link", "add", outer, "type", "veth", "peer", "name", "drv%d" % index,
                 "netns", self.switch])
            _sh(["ip", "-n", self.switch, "link", "set", "drv%d" % index, "master", net.bridge, "up"])
            _sh(["ip", "addr", "add", net.driver_ip + "/24", "dev", outer])
            _sh(["ip", "link", "set", outer, "up"])
        self.networks[name] = net
        return net

    def network(self, name):
        return self.networks[name]

    def add_host(self, name, networks=("public",), trust=()):
        if name in self.hosts:
            return self.hosts[name]
        if len(name) > 40 or not name.replace("-", "").isalnum():
            raise ValueError("host names are letters, digits and '-'")
        host = Host(self, name)
        self.hosts[name] = host
        host.start()
        for i, netname in enumerate(networks):
            net = self.networks[netname]
            iface = "eth%d" % i
            port = "h%dn%d" % (len(self.hosts), net.index)
            ip = net.allocate()
            _sh(["ip", "link", "add", iface, "netns", host.ns, "type", "veth",
                 "peer", "name", port, "netns", self.switch])
            _sh(["ip", "-n", self.switch, "link", "set", port, "master", net.bridge, "up"])
            _sh(["ip", "-n", host.ns, "addr", "add", ip + "/24", "dev", iface])
            _sh(["ip", "-n", host.ns, "link", "set", iface, "up"])
            host.ips[netname] = ip
            host.ifaces[netname] = iface
        host.configure()
        for other in trust:
            host.authorize(self.hosts[other].public_key)
        self._write_hosts_files()
        host.start_sshd()
        return host

    def _write_hosts_files(self):
        lines = ["127.0.0.1\tlocalhost", "::1\tlocalhost ip6-localhost ip6-loopback"]
        lines += ["%s\t%s" % (h.ip, h.name) for h in self.hosts.values() if h.ips]
        for h in self.hosts.values():
            own = [] if h.ips else ["127.0.1.1\t" + h.name]
            h.write("/etc/hosts", "\n".join(lines + own) + "\n", mode=0o644)

    def __getitem__(self, name):
        return self.hosts[name]


def default_lab(lab):
    """The standard topology of the session fixture."""
    lab.add_network("public", driver=True)
    lab.add_network("private")
    lab.add_host("jump", ["public", "private"])
    lab.add_host("peer", ["public"])
    lab.add_host("private", ["private"], trust=["jump"])
    return lab


@pytest.fixture(scope="session")
def lab():
    reason = unavailable_reason()
    if reason:
        print("SKIP lab: " + reason)
        pytest.skip(reason)
    the_lab = Lab()
    try:
        the_lab.start()
        default_lab(the_lab)
    except BaseException:
        the_lab.stop()
        raise
    yield the_lab
    the_lab.stop()
