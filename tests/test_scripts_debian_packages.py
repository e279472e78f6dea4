"""scripts/debian-packages: the test lab's packages come without a service
starting on the machine.

apt-get, dpkg-query, systemctl and update-rc.d are stand-ins on PATH that
record what they are asked (nothing is installed), and the script runs in a
mount namespace of its own where /usr/sbin and /run are overlays: the policy
file and the lock it puts there never reach the machine.
"""
import os
import shlex
import shutil
import subprocess
from pathlib import Path

import pytest

from lab.hosts import tool_env

SCRIPT = Path(__file__).resolve().parent.parent / "scripts" / "debian-packages"
POLICY = "/usr/sbin/policy-rc.d"

# apt-get install asks the policy, as a package's maintainer script does
# before it starts a service, and again at its end (another run must not have
# taken the stand-in away meanwhile).  LOCK_STAT: it records the folder and
# the file of the lock the script holds.  UMASK_STAT: it records the umask it
# runs under.  TERM_AT=chmod or mv: the script gets SIGTERM once it makes its
# stand-in runnable, or once it has moved the machine's policy aside.
FAKES = {
    "dpkg-query": 'case "$*" in *openssh-server*|*nmap*) exit 1;; *) echo "install ok installed";; esac\n',
    "apt-get": 'echo "apt-get $*" >> "$RECORD"\n'
               'if [ -n "$LOCK_STAT" ]; then l=$(readlink /proc/$PPID/fd/9);\n'
               '  stat -c "lock %a %U %F" "${l%/*}" "$l" >> "$RECORD"; fi\n'
               'if [ -n "$UMASK_STAT" ]; then echo "umask $(umask)" >> "$RECORD"; fi\n'
               'if [ "$1" = install ]; then /usr/sbin/policy-rc.d ssh start; echo "policy $?" >> "$RECORD";\n'
               '  sleep "${APT_SECONDS:-0}"; /usr/sbin/policy-rc.d ssh start; echo "policy at the end $?" >> "$RECORD";\n'
               '  if [ -n "$APT_TERM" ]; then kill -TERM $PPID; fi; fi\n',
    "systemctl": 'echo "systemctl $*" >> "$RECORD"\n',
    "update-rc.d": 'echo "update-rc.d $*" >> "$RECORD"\n',
    "chmod": '/bin/chmod "$@"; s=$?\n'
             'case "$TERM_AT $2" in "chmod /usr/sbin/policy-rc.d.new."*) kill -TERM $PPID;; esac; exit $s\n',
    "mv": '/bin/mv "$@"; s=$?\n'
          'case "$TERM_AT $2" in "mv /usr/sbin/policy-rc.d") kill -TERM $PPID;; esac; exit $s\n',
}


@pytest.fixture
def sandbox(tmp_path):
    if os.geteuid() != 0 or not shutil.which("unshare"):
        reason = "needs root and unshare for a private /usr/sbin"
        print("SKIP: " + reason)
        pytest.skip(reason)
    fake = tmp_path / "bin"
    fake.mkdir()
    for name, body in FAKES.items():
        (fake / name).write_text("#!/bin/sh\n" + body)
        (fake / name).chmod(0o755)
    for d in ("upper", "work", "run-upper", "run-work"):
        (tmp_path / d).mkdir()

    def run(packages, before="", call="{script} {packages}", **env_extra):
        """Run the script in a private mount namespace; `before` runs there
        first, `call` says how the script is started.  Returns the record,
        then a "left" line with the last line of the policy in place
        afterwards, and a "saved" line for each other policy file left in
        /usr/sbin."""
        record = tmp_path / "record"
        record.write_text("")
        inner = ("set -e; mount --make-rprivate /; "
                 "mount -t overlay ulvtest -o lowerdir=/usr/sbin,upperdir={t}/upper,workdir={t}/work /usr/sbin; "
                 "mount -t overlay ulvtest -o lowerdir=/run,upperdir={t}/run-upper,workdir={t}/run-work /run; "
                 "{before}\n" + call + "\n"
                 "if [ -e {policy} ]; then echo \"left $(cat {policy} | tail -n 1)\" >> {record}; fi; "
                 "for f in {policy}?*; do [ -e \"$f\" ] && echo \"saved $(tail -n 1 \"$f\")\" >> {record}; done; true"
                 ).format(t=tmp_path, before=before, script=SCRIPT, packages=" ".join(packages),
                          policy=POLICY, record=record)
        env = {**tool_env(), "PATH": "%s:%s" % (fake, os.environ["PATH"]), "RECORD": str(record), **env_extra}
        subprocess.run(["unshare", "--mount", "bash", "-c", inner], env=env, check=True,
                       capture_output=True, text=True)
        return record.read_text().splitlines()

    return run


