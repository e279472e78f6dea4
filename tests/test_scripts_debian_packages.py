"""scripts/debian-packages: the test lab's packages come without a service
starting on the machine.

apt-get, dpkg-query, systemctl and update-rc.d are stand-ins on PATH that
record what they are asked (nothing is installed), and the script runs in a
mount namespace of its own where /usr/sbin is an overlay: the policy file it
puts there never reaches the machine.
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
# before it starts a service.
FAKES = {
    "dpkg-query": 'case "$*" in *openssh-server*|*nmap*) exit 1;; *) echo "install ok installed";; esac\n',
    "apt-get": 'echo "apt-get $*" >> "$RECORD"\n'
               'if [ "$1" = install ]; then /usr/sbin/policy-rc.d ssh start; echo "policy $?" >> "$RECORD";\n'
               '  sleep "${APT_SECONDS:-0}"; if [ -n "$APT_TERM" ]; then kill -TERM $PPID; fi; fi\n',
    "systemctl": 'echo "systemctl $*" >> "$RECORD"\n',
    "update-rc.d": 'echo "update-rc.d $*" >> "$RECORD"\n',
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
    for d in ("upper", "work"):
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
                     "policy 101",
                     boot_step()]


def test_a_policy_of_the_machine_is_put_back(sandbox):
    lines = sandbox(["nmap"], before="printf '#!/bin/sh\\nexit 0\\n' > %s; chmod 755 %s" % (POLICY, POLICY))
    assert lines == ["apt-get update -qq", "apt-get install -y -qq --no-install-recommends nmap",
                     "policy 101", "left exit 0"]


def test_nothing_missing_installs_nothing(sandbox):
    assert sandbox(["sudo", "iproute2"], before="rm -f " + POLICY) == []


# What a run killed with SIGKILL leaves: its stand-in in place (in this
# version's form or an earlier one's) and, where the machine had a policy,
# that policy set aside.
STAND_IN = "printf '#!/bin/sh\\n%s\\nexit 101\\n' {marker} > {p}; chmod 755 {p}; "
MARKERS = ["# stand-in of scripts/debian-packages: no service starts while it installs packages",
           "# no service starts while scripts/test installs packages"]
MACHINE_POLICY = "printf '#!/bin/sh\\nexit 0\\n' > {p}; chmod 755 {p}; "
SAVED = POLICY + ".debian-packages-saved"


def policies(lines):
    """The record's lines on the policy files left afterwards."""
    return [l for l in lines if l.startswith(("left", "saved"))]


@pytest.mark.parametrize("marker", MARKERS, ids=["stand-in", "earlier-stand-in"])
@pytest.mark.parametrize("machine_policy", [False, True], ids=["no-policy", "machine-policy"])
@pytest.mark.parametrize("packages", [["nmap"], ["sudo"]], ids=["install", "nothing-missing"])
def test_a_stand_in_left_behind_is_removed_not_kept(sandbox, marker, machine_policy, packages):
    before = "rm -f {p}; "
    if machine_policy:
        before += MACHINE_POLICY.format(p=SAVED)
    before += STAND_IN.format(marker=shlex.quote(marker), p=POLICY)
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
    assert lines.count("policy 101") == 2
    assert policies(lines) == (["left exit 0"] if machine_policy else [])


def test_a_terminated_run_puts_the_machine_policy_back(sandbox):
    lines = sandbox(["nmap"], before=MACHINE_POLICY.format(p=POLICY),
                    call="{script} {packages} && exit 1; [ $? = 143 ]", APT_TERM="1")
    assert "policy 101" in lines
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
