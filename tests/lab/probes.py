"""Fixtures shared by the probe tests (pytest plugin ``lab.probes``).

session: one SSHCmd session on the jump VM for the whole test module (the
jump VM reaches "peer" and the private VM); peer, jump: those lab hosts with
their loss rules cleared before and after the test.
"""
import pytest

from ulvena_testlibs.test_utils import hostprobe


@pytest.fixture(scope="module")
def session(lab):
    ssh = hostprobe.SSHCmd()
    ssh.ssh_connect(lab["jump"].ip, lab.user, kf=lab.key_file)
    yield ssh
    ssh.ssh_disconnect()


def _cleared(host):
    host.clear_drops()
    yield host
    host.clear_drops()


@pytest.fixture
def peer(lab):
    yield from _cleared(lab["peer"])


@pytest.fixture
def jump(lab):
    yield from _cleared(lab["jump"])
