"""Init process of one lab host (run as root by tests/lab/hosts.py).

    python3 vminit.py <netns name> <hostname> <scratch dir>

Joins the named network namespace, makes new mount, UTS, IPC and PID
namespaces, and forks the host's PID 1.  That process lays private /etc and
/var over the machine's (overlayfs, upper layers on a tmpfs), mounts fresh
tmpfs on /home, /run and /tmp and a /proc of its own, sets the hostname and
then only reaps orphans until it is killed; killing it ends every process of
the host and drops its mounts.

Protocol on stdout: the parent writes "pid <host pid of PID 1>", PID 1 writes
"ready" (or "error <text>") and then detaches from the pipe.
"""
import os
import socket
import subprocess
import sys
import time


def mount(*args):
    subprocess.run(["mount", *args], check=True, stdout=subprocess.DEVNULL)


def setup(hostname, scratch):
    mount("-t", "proc", "proc", "/proc")
    mount("-t", "tmpfs", "-o", "mode=700", "ulvlab-layers", scratch)
    for d in ("etc", "var"):
        for part in ("upper", "work"):
            os.makedirs(os.path.join(scratch, part, d))
        mount("-t", "overlay", "ulvlab-" + d, "-o",
              "lowerdir=/{0},upperdir={1}/upper/{0},workdir={1}/work/{0}".format(d, scratch), "/" + d)
    mount("-t", "tmpfs", "-o", "mode=755", "ulvlab-home", "/home")
    mount("-t", "tmpfs", "-o", "mode=1777", "ulvlab-tmp", "/tmp")
    mount("-t", "tmpfs", "-o", "mode=755", "ulvlab-run", "/run")
    os.makedirs("/run/sshd", mode=0o755)
    os.makedirs("/run/lock", mode=0o1777)
    socket.sethostname(hostname)


def reap_forever():
    while True:
        try:
            os.wait()
        except ChildProcessError:
            time.sleep(0.5)


def main():
    netns, hostname, scratch = sys.argv[1:4]
    fd = os.open("/run/netns/" + netns, os.O_RDONLY)
    os.setns(fd, os.CLONE_NEWNET)
    os.close(fd)
    os.unshare(os.CLONE_NEWNS | os.CLONE_NEWUTS | os.CLONE_NEWIPC)
    mount("--make-rprivate", "/")
    # The first process forked after this is PID 1 of the host.
    os.unshare(os.CLONE_NEWPID)
    pid = os.fork()
    if pid:
        print("pid", pid, flush=True)
        os._exit(0)
    try:
        setup(hostname, scratch)
    except Exception as exc:  # reported to the lab, which fails the start-up
        print("error", repr(exc).replace("\n", " "), flush=True)
        os._exit(1)
    print("ready", flush=True)
    null = os.open("/dev/null", os.O_RDWR)
    for n in (0, 1, 2):
        os.dup2(null, n)
    os.close(null)
    os.setsid()
    reap_forever()


if __name__ == "__main__":
    main()
