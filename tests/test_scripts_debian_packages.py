"""scripts/debian-packages: the test lab's packages come without a service
starting on the machine.

apt-get, dpkg-query, systemctl and update-rc.d are stand-ins on PATH that
record what they are asked (nothing is installed), and the script runs in a
mount namespace of its own where /usr/sbin is an overlay: the policy file it
puts there never reaches the machine.
"""
import os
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
               'if [ "$1" = install ]; then /usr/sbin/policy-rc.d ssh start; echo "policy $?" >> "$RECORD"; fi\n',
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

    def run(packages, before=""):
        """Run the script in a private mount namespace; `before` runs there
        first.  Returns (the record, what the namespace's /usr/sbin holds
        afterwards as policy)."""
        record = tmp_path / "record"
        record.write_text("")
        inner = ("set -e; mount --make-rprivate /; "
                 "mount -t overlay ulvtest -o lowerdir=/usr/sbin,upperdir={t}/upper,workdir={t}/work /usr/sbin; "
                 "{before}\n{script} {packages}; "
                 "if [ -e {policy} ]; then echo \"left $(cat {policy} | tail -n 1)\" >> {record}; fi"
                 ).format(t=tmp_path, before=before, script=SCRIPT, packages=" ".join(packages),
                          policy=POLICY, record=record)
        env = {**tool_env(), "PATH": "%s:%s" % (fake, os.environ["PATH"]), "RECORD": str(record)}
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
