"""Cost of SSHCmd.send_command against paramiko's own exec_command.

Builds a one-VM lab (tests/lab/hosts.py: needs root, network namespaces and
sshd), opens two equal connections to the VM (same user, same key file), and
runs the same short command 200 times through each, alternating between the
two.  Prints the median time of each and their ratio (target: at most 1.10).

    .venv/bin/python bench/ssh_commands.py [runs]
"""
import os
import statistics
import sys
import time

import paramiko

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from lab.hosts import Lab, unavailable_reason  # noqa: E402
from ulvena_testlibs.test_utils.hostprobe import SSHCmd  # noqa: E402

COMMAND = "echo hello; uname -n"


def paramiko_command(client, command):
    """What a script does with paramiko alone: run, wait, read."""
    stdin, stdout, stderr = client.exec_command(command + "\n", timeout=60)
    if stdout.channel.recv_exit_status() > 0:
        stderr.read()
    return stdout.readlines()


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    reason = unavailable_reason()
    if reason:
        sys.exit("cannot build the lab: " + reason)
    with Lab() as lab:
        lab.add_network("public", driver=True)
        vm = lab.add_host("vm", ["public"])

        session = SSHCmd()
        session.ssh_connect(vm.ip, lab.user, kf=lab.key_file)
        client = paramiko.SSHClient()
        client.set_missing_host_key_policy(paramiko.AutoAddPolicy())
        client.connect(vm.ip, username=lab.user, key_filename=lab.key_file)

        expected = ["hello\n", "vm\n"]
        assert session.send_command(COMMAND) == expected
        assert paramiko_command(client, COMMAND) == expected

        ours, theirs = [], []
        for _ in range(runs):
            start = time.perf_counter()
            session.send_command(COMMAND)
            ours.append(time.perf_counter() - start)
            start = time.perf_counter()
            paramiko_command(client, COMMAND)
            theirs.append(time.perf_counter() - start)

        session.ssh_disconnect()
        client.close()

    m_ours, m_theirs = statistics.median(ours), statistics.median(theirs)
    print("commands per side:            %d" % runs)
    print("SSHCmd.send_command median:   %.2f ms" % (m_ours * 1000))
    print("paramiko exec_command median: %.2f ms" % (m_theirs * 1000))
    print("ratio:                        %.3f (target <= 1.10)" % (m_ours / m_theirs))


if __name__ == "__main__":
    main()
