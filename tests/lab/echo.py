"""A stand-in for the public address-echo service on loopback.

It is the controller stand-in's HTTPS server (see controller.py) serving the
path "/" with a certificate authority of its own, so a test that trusts the
controller's authority does not trust this one by accident.  Its default
answer is what the real service says to a GET with "format=json": a JSON
object whose member "ip" is the caller's public address (a documentation
address here).  Tests queue other answers with ``reply``.
"""
import pytest

from .controller import Controller, Reply, make_pki

PUBLIC_ADDRESS = "203.0.113.7"


def echo_pki_in(folder):
    """The stand-in's CA, certificate and key, made in `folder`."""
    return make_pki(folder, label="echo")


def start_address_echo(pki):
    """A running address-echo stand-in with the certificate of `pki`
    (ca_file, cert_file, key_file); its ``ca_file`` is what callers trust."""
    ca_file, cert_file, key_file = pki
    echo = Controller(cert_file, key_file, ca_file, paths=("/",))
    echo.responder = lambda request: Reply(json={"ip": PUBLIC_ADDRESS})
    return echo


@pytest.fixture(scope="session")
def echo_pki(tmp_path_factory):
    return echo_pki_in(str(tmp_path_factory.mktemp("echo-pki")))


@pytest.fixture
def address_echo(echo_pki):
    lab = start_address_echo(echo_pki)
    yield lab
    lab.stop()
