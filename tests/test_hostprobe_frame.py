"""What importing hostprobe binds: names, classes, methods, parameters."""
import inspect
import re
import subprocess
import sys

import paramiko.ssh_exception
import pytest

from ulvena_testlibs.test_utils import hostprobe

MODULE = "ulvena_testlibs.test_utils.hostprobe"

# The module's own names in order; the classes of the controller relay and
# of the end-to-end tests join in their places once they exist.
NAMES = ["logging", "re", "time", "socket", "paramiko", "itertools", "boto3", "traceback",
         "SSHException", "AuthenticationException",
         "SSHCmd", "ControllerSSH", "TestEC2", "PrivateTestEC2", "E2ETest", "EC2"]
LATER = {"ControllerSSH", "E2ETest"}

PING = "size=56, count=10, interval=1, DF=None, wait=None, retry=3, loss_rate=0"
METHODS = {
    "SSHCmd": [
        ("__init__", ""),
        ("ssh_connect", "hostname, user, passwd=None, kf=None, privatkey=None"),
        ("send_command", "scmd, timeout=60"),
        ("upload_file", "local_file, remote_file"),
        ("run_openvpn", "config_file, auth_file=None"),
        ("make_openvpn_command", "config_file, auth_file=None"),
        ("verify_by_log", "log_path, message"),
        ("ping_private_ip_of_instance", "private_ip, retry=10"),
        ("terminate_openvpn", ""),
        ("ssh_disconnect", ""),
        ("ping", "ip, " + PING),
        ("sweep_ping", "ip, min=36, max=18024, step=100, count=10, retry=2, DF=0, cont_when_fail=False"),
        ("nping", "target_ip, protocol, port, count=5, retry=3, loss_rate=0"),
        ("nping_customized", "src_vpc, protocol, target_ip, port_number, port, count=5, loss_rate=0, "
                             "high_rate=100, retry=3"),
        ("send_ssh_cmd_to_private_vm", "privatevm_pri_ip, cmd, user='ubuntu'"),
        ("help_test_ping_from_private_vm", "privatevm_pri_ip, target_ip, size=56, count=10, interval=1, "
                                           "DF=None, wait=None, loss_rate=0, user='ubuntu'"),
        ("help_test_nping_from_private_vm", "privatevm_pri_ip, target_ip, protocol, port, count=5, loss_rate=0"),
        ("get_vm_private_ip", "interface"),
        ("ssh_reconnect", "hostname, user, passwd=None, kf=None, privatkey=None"),
    ],
    "TestEC2": [
        ("__init__", "public_ip, private_ip, user='ubuntu', passwd=None, kf=None, descr=None"),
        ("__repr__", ""),
        ("ping", "target_ip, " + PING),
        ("send_command", "scmd"),
        ("refresh_ssh_connect", ""),
        ("close_ssh_connect", ""),
    ],
    "PrivateTestEC2": [
        ("__init__", "helper_ec2, private_ip, user='ubuntu', descr=None"),
        ("__repr__", ""),
        ("ping", "target_ip, " + PING),
        ("send_command", "scmd"),
    ],
    "E2ETest": [
        ("__init__", ""),
        ("test_e2e_ping", "src_vpc, dst_vpc, report_method='descr'"),
        ("full_mesh_e2e_ping", "test_ec2_list, report_method='descr'"),
        ("test_ec2_ping_ip_list", "src_vpc, dst_ip_list, ping_block_expected=False, report_method='descr'"),
        ("verify_internet_traffic_source_ip", "private_ec2, target_ec2, expect_source_ip"),
        ("verify_internet_firewall_traffic_source_ip", "private_ec2, target_ec2, expect_source_ip, src_ip_count=None"),
        ("verify_internet_traffic_source_ip_with_count",
         "private_ec2, target_ec2, expect_source_ip, src_ip_count=None"),
        ("verify_traffic_destination_ip", "private_ec2, target_ec2, target_ip, expect_destination_ip"),
        ("verify_traffic_source_ip", "private_ec2, target_ec2, target_ip, expect_source_ip, interface='eth0'"),
        ("verify_traffic_source_ip_from_ulv_gw", "private_ec2, contr_ec2, gw_name, gw_public_ip, test_ip, "
                                                 "expect_source_ip, eth_number='eth0', cloud_type='aws'"),
    ],
    "EC2": [
        ("__init__", "profile_name=None, region='', instance_id=''"),
        ("stop_ec2_ins", ""),
        ("start_ec2_ins", ""),
        ("wait_until_stopped_ec2_ins", ""),
        ("wait_until_running_ec2_ins", ""),
    ],
}
CLASS_PLUMBING = {"__module__", "__qualname__", "__dict__", "__weakref__", "__doc__",
                  "__firstlineno__", "__static_attributes__"}


def parameters(fn):
    """The parameters after self as "a, b=1", from the function's signature."""
    try:
        sig = inspect.signature(fn)
        return ", ".join(str(p) for p in list(sig.parameters.values())[1:])
    except ValueError:
        # an extension function: its docstring starts with the signature
        m = re.match(r"\w+\(self(?:: object)?(?:, )?(.*)\)( -> .*)?$", fn.__doc__.splitlines()[0])
        assert m, fn.__doc__
        params = [re.sub(r": object", "", p).replace(" = ", "=") for p in m.group(1).split(", ") if p]
        return ", ".join(params)


def test_module_names_in_order():
    own = [n for n in vars(hostprobe) if not (n.startswith("__") and n.endswith("__"))]
    assert own == [n for n in NAMES if n not in LATER or hasattr(hostprobe, n)]
    for n in ("logging", "re", "time", "socket", "paramiko", "itertools", "boto3", "traceback"):
        assert getattr(hostprobe, n) is sys.modules[n]
    assert hostprobe.SSHException is paramiko.ssh_exception.SSHException
    assert hostprobe.AuthenticationException is paramiko.ssh_exception.AuthenticationException
    assert not hasattr(hostprobe, "logger")


@pytest.mark.parametrize("name", list(METHODS))
def test_classes_are_plain_with_their_methods_in_order(name):
    cls = getattr(hostprobe, name)
    assert cls.__bases__ == (object,)
    assert (cls.__module__, cls.__qualname__, cls.__name__, cls.__doc__) == (MODULE, name, name, None)
    assert type(cls) is type and "__slots__" not in vars(cls)
    methods = [m for m in vars(cls) if m not in CLASS_PLUMBING]
    assert methods == [m for m, _ in METHODS[name]]
    for method, params in METHODS[name]:
        assert parameters(getattr(cls, method)) == params, method


def test_argument_binding_errors_raise_type_error():
    session = hostprobe.SSHCmd()
    with pytest.raises(TypeError):
        session.verify_by_log("/var/log/openvpn.log")
    with pytest.raises(TypeError):
        session.send_command(cmd="true")
    with pytest.raises(TypeError):
        session.get_vm_private_ip()
    with pytest.raises(TypeError):
        hostprobe.SSHCmd("extra")


def test_instances_and_subclasses_behave_as_ordinary_ones():
    class Quiet(hostprobe.SSHCmd):
        def send_command(self, scmd, timeout=60):
            return ["from subclass\n"]

    session = Quiet()
    assert vars(session) == {"logger": session.logger, "ssh_client": None}
    assert session.get_vm_private_ip("eth0") == ["from subclass\n"]
    session.ssh_client = "replaced"
    assert session.ssh_client == "replaced"


def test_import_writes_nothing():
    out = subprocess.run([sys.executable, "-c", "import " + MODULE], capture_output=True, text=True)
    assert (out.returncode, out.stdout, out.stderr) == (0, "", "")
