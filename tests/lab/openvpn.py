"""A real OpenVPN server in the SSH lab, and a client VM that can reach it.

``openvpn_lab(lab)`` adds two hosts to the lab: "vpnserver", which runs the
OpenVPN server (UDP, TLS with certificates the tests make, tls-crypt key from
``openvpn --genkey``, username/password checked by a script when a client
sends them), and "vpnclient", which holds the client's files under
/etc/openvpn/lab/.  Every lab host has its own PID namespace and its own /var,
so ``sudo killall openvpn`` and ``pgrep openvpn`` on the client see only the
client's processes, and /var/log/openvpn.log is the client's own.

    vpn = openvpn_lab(lab)
    vpn.server, vpn.client                  Host objects
    vpn.config                              client configuration path on the client
    vpn.auth_file(name, user, password)     write a credentials file on the client
    vpn.user, vpn.password                  the login the server accepts
    vpn.server_tunnel_ip                    the server's address inside the tunnel
"""
import datetime
import os
import secrets
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

TUNNEL_NET = "10.232.0.0"          # exists only inside the two lab hosts
SERVER_TUNNEL_IP = "10.232.0.1"
PORT = 1194
DIR = "/etc/openvpn/lab"

SERVER_CONFIG = """\
dev tun
proto udp
port {port}
ca {dir}/ca.crt
cert {dir}/server.crt
key {dir}/server.key
dh none
tls-crypt {dir}/ta.key
topology subnet
server {net} 255.255.255.0
keepalive 2 10
script-security 2
auth-user-pass-verify {dir}/check-login via-file
auth-user-pass-optional
verb 3
"""

# A client that sends no login is let in by its certificate alone; one that
# sends a login must send exactly the lab's (file: user line, password line).
CHECK_LOGIN = """\
#!/bin/sh
user="$(sed -n 1p "$1")"
[ -z "$user" ] && exit 0
[ "$user" = "{user}" ] && [ "$(sed -n 2p "$1")" = "{password}" ]
"""

CLIENT_CONFIG = """\
client
dev tun0
proto udp
remote {server} {port}
nobind
ca {dir}/ca.crt
cert {dir}/client.crt
key {dir}/client.key
tls-crypt {dir}/ta.key
remote-cert-tls server
connect-retry 1
verb 3
"""


def _pem_key(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption()).decode()


def _pem_cert(cert):
    return cert.public_bytes(serialization.Encoding.PEM).decode()


def _name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def make_pki():
    """CA, server and client certificates: {file name: PEM text}."""
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca = (x509.CertificateBuilder().subject_name(_name("ulvlab-vpn-ca")).issuer_name(_name("ulvlab-vpn-ca"))
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(hours=1)).not_valid_after(now + datetime.timedelta(days=2))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True)
          .sign(ca_key, hashes.SHA256()))
    files = {"ca.crt": _pem_cert(ca)}
    for role, usage in (("server", ExtendedKeyUsageOID.SERVER_AUTH), ("client", ExtendedKeyUsageOID.CLIENT_AUTH)):
        key = ec.generate_private_key(ec.SECP256R1())
        cert = (x509.CertificateBuilder().subject_name(_name("ulvlab-vpn-" + role)).issuer_name(ca.subject)
                .public_key(key.public_key()).serial_number(x509.random_serial_number())
                .not_valid_before(now - datetime.timedelta(hours=1)).not_valid_after(now + datetime.timedelta(days=2))
                .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
                .add_extension(x509.KeyUsage(True, False, True, False, True, False, False, False, False),
                               critical=True)
                .add_extension(x509.ExtendedKeyUsage([usage]), critical=False)
                .sign(ca_key, hashes.SHA256()))
        files[role + ".crt"] = _pem_cert(cert)
        files[role + ".key"] = _pem_key(key)
    return files


class OpenVPNLab:
    def __init__(self, lab):
        self.lab = lab
        self.user = "vpnuser"
        self.password = "Vpn-" + secrets.token_hex(6)
        self.server_tunnel_ip = SERVER_TUNNEL_IP
        self.server = lab.add_host("vpnserver", ["public"])
        self.client = lab.add_host("vpnclient", ["public"])
        self.config = DIR + "/client.conf"
        self._install()
        self._start_server()

    def _install(self):
        pki = make_pki()
        for host in (self.server, self.client):
            host.run("install -d -m 700 %s" % DIR)
        self.server.run("openvpn --genkey secret %s/ta.key" % DIR)
        tls_key = self.server.read(DIR + "/ta.key")
        server_files = {"ca.crt": pki["ca.crt"], "server.crt": pki["server.crt"], "server.key": pki["server.key"]}
        client_files = {"ca.crt": pki["ca.crt"], "client.crt": pki["client.crt"], "client.key": pki["client.key"],
                        "ta.key": tls_key}
        for name, text in server_files.items():
            self.server.write(DIR + "/" + name, text, mode=0o600)
        for name, text in client_files.items():
            self.client.write(DIR + "/" + name, text, mode=0o600)
        self.server.write(DIR + "/check-login", CHECK_LOGIN.format(user=self.user, password=self.password),
                          mode=0o700)
        self.server.write(DIR + "/server.conf", SERVER_CONFIG.format(port=PORT, dir=DIR, net=TUNNEL_NET),
                          mode=0o600)
        self.client.write(self.config, CLIENT_CONFIG.format(server=self.server.ip, port=PORT, dir=DIR), mode=0o600)

    def _start_server(self):
        self.server_log = os.path.join(self.lab.workdir, "openvpn-server.log")
        self.server_proc = self.server.spawn(["openvpn", "--config", DIR + "/server.conf"], self.server_log)
        deadline = time.monotonic() + 20
        while "Initialization Sequence Completed" not in self._server_log_text():
            if self.server_proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("OpenVPN server did not start:\n" + self._server_log_text())
            time.sleep(0.1)

    def _server_log_text(self):
        try:
            with open(self.server_log, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def server_running(self):
        return self.server_proc.poll() is None

    def auth_file(self, name, user, password):
        path = "%s/%s" % (DIR, name)
        self.client.write(path, "%s\n%s\n" % (user, password), mode=0o600)
        return path

    def stop_clients(self):
        """Stop whatever OpenVPN client a test left on the client VM."""
        self.client.run("pkill -KILL -x openvpn; ip link del tun0", check=False)


def openvpn_lab(lab):
    if not hasattr(lab, "_openvpn"):
        lab._openvpn = OpenVPNLab(lab)
    return lab._openvpn
