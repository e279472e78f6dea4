"""Values that the probes put into remote shell commands stay single words:
a value holding shell syntax runs nothing, on the session's VM or, for a
command relayed through it, on the private VM."""
import pytest

from lab.openvpn import openvpn_lab
from ulvena_testlibs.test_utils import hostprobe

MARK = "/tmp/shell-value-ran"
TAIL = "; touch " + MARK + "; true"   # `true` takes the rest of the line
EVIL = "127.0.0.1 -c 1" + TAIL


@pytest.fixture(scope="module")
def world(lab):
    vpn = openvpn_lab(lab)
    jump = hostprobe.SSHCmd()
    jump.ssh_connect(lab["jump"].ip, lab.user, kf=lab.key_file)
    vpnclient = hostprobe.SSHCmd()
    vpnclient.ssh_connect(vpn.client.ip, lab.user, kf=lab.key_file)
    jump_vm = hostprobe.TestEC2(lab["jump"].ip, lab["jump"].ips["private"], kf=lab.key_file)
    w = {
        "lab": lab, "vpn": vpn, "jump": jump, "vpnclient": vpnclient, "jump_vm": jump_vm,
        "private_vm": hostprobe.PrivateTestEC2(jump_vm, lab["private"].ip),
        "peer": lab["peer"].ip, "private": lab["private"].ip, "jump_private": lab["jump"].ips["private"],
    }
    yield w
    for ssh in (jump, vpnclient, jump_vm.ssh):
        ssh.ssh_disconnect()
    vpn.stop_clients()


CASES = {
    "ping target": lambda w: w["jump"].ping(EVIL, count=1, retry=1),
    "ping size": lambda w: w["jump"].ping(w["peer"], size="56 -c 1" + TAIL, count=1, retry=1),
    "ping count": lambda w: w["jump"].ping(w["peer"], count="1" + TAIL, retry=1),
    "sweep target": lambda w: w["jump"].sweep_ping(EVIL, min=36, max=37, count=1, retry=1),
    "instance ping": lambda w: w["jump"].ping_private_ip_of_instance(EVIL, retry=1),
    "private ping target": lambda w: w["jump"].help_test_ping_from_private_vm(w["private"], EVIL, count=1),
    "private ping count": lambda w: w["jump"].help_test_ping_from_private_vm(
        w["private"], w["jump_private"], count="1" + TAIL),
    "nping target": lambda w: w["jump"].nping(EVIL, "tcp", 22, count=1, retry=1),
    "nping protocol": lambda w: w["jump"].nping(w["peer"], "tcp" + TAIL, 22, count=1, retry=1),
    "nping port": lambda w: w["jump"].nping(w["peer"], "tcp", "22" + TAIL, count=1, retry=1),
    "nping count": lambda w: w["jump"].nping(w["peer"], "tcp", 22, count="1" + TAIL, retry=1),
    "private nping target": lambda w: w["jump"].help_test_nping_from_private_vm(w["private"], EVIL, "tcp", 22,
                                                                               count=1),
    "handle nping target": lambda w: w["jump"].nping_customized(w["jump_vm"], "tcp", EVIL, 40000, 22, count=1,
                                                                retry=1),
    "private handle nping source port": lambda w: w["jump"].nping_customized(
        w["private_vm"], "tcp", w["jump_private"], "40000" + TAIL, 22, count=1, retry=1),
    "log path": lambda w: w["vpnclient"].verify_by_log("/var/log/none.log" + TAIL, "x"),
    "openvpn config": lambda w: w["vpnclient"].run_openvpn("/etc/none.conf" + TAIL),
    "openvpn credentials": lambda w: w["vpnclient"].run_openvpn(w["vpn"].config, "/etc/none" + TAIL),
}


@pytest.mark.parametrize("case", list(CASES))
def test_value_with_shell_syntax_runs_nothing(world, hostprobe_pauses, case):
    hosts = [world["lab"][name] for name in ("jump", "private", "peer")] + [world["vpn"].client]
    for host in hosts:
        host.run("rm -f " + MARK)

    CASES[case](world)

    ran = [host.name for host in hosts if host.run("test -e " + MARK, check=False).returncode == 0]
    assert ran == []
