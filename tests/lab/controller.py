"""A stand-in for the controller's HTTPS REST API on loopback.

The server listens on 127.0.0.1 with a certificate for that address, issued
by a certificate authority made for the test session; nothing trusts that
authority unless a test points the product at ``ca_file``.  It serves the
paths "/v1/api" and "/v2/api" (anything else is answered 404) and answers
each request with the next reply of the test's script, or, once the script
is used up, from ``responder`` (a callable taking the recorded request).
Every request that reaches a handler is recorded.

``ControllerApi`` is a responder that answers like the controller itself for
the actions the discovery uses ("get_api_token", "login",
"list_vpcs_summary"): register the gateways the controller runs with
``add_gateway`` (``spoke_entry`` builds one entry) and set it as the
stand-in's responder, or use the ``controller_api`` fixture, which does both.
"""
import datetime
import http.server
import ipaddress
import json
import os
import ssl
import threading
import urllib.parse
from dataclasses import dataclass, field

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

from .ports import free_port

API_PATHS = ("/v1/api", "/v2/api")


# ------------------------------------------------------------------ certificates

def _name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def _write_pem(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def make_pki(folder, label="lab"):
    """A CA and a server certificate for 127.0.0.1 signed by it.

    Returns (ca_file, cert_file, key_file), all PEM.
    """
    now = datetime.datetime.now(datetime.timezone.utc)
    start, end = now - datetime.timedelta(days=1), now + datetime.timedelta(days=2)

    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = _name(f"{label} controller test CA")
    ca_ski = x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key())
    ca_cert = (
        x509.CertificateBuilder()
        .subject_name(ca_name).issuer_name(ca_name)
        .public_key(ca_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(start).not_valid_after(end)
        .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
        .add_extension(x509.KeyUsage(
            digital_signature=False, content_commitment=False, key_encipherment=False,
            data_encipherment=False, key_agreement=False, key_cert_sign=True, crl_sign=True,
            encipher_only=False, decipher_only=False), critical=True)
        .add_extension(ca_ski, critical=False)
        .sign(ca_key, hashes.SHA256())
    )

    key = ec.generate_private_key(ec.SECP256R1())
    cert = (
        x509.CertificateBuilder()
        .subject_name(_name("127.0.0.1")).issuer_name(ca_name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(start).not_valid_after(end)
        .add_extension(x509.SubjectAlternativeName(
            [x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.KeyUsage(
            digital_signature=True, content_commitment=False, key_encipherment=False,
            data_encipherment=False, key_agreement=False, key_cert_sign=False, crl_sign=False,
            encipher_only=False, decipher_only=False), critical=True)
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
        .add_extension(x509.AuthorityKeyIdentifier.from_issuer_subject_key_identifier(ca_ski),
                       critical=False)
        .sign(ca_key, hashes.SHA256())
    )

    pem = serialization.Encoding.PEM
    ca_file = _write_pem(os.path.join(folder, f"{label}-ca.pem"), ca_cert.public_bytes(pem))
    cert_file = _write_pem(os.path.join(folder, f"{label}-cert.pem"), cert.public_bytes(pem))
    key_file = _write_pem(os.path.join(folder, f"{label}-key.pem"), key.private_bytes(
        pem, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
    return ca_file, cert_file, key_file


# ------------------------------------------------------------------ replies and records

@dataclass
class Reply:
    """One scripted answer: a status with a JSON or raw body, or no answer at all."""
    status: int = 200
    json: object = None
    body: bytes = None
    content_type: str = None
    hang: bool = False        # keep the connection open and never answer

    def encoded(self):
        if self.body is not None:
            return self.body, self.content_type or "text/plain"
        return json.dumps(self.json).encode(), self.content_type or "application/json"


@dataclass
class Request:
    method: str
    path: str
    query: list                 # (name, value) pairs in order
    body: bytes
    headers: dict               # header names in lower case
    form: list = field(default_factory=list)   # form-encoded body as (name, value) pairs

    @property
    def form_dict(self):
        return dict(self.form)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):   # keep the test output quiet
        pass

    def _handle(self):
        lab = self.server.lab
        url = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        form = []
        if "application/x-www-form-urlencoded" in (self.headers.get("Content-Type") or ""):
            form = urllib.parse.parse_qsl(body.decode(), keep_blank_values=True)
        request = Request(
            method=self.command, path=url.path,
            query=urllib.parse.parse_qsl(url.query, keep_blank_values=True),
            body=body, headers={k.lower(): v for k, v in self.headers.items()}, form=form)
        with lab.lock:
            lab.requests.append(request)
        if url.path not in lab.paths:
            reply = Reply(status=404, body=b"404 page not found")
        else:
            reply = lab.next_reply(request)
        if reply.hang:
            lab.stopping.wait()
            self.close_connection = True
            return
        data, ctype = reply.encoded()
        self.send_response(reply.status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _handle


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that gives up on the certificate or stops waiting is part
        # of the tests, not a fault of the stand-in.
        self.lab.handshake_failures += 1


class Controller:
    """The running stand-in; ``address`` is what the product takes as controller_ip."""

    def __init__(self, cert_file, key_file, ca_file, paths=API_PATHS):
        self.ca_file = ca_file
        self.paths = paths          # the paths served; anything else is answered 404
        self.cert_file = cert_file
        self.requests = []
        self.script = []
        self.responder = None
        self.handshake_failures = 0
        self.lock = threading.Lock()
        self.stopping = threading.Event()

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert_file, key_file)
        self.port = free_port()
        self.address = f"127.0.0.1:{self.port}"
        self.server = _Server(("127.0.0.1", self.port), _Handler)
        # The handshake runs in the request's own thread, so a client that
        # stalls or aborts it never holds up the others.
        self.server.socket = context.wrap_socket(
            self.server.socket, server_side=True, do_handshake_on_connect=False)
        self.server.lab = self
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path="/v1/api"):
        return f"https://{self.address}{path}"

    def reply(self, *replies):
        """Queue answers, used in order by the next requests."""
        with self.lock:
            self.script.extend(replies)

    def next_reply(self, request):
        with self.lock:
            if self.script:
                return self.script.pop(0)
        if self.responder is not None:
            return self.responder(request)
        return Reply(status=500, json={"return": False, "reason": "no reply scripted"})

    def stop(self):
        self.stopping.set()
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(10)


# ------------------------------------------------------------------ controller actions

def spoke_entry(gw_name, private_ip, public_ip, gw_subnet_id, public_subnet, transit_gw_name="transit-gw-1",
                **more):
    """One gateway entry of a "list_vpcs_summary" answer, with the keys the
    controller gives a spoke gateway; ``more`` adds keys such as
    "hagw_details" (the HA peer: "gw_name", "private_ip", "public_ip") or
    "hagw_details_list" (further gateways of a horizontally scaled spoke)."""
    entry = {"gw_name": gw_name, "private_ip": private_ip, "public_ip": public_ip,
             "transit_gw_name": transit_gw_name, "gw_subnet_id": gw_subnet_id, "public_subnet": public_subnet}
    entry.update(more)
    return entry


class ControllerApi:
    """Answers "get_api_token", "login" and "list_vpcs_summary" as the controller does.

    - get_api_token: {"return": true, "results": {"api_token": <token>}}.
    - login (form "username", "password", header "X-Access-Key" = the token):
      {"return": true, "CID": <cid>}; with another user, password or token
      {"return": false, "reason": LOGIN_REFUSED}.
    - list_vpcs_summary (query "CID", "account_name", "wkv_gw_only" and
      optionally "gateway_name"): {"return": true, "results": [...]}, the
      registered entries whose "gw_name" is the "gateway_name" asked for, or
      all of them when none is asked for; with another CID
      {"return": false, "reason": CID_REFUSED}.
    Any other action gets {"return": false, "reason": "unknown action ..."}.
    """

    LOGIN_REFUSED = "Invalid username or password"
    CID_REFUSED = "CID is invalid or expired."

    def __init__(self, username="admin", password="lab-password", api_token="lab-api-token", cid="lab-cid"):
        self.username, self.password = username, password
        self.api_token, self.cid = api_token, cid
        self.gateways = []

    def add_gateway(self, entry):
        """Registers one "list_vpcs_summary" entry (see ``spoke_entry``); returns it."""
        self.gateways.append(entry)
        return entry

    @staticmethod
    def _fields(request):
        fields = dict(request.query)
        fields.update(request.form_dict)
        return fields

    def __call__(self, request):
        fields = self._fields(request)
        action = fields.get("action")
        if action == "get_api_token":
            return Reply(json={"return": True, "results": {"api_token": self.api_token}})
        if action == "login":
            if (request.method == "POST" and request.headers.get("x-access-key") == self.api_token
                    and fields.get("username") == self.username and fields.get("password") == self.password):
                return Reply(json={"return": True, "CID": self.cid})
            return Reply(json={"return": False, "reason": self.LOGIN_REFUSED})
        if action == "list_vpcs_summary":
            if fields.get("CID") != self.cid:
                return Reply(json={"return": False, "reason": self.CID_REFUSED})
            name = fields.get("gateway_name")
            results = [g for g in self.gateways if name is None or g.get("gw_name") == name]
            return Reply(json={"return": True, "results": results})
        return Reply(json={"return": False, "reason": f"unknown action {action}"})


@pytest.fixture(scope="session")
def controller_pki(tmp_path_factory):
    """(ca_file, cert_file, key_file) of the controller stand-in."""
    return make_pki(str(tmp_path_factory.mktemp("controller-pki")))


@pytest.fixture
def controller(controller_pki):
    ca_file, cert_file, key_file = controller_pki
    lab = Controller(cert_file, key_file, ca_file)
    yield lab
    lab.stop()


@pytest.fixture
def controller_api(controller):
    """A ``ControllerApi`` answering on the running stand-in (``controller_api.lab``)."""
    api = ControllerApi()
    api.lab = controller
    controller.responder = api
    return api
