"""The lab's controller VM and gateways behave as the relay expects."""
from lab.gateways import HA, PRIMARY, TRANSIT

TOOL = "sudo /etc/quollix/quollix_cli gateway_ssh_access "


def controller_ssh(gateways, name):
    return gateways.controller.run(
        "sudo ssh -o BatchMode=yes -i /var/quollix/%s.pem ubuntu@%s hostname" % (name, gateways.ip(name)),
        user="ubuntu", check=False, timeout=30)


def test_gateways_are_reached_only_through_the_controller_tool(gateways):
    # the driver has no link to the gateways' network (nothing is sent there
    # from the driver: its default route leads out of the lab)
    net = gateways.lab.network("gateways")
    assert net.driver_ip is None
    assert all(gateways.ip(name).startswith(net.prefix + ".") for name in (PRIMARY, HA, TRANSIT))
    refused = controller_ssh(gateways, PRIMARY)
    assert refused.returncode != 0 and "refused" in refused.stderr

    gateways.controller.run(TOOL + "--enable " + PRIMARY, user="ubuntu")
    gateways.controller.run(TOOL + "--enable " + PRIMARY, user="ubuntu")  # twice: one rule
    assert controller_ssh(gateways, PRIMARY).stdout == PRIMARY + "\n"
    assert controller_ssh(gateways, HA).returncode != 0
    gateways.controller.run(TOOL + "--disable " + PRIMARY, user="ubuntu")
    assert controller_ssh(gateways, PRIMARY).returncode != 0
    assert not gateways.access_open(PRIMARY)
    assert gateways.access_calls() == [("--enable", PRIMARY)] * 2 + [("--disable", PRIMARY)]


def test_unknown_gateway_is_refused_and_recorded(gateways):
    r = gateways.controller.run(TOOL + "--enable nosuch", user="ubuntu", check=False)
    assert r.returncode == 1
    assert gateways.access_calls() == [("--enable", "nosuch")]


def test_gateways_run_root_tools_through_sudo(gateways):
    gw = gateways[TRANSIT]
    gateways.controller.run(TOOL + "--enable " + TRANSIT, user="ubuntu")
    r = gateways.controller.run(
        "sudo ssh -o BatchMode=yes -i /var/quollix/%s.pem ubuntu@%s 'sudo iptables -L INPUT -n >/dev/null && "
        "sudo tcpdump --version >/dev/null 2>&1 && echo ok &> out && cat out'" % (TRANSIT, gw.ip),
        user="ubuntu", check=False)
    assert r.stdout == "ok\n", r.stderr