def boot_step():
    if os.path.isdir("/run/systemd/system"):
        return "systemctl disable ssh.service ssh.socket"
    return "update-rc.d ssh disable"


def test_no_service_starts_during_the_install(sandbox):
    # a machine without a policy of its own keeps none afterwards
    lines = sandbox(["openssh-server", "sudo", "nmap"], before="rm -f " + POLICY)
    assert lines == ["apt-get update -qq",
                     "apt-get install -y -qq --no-install-recommends openssh-server nmap",
                     "policy 101", "policy at the end 101",
                     boot_step()]


def test_a_policy_of_the_machine_is_put_back(sandbox):
    lines = sandbox(["nmap"], before="printf '#!/bin/sh\\nexit 0\\n' > %s; chmod 755 %s" % (POLICY, POLICY))
    assert lines == ["apt-get update -qq", "apt-get install -y -qq --no-install-recommends nmap",
                     "policy 101", "policy at the end 101", "left exit 0"]


def test_nothing_missing_installs_nothing(sandbox):
    assert sandbox(["sudo", "iproute2"], before="rm -f " + POLICY) == []


# What a run killed with SIGKILL leaves: its stand-in in place (in this
# version's form or an earlier one's), or not yet in place under its
# temporary name, and, where the machine had a policy, that policy set aside
# (an earlier version set it aside under a name of mktemp's).  Killed just
# after mktemp, it leaves an empty file under the temporary name or the
# earlier set-aside one (marker None), the machine's policy still in place in
# the latter case.
STAND_IN = "printf '#!/bin/sh\\n%s\\nexit 101\\n' {marker} > {p}; chmod 755 {p}; "
MKTEMP_LEFT = ": > {p}; chmod 600 {p}; "
MARKER, EARLIER_MARKER = ["# stand-in of scripts/debian-packages: no service starts while it installs packages",
                          "# no service starts while scripts/test installs packages"]
MACHINE_POLICY = "printf '#!/bin/sh\\nexit 0\\n' > {p}; chmod 755 {p}; "
SAVED = POLICY + ".debian-packages-saved"
EARLIER_SAVED = POLICY + ".saved.q7Fz2K"
STAND_IN_NEW = POLICY + ".new.Xb3kT9"
LOCK = "/run/ulvena-testlibs-debian-packages.lock"


def policies(lines):
    """The record's lines on the policy files left afterwards."""
    return [l for l in lines if l.startswith(("left", "saved"))]


@pytest.mark.parametrize("stand_in, marker, machine_policy", [
    (POLICY, MARKER, None),
    (POLICY, MARKER, SAVED),
    (POLICY, EARLIER_MARKER, None),
    (POLICY, EARLIER_MARKER, SAVED),
    (POLICY, EARLIER_MARKER, EARLIER_SAVED),
    (STAND_IN_NEW, MARKER, None),
    (STAND_IN_NEW, MARKER, SAVED),
    (STAND_IN_NEW, None, SAVED),
    (EARLIER_SAVED, None, POLICY),
], ids=["stand-in", "stand-in-machine-policy", "earlier-stand-in", "earlier-stand-in-machine-policy",
        "earlier-stand-in-machine-policy-earlier-name", "temporary-stand-in", "temporary-stand-in-machine-policy",
        "empty-temporary-name-machine-policy", "empty-earlier-set-aside-name-machine-policy"])
@pytest.mark.parametrize("packages", [["nmap"], ["sudo"]], ids=["install", "nothing-missing"])
def test_a_stand_in_left_behind_is_removed_not_kept(sandbox, stand_in, marker, machine_policy, packages):
    before = "rm -f {p}; "
    if machine_policy:
        before += MACHINE_POLICY.format(p=machine_policy)
    before += STAND_IN.format(marker=shlex.quote(marker), p=stand_in) if marker else MKTEMP_LEFT.format(p=stand_in)
    lines = sandbox(packages, before=before.format(p=POLICY))
    # the install, if any, still ran under a policy that says no
    if packages == ["nmap"]:
        assert "policy 101" in lines
    assert policies(lines) == (["left exit 0"] if machine_policy else [])


