"""The SSH lab itself: reachability, isolation and injected loss."""
import subprocess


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
