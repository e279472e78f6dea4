"""Cost of SSHCmd.send_command against paramiko's own exec_command.

Builds a one-VM lab (tests/lab/hosts.py: needs root, network namespaces and
sshd) and compares three ways of running the same short command:

- ours:     SSHCmd.ssh_connect + send_command
- default:  a paramiko SSHClient as it comes (Nagle's algorithm on)
- nodelay:  the same paramiko client with TCP_NODELAY set on its socket

Whether a connection with Nagle's algorithm on stalls on the peer's delayed
acknowledgement (about 40 ms a command) depends on its timing, so one
connection proves little: each round opens a fresh connection of each kind
and runs the command the same number of times through each, taking turns.
Prints the median per-command time of each kind over all rounds, the medians
of every connection, and the two ratios with their targets.

    .venv/bin/python bench/ssh_commands.py [connections] [commands per connection]
"""
import os
import socket
import statistics
import sys
import time

import paramiko

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from lab.hosts import Lab, unavailable_reason  # noqa: E402
from ulvena_testlibs.test_utils.hostprobe import SSHCmd  # noqa: E402

COMMAND = "echo hello; uname -n"
EXPECTED = ["hello\n", "vm\n"]


def paramiko_command(client, command):
    """What a script does with paramiko alone: run, wait, read."""
    stdin, stdout, stderr = client.exec_command(command + "\n", timeout=60)
    if stdout.channel.recv_exit_status() > 0:
        stderr.read()
    return stdout.readlines()


def paramiko_client(vm, lab, nodelay):
    client = paramiko.SSHClient()
    client.set_missing_host_key_policy(paramiko.AutoAddPolicy())
    client.connect(vm.ip, username=lab.user, key_filename=lab.key_file)
    if nodelay:
        client.get_transport().sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return client


def one_round(vm, lab, commands):
    """One fresh connection of each kind; per-command times of each."""
    session = SSHCmd()
    session.ssh_connect(vm.ip, lab.user, kf=lab.key_file)
    default = paramiko_client(vm, lab, nodelay=False)
    nodelay = paramiko_client(vm, lab, nodelay=True)
    runners = {
        "ours": lambda: session.send_command(COMMAND),
        "default": lambda: paramiko_command(default, COMMAND),
        "nodelay": lambda: paramiko_command(nodelay, COMMAND),
    }
    try:
        for name, run in runners.items():
            got = run()
            assert got == EXPECTED, (name, got)
        times = {name: [] for name in runners}
        for _ in range(commands):
            for name, run in runners.items():
                start = time.perf_counter()
                run()
                times[name].append(time.perf_counter() - start)
        return times
    finally:
        session.ssh_disconnect()
        default.close()
        nodelay.close()


def ms(seconds):
    return "%.2f ms" % (seconds * 1000)


def main():
    connections = int(sys.argv[1]) if len(sys.argv) > 1 else 6
    commands = int(sys.argv[2]) if len(sys.argv) > 2 else 40
    reason = unavailable_reason()
    if reason:
        sys.exit("cannot build the lab: " + reason)
    rounds = []
    with Lab() as lab:
        lab.add_network("public", driver=True)
        vm = lab.add_host("vm", ["public"])
        for _ in range(connections):
            rounds.append(one_round(vm, lab, commands))

    labels = {
        "ours": "SSHCmd.send_command",
        "default": "paramiko, default connection",
        "nodelay": "paramiko, TCP_NODELAY",
    }
    medians = {}
    print("connections per kind: %d, commands per connection: %d" % (connections, commands))
    for name, label in labels.items():
        pooled = [t for r in rounds for t in r[name]]
        medians[name] = statistics.median(pooled)
        per_connection = ", ".join("%.1f" % (statistics.median(r[name]) * 1000) for r in rounds)
        print("%-30s median %-10s (per connection, ms: %s)" % (label + ":", ms(medians[name]), per_connection))
    ratio_default = medians["ours"] / medians["default"]
    ratio_nodelay = medians["ours"] / medians["nodelay"]
    print("send_command / paramiko default:  %.3f (target <= 0.50) %s"
          % (ratio_default, "met" if ratio_default <= 0.50 else "MISSED"))
    print("send_command / paramiko nodelay:  %.3f (target <= 1.10) %s"
          % (ratio_nodelay, "met" if ratio_nodelay <= 1.10 else "MISSED"))


if __name__ == "__main__":
    main()