@pytest.mark.parametrize("machine_policy", [False, True], ids=["no-policy", "machine-policy"])
def test_two_runs_at_once_leave_the_machine_policy_as_it_was(sandbox, machine_policy):
    before = "rm -f {p}; " + (MACHINE_POLICY if machine_policy else "")
    # the first run's install lasts long enough for the second to start
    lines = sandbox(["nmap"], before=before.format(p=POLICY),
                    call="{script} {packages} & sleep 0.3; {script} {packages}; wait $!", APT_SECONDS="1")
    # neither takes the other's stand-in away before its install has ended
    assert lines.count("policy 101") == 2 and lines.count("policy at the end 101") == 2
    assert policies(lines) == (["left exit 0"] if machine_policy else [])


def test_the_lock_is_roots_alone(sandbox):
    """In a folder others may write to, anyone could hold the lock and hang
    the run, or put a link at its name; a lock file others may open, they
    could hold."""
    locks = [l.split(" ", 3)[1:] for l in sandbox(["nmap"], before="rm -f " + POLICY, LOCK_STAT="1")
             if l.startswith("lock ")]
    assert locks and all(owner == "root" for _, owner, _ in locks)
    folders = [int(mode, 8) for mode, _, kind in locks if kind == "directory"]
    files = [int(mode, 8) for mode, _, kind in locks if kind.startswith("regular")]
    assert folders and files and len(folders) + len(files) == len(locks)
    assert all(mode & 0o022 == 0 for mode in folders) and all(mode & 0o077 == 0 for mode in files)


@pytest.mark.parametrize("umask", ["0022", "0002"])
def test_the_install_runs_under_the_callers_umask(sandbox, umask):
    # only the lock is made owner-only: what the packages' scripts create
    # under a umask of 077 would be unreadable to every other user
    lines = sandbox(["nmap"], before="rm -f " + POLICY, call="umask %s; {script} {packages}" % umask,
                    UMASK_STAT="1")
    assert [l for l in lines if l.startswith("umask ")] == ["umask " + umask] * 2


def test_a_link_at_the_lock_is_not_followed(sandbox):
    lines = sandbox(["nmap"], before="rm -f {p} {lock}; ln -s /run/elsewhere {lock}".format(p=POLICY, lock=LOCK),
                    call="{script} {packages} && exit 1; [ $? = 1 ] && [ ! -e /run/elsewhere ]")
    assert lines == []


# SIGTERM during the install, once the stand-in is made runnable, or once the
# machine's policy has been set aside: the traps are in place before anything
# moves.
@pytest.mark.parametrize("at", ["install", "chmod", "mv"])
def test_a_terminated_run_puts_the_machine_policy_back(sandbox, at):
    term = {"APT_TERM": "1"} if at == "install" else {"TERM_AT": at}
    lines = sandbox(["nmap"], before=MACHINE_POLICY.format(p=POLICY),
                    call="{script} {packages} && exit 1; [ $? = 143 ]", **term)
    assert ("policy 101" in lines) == (at == "install")
    assert policies(lines) == ["left exit 0"]


@pytest.mark.parametrize("packages, status", [(["nmap"], 1), (["sudo"], 0)], ids=["install", "nothing-missing"])
def test_a_set_aside_policy_beside_another_in_place_keeps_both(sandbox, packages, status):
    # set aside by a killed run, and a policy put in place by hand since:
    # which one is the machine's is not for the script to guess
    before = MACHINE_POLICY.format(p=SAVED) + "printf '#!/bin/sh\\nexit 104\\n' > {p}; chmod 755 {p}; "
    lines = sandbox(packages, before=before.format(p=POLICY),
                    call="{script} {packages} && s=0 || s=$?; [ $s = %d ]" % status)
    assert "policy 101" not in lines
    assert policies(lines) == ["left exit 104", "saved exit 0"]


@pytest.mark.parametrize("packages", [["nmap"], ["sudo"]], ids=["install", "nothing-missing"])
def test_a_policy_set_aside_under_an_earlier_name_never_replaces_the_saved_one(sandbox, packages):
    # a run of this version killed with its stand-in in place and the
    # machine's policy under the fixed name, and another policy left under a
    # name of mktemp's by a run of an earlier version: the machine's policy
    # goes back, and the other stays where it is, said so
    before = ("rm -f {p}; " + STAND_IN.format(marker=shlex.quote(MARKER), p=POLICY) + MACHINE_POLICY.format(p=SAVED)
              + "printf '#!/bin/sh\\nexit 104\\n' > %s; chmod 755 %s; " % (EARLIER_SAVED, EARLIER_SAVED))
    lines = sandbox(packages, before=before.format(p=POLICY), call='{script} {packages} 2>> "$RECORD"')
    assert policies(lines) == ["left exit 0", "saved exit 104"]
    assert "debian-packages: a policy set aside by an earlier run stays in " + EARLIER_SAVED in lines
