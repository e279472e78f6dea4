"""Controller API client against the local HTTPS controller stand-in.

Secrets used here are deliberately full of characters that URL encoding
changes, so that a leak in any encoded form shows up in the final scan.
"""
import logging
import pathlib
import shutil
import subprocess
import traceback
import urllib.parse

import pytest
import requests

from lab.controller import Reply, make_pki
from lab.pauses import pauses_through
from lab.ports import free_port
from ulvena_testlibs.bin.lib import apicourier, apifault, authgate
from ulvena_testlibs.bin.lib.apifault import UlvenaException

KW = "ulv-migration-function---"
MAX_RETRY = ("ERROR: Failed to invoke Ulvena API. Max retry exceeded. "
             "The following includes all retry responses: ")
LOGGERS = ("ulvena_testlibs.bin.lib.apicourier", "ulvena_testlibs.bin.lib.authgate")

USER, PASSWORD = "admin", "Pw d+/&=%?#9"
USER_B, PASSWORD_B = "operator", "Other pw+/=&%2F"
TOKEN, TOKEN_B = "tok 7f+3a/9Q==&x", "tok-B+/%20="
CID, CID_B = "cid 5e+b/7=&%41k", "cidB/+ =q"
SECRETS = (PASSWORD, PASSWORD_B, TOKEN, TOKEN_B, CID, CID_B)


def wait_lines(i, seconds, indent=""):
    """The four lines around the pause after attempt i."""
    return [indent + KW + "START: Wait until retry",
            indent + KW + "    i == " + str(i),
            indent + KW + "    Wait for: " + str(seconds) + " second(s) until next retry",
            indent + KW + "ENDED: Wait until retry  \n\n"]


def encoded_forms(value):
    return {value, urllib.parse.quote_plus(value, safe=""), urllib.parse.quote(value, safe=""),
            urllib.parse.quote(value)}


# ------------------------------------------------------------------ fixtures

class Watch:
    """Everything the module's tests saw: log records and exception texts."""

    def __init__(self):
        self.records = []
        self.texts = []

    def exception(self, exc):
        self.texts.append(str(exc))
        self.texts.append("".join(traceback.format_exception(exc)))
        return exc


class _Collect(logging.Handler):
    def __init__(self, watch):
        super().__init__(logging.DEBUG)
        self.watch = watch
        self.formatter = logging.Formatter("%(levelname)s %(name)s %(message)s")

    def emit(self, record):
        self.watch.records.append((record, self.format(record)))


@pytest.fixture(scope="module", autouse=True)
def watch():
    """Collects every record of the client's loggers for the whole module and,
    at the end, checks that no secret any test used reached them or any
    exception text, in clear or URL-encoded."""
    w = Watch()
    handler = _Collect(w)
    saved = []
    for name in LOGGERS:
        lg = logging.getLogger(name)
        saved.append((lg, lg.level, lg.disabled))
        lg.setLevel(logging.DEBUG)
        lg.disabled = False
        lg.addHandler(handler)
    yield w
    for lg, level, disabled in saved:
        lg.removeHandler(handler)
        lg.setLevel(level)
        lg.disabled = disabled
    seen = [text for _, text in w.records] + w.texts
    leaks = [(secret, text) for text in seen for secret in SECRETS
             for form in encoded_forms(secret) if form in text]
    assert not leaks, f"secrets in logs or exception texts: {leaks[:3]}"


@pytest.fixture
def log(watch):
    """The messages logged by the client during this test, per logger."""
    start = len(watch.records)

    def messages(name="ulvena_testlibs.bin.lib.apicourier", level=None):
        return [r.getMessage() for r, _ in watch.records[start:]
                if r.name == name and (level is None or r.levelno == level)]
    return messages


@pytest.fixture
def caught(watch):
    """pytest.raises that also hands the exception to the final secret scan."""
    class _Caught:
        def __init__(self, exc_type):
            self.ctx = pytest.raises(exc_type)

        def __enter__(self):
            self.info = self.ctx.__enter__()
            return self.info

        def __exit__(self, *exc):
            if exc[1] is not None:
                watch.exception(exc[1])
            return self.ctx.__exit__(*exc)
    return _Caught


# The sender's pauses between attempts; the stand-in's threads keep the real clock.
sleeps = pauses_through("ulvena_testlibs.bin.lib.apicourier.time")


@pytest.fixture(autouse=True)
def trust_controller(monkeypatch, controller_pki):
    """The product trusts the stand-in only through controller_ca_bundle."""
    monkeypatch.setattr(apicourier, "controller_ca_bundle", controller_pki[0])
    monkeypatch.setattr(authgate, "controller_ca_bundle", controller_pki[0])


@pytest.fixture(autouse=True)
def empty_caches():
    # Held from before the test: a test may swap the module's functions
    # for plain ones, and the swap can still be in place at teardown.
    cached = (authgate.get_ulvena_token, authgate.get_ulvena_cid)
    for f in cached:
        f.cache.clear()
    yield
    for f in cached:
        f.cache.clear()


@pytest.fixture
def cache_clock(monkeypatch):
    """Moves the caches' own timers forward; wall time is untouched."""
    offset = [0.0]
    for f in (authgate.get_ulvena_token, authgate.get_ulvena_cid):
        timer = f.cache.timer
        inner = timer._Timer__timer
        monkeypatch.setattr(timer, "_Timer__timer", lambda inner=inner: inner() + offset[0])

    def advance(seconds):
        offset[0] += seconds
    return advance


@pytest.fixture
def other_ca(tmp_path):
    return make_pki(str(tmp_path), label="other")[0]


# ------------------------------------------------------------------ UlvenaException

def test_exception_class():
    exc = UlvenaException("abc")
    assert (str(exc), exc.args) == ("abc", ("abc",))
    assert not hasattr(exc, "message")
    assert UlvenaException(message="kw").args == ("kw",)
    assert issubclass(UlvenaException, Exception)
    assert (UlvenaException.__module__, UlvenaException.__qualname__) == (
        "ulvena_testlibs.bin.lib.apifault", "UlvenaException")
    assert apicourier.UlvenaException is apifault.UlvenaException
    with pytest.raises(TypeError):
        UlvenaException()


# ------------------------------------------------------------------ the sender

PAYLOAD = {"action": "list_vpcs_summary", "account_name": "acc one", "CID": CID}


@pytest.mark.parametrize("method,headers,sent_as,header_sent", [
    ("GET", {"X-Extra": "yes"}, "GET", False),
    ("get", None, "GET", False),
    ("POST", {"X-Extra": "yes"}, "POST", True),
    ("post", None, "POST", False),
])
def test_first_answer_200_is_returned(controller, log, sleeps, method, headers, sent_as,
                                      header_sent):
    controller.reply(Reply(200, {"return": True, "results": [1, 2]}))
    response = apicourier._send_ulvena_api(api_endpoint_url=controller.url(),
                                           request_method=method, payload=PAYLOAD,
                                           headers=headers)
    assert isinstance(response, requests.Response)
    assert response.json() == {"return": True, "results": [1, 2]}
    [req] = controller.requests
    assert req.method == sent_as
    if sent_as == "GET":
        assert (req.query, req.body) == (list(PAYLOAD.items()), b"")
    else:
        assert (req.query, req.form) == ([], list(PAYLOAD.items()))
    assert ("x-extra" in req.headers) is header_sent
    assert log() == [] and sleeps.pauses == []


def test_500_500_200_ends_on_third_attempt(controller, log, sleeps):
    controller.reply(Reply(500, {"return": False}), Reply(500, {"return": False}),
                     Reply(200, {"return": True, "n": 3}))
    response = apicourier._send_ulvena_api(api_endpoint_url=controller.url(),
                                           request_method="POST", payload=PAYLOAD)
    assert response.json() == {"return": True, "n": 3}
    assert len(controller.requests) == 3
    assert sleeps.pauses == [1, 2]
    assert log() == wait_lines(0, 1) + wait_lines(1, 2)


def test_every_attempt_404_raises_after_five(controller, log, sleeps, caught):
    l6 = "  " + KW + "ERROR: Oops, 404 Not Found. Please check your URL or route path..."
    with caught(UlvenaException) as info:
        apicourier._send_ulvena_api(api_endpoint_url=controller.url("/v9/api"),
                                    request_method="GET", payload=PAYLOAD, indent="  ")
    assert len(controller.requests) == 5
    assert sleeps.pauses == [1, 2, 4, 8]
    expected = []
    for i, pause in enumerate([1, 2, 4, 8]):
        expected += [l6] + wait_lines(i, pause, "  ")
    assert log() == expected + [l6]
    assert str(info.value) == MAX_RETRY + "[" + ", ".join(["<Response [404]>"] * 5) + "]"


def test_refused_get_masks_the_session_id(log, sleeps, caught):
    url = f"https://127.0.0.1:{free_port()}/v1/api"
    with caught(UlvenaException) as info:
        apicourier._send_ulvena_api(api_endpoint_url=url, request_method="GET",
                                    payload=PAYLOAD)
    l2 = KW + "WARNING: Oops, it looks like the server is not responding..."
    assert log().count(l2) == 5
    assert sleeps.pauses == [1, 2, 4, 8]
    message = str(info.value)
    assert message.startswith(MAX_RETRY)
    # five exception texts, each with the request's URL, the session id masked
    assert message.count("Connection refused") == 5
    assert message.count("CID=******") == 5
    assert "action=list_vpcs_summary" in message
    assert not any(form in message for form in encoded_forms(CID))


def test_other_exception_logs_masked_traceback(log, sleeps, caught):
    # No adapter for this scheme: not a connection failure.  The URL, here
    # built by hand with the session id in it, stands in the exception text.
    url = "htps://127.0.0.1/v1/api?CID=" + urllib.parse.quote_plus(CID)
    with caught(UlvenaException) as info:
        apicourier._send_ulvena_api(api_endpoint_url=url,
                                    request_method="GET", payload=PAYLOAD, retry_count=1,
                                    indent="  ")
    lines = log()
    assert lines[0] == ("  " + KW + "Oops! Ulvena Migration Function caught an exception! "
                        "The traceback message is: ")
    tb = lines[1]
    assert tb.startswith("Traceback (most recent call last):")
    assert "InvalidSchema" in tb and "CID=******" in tb
    assert lines[2] == (KW + "Oops! Ulvena Mogration Function caught an exception! "
                        "The traceback message is: \n" + tb)
    assert len(lines) == 3
    assert str(info.value) == MAX_RETRY + str([tb])


def test_timeout_is_handled_as_connection_failure(controller, log, sleeps):
    # Waits out the sender's real read time-out once.
    controller.reply(Reply(hang=True), Reply(200, {"return": True}))
    response = apicourier._send_ulvena_api(api_endpoint_url=controller.url(),
                                           request_method="POST", payload=PAYLOAD)
    assert response.status_code == 200
    assert len(controller.requests) == 2
    assert log() == ([KW + "WARNING: Oops, it looks like the server is not responding..."]
                     + wait_lines(0, 1))


def test_404_then_refused_logs_404_again(controller, log, sleeps, caught):
    controller.reply(Reply(404, {"return": False}))
    sleeps.on_pause = lambda seconds: controller.stop()  # the controller goes away after the first answer
    with caught(UlvenaException) as info:
        apicourier._send_ulvena_api(api_endpoint_url=controller.url(), request_method="GET",
                                    payload=PAYLOAD, retry_count=2)
    l6 = KW + "ERROR: Oops, 404 Not Found. Please check your URL or route path..."
    l2 = KW + "WARNING: Oops, it looks like the server is not responding..."
    assert log() == [l6] + wait_lines(0, 1) + [l2, l6]
    assert str(info.value).startswith(MAX_RETRY + "[<Response [404]>, 'HTTPSConnectionPool")


@pytest.mark.parametrize("method", ["GET", "POST"])
@pytest.mark.parametrize("bundle", ["system", "other CA"])
def test_untrusted_certificate_fails(controller, log, sleeps, caught, monkeypatch, other_ca,
                                     bundle, method):
    monkeypatch.setattr(apicourier, "controller_ca_bundle",
                        None if bundle == "system" else other_ca)
    controller.reply(Reply(200, {"return": True}), Reply(200, {"return": True}))
    with caught(UlvenaException) as info:
        apicourier._send_ulvena_api(api_endpoint_url=controller.url(), request_method=method,
                                    payload=PAYLOAD, retry_count=2)
    assert "CERTIFICATE_VERIFY_FAILED" in str(info.value)
    assert controller.requests == []        # nothing was sent unverified
    assert log().count(KW + "WARNING: Oops, it looks like the server is not responding...") == 2


@pytest.mark.parametrize("setting", ["", False, 0, 1, "missing file", "missing path object"])
def test_ca_setting_that_names_no_file_stops_before_any_request(controller, log, sleeps, caught, monkeypatch,
                                                                 tmp_path, setting):
    # requests takes a false verify as "do not verify": "" (an unset
    # environment variable) or False must never reach it; 1 only equals True
    setting = {"missing file": str(tmp_path / "nosuch.pem"),
               "missing path object": tmp_path / "nosuch"}.get(setting, setting)
    controller.responder = login_responder()
    for module in (apicourier, authgate):
        monkeypatch.setattr(module, "controller_ca_bundle", setting)
    with caught(ValueError) as sender:
        apicourier._send_ulvena_api(api_endpoint_url=controller.url(), request_method="POST", payload=PAYLOAD)
    with caught(ValueError) as login:
        authgate.get_ulvena_cid(controller.address, USER, PASSWORD)
    for info in (sender, login):
        assert str(info.value) == ("controller_ca_bundle must be None or True (the default trust store) or the "
                                   "path of an existing CA bundle file or CA folder, not %r" % (setting,))
    assert controller.requests == [] and sleeps.pauses == [] and log() == []
    assert authgate.get_ulvena_token.cache.currsize == 0


@pytest.fixture
def ca_folder(controller_pki, tmp_path):
    """The lab's CA in a folder under its hashed name, the layout OpenSSL looks certificates up in."""
    folder = tmp_path / "trusted"
    folder.mkdir()
    shutil.copy(controller_pki[0], folder / "lab-ca.pem")
    subprocess.run(["openssl", "rehash", str(folder)], check=True, capture_output=True)
    return folder


@pytest.mark.parametrize("setting", ["path object", "True", "folder", "folder as path object"])
def test_ca_setting_may_be_true_a_path_object_or_a_folder(controller, log, sleeps, monkeypatch, controller_pki,
                                                          ca_folder, setting):
    for name in ("REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE"):
        monkeypatch.delenv(name, raising=False)
    if setting == "True":
        # the default trust store, pointed at the lab's CA the way a user would
        monkeypatch.setenv("REQUESTS_CA_BUNDLE", controller_pki[0])
    setting = {"path object": pathlib.Path(controller.ca_file), "True": True,
               "folder": str(ca_folder), "folder as path object": ca_folder}[setting]
    for module in (apicourier, authgate):
        monkeypatch.setattr(module, "controller_ca_bundle", setting)
    controller.reply(Reply(200, {"return": True}))
    controller.responder = login_responder()

    response = apicourier._send_ulvena_api(api_endpoint_url=controller.url(), request_method="POST",
                                           payload=PAYLOAD)
    assert response.json() == {"return": True}
    assert authgate.get_ulvena_cid(controller.address, USER, PASSWORD) == CID
    assert actions(controller) == ["list_vpcs_summary", "get_api_token", "login"]
    assert log() == [] and sleeps.pauses == []


@pytest.mark.parametrize("retry_count", [5, 1])
def test_unsupported_method_sends_nothing(controller, log, sleeps, caught, retry_count):
    l1 = KW + "ERROR: Bad HTTPS request type: Put"
    if retry_count > 1:
        result = apicourier._send_ulvena_api(api_endpoint_url=controller.url(),
                                             request_method="Put", retry_count=retry_count)
        assert result == "ERROR: Bad HTTPS request type: Put"
        assert log() == [l1] + wait_lines(0, 1)
        assert sleeps.pauses == [1]
    else:
        with caught(UlvenaException) as info:
            apicourier._send_ulvena_api(api_endpoint_url=controller.url(),
                                        request_method="Put", retry_count=retry_count)
        assert str(info.value) == MAX_RETRY + "[]"
        assert log() == [l1] and sleeps.pauses == []
    assert controller.requests == []


def test_no_attempts_returns_none(controller, log, sleeps):
    assert apicourier._send_ulvena_api(api_endpoint_url=controller.url(), retry_count=0) is None
    assert controller.requests == [] and log() == [] and sleeps.pauses == []


@pytest.mark.parametrize("retry_count", [2, 1])
def test_interrupt_still_gets_the_closing_step(monkeypatch, log, sleeps, caught, retry_count):
    # No real peer can make the request raise KeyboardInterrupt; a stand-in
    # for requests.post does.
    def interrupted(**kwargs):
        raise KeyboardInterrupt
    monkeypatch.setattr(requests, "post", interrupted)
    if retry_count == 2:
        # the pause still follows, then the interrupt goes on to the caller
        with pytest.raises(KeyboardInterrupt):
            apicourier._send_ulvena_api(retry_count=retry_count)
        assert log() == wait_lines(0, 1) and sleeps.pauses == [1]
    else:
        # after the last attempt the exception of the sender takes its place
        with caught(UlvenaException) as info:
            apicourier._send_ulvena_api(retry_count=retry_count)
        assert str(info.value) == MAX_RETRY + "[]"
        assert isinstance(info.value.__context__, KeyboardInterrupt)
        assert log() == [] and sleeps.pauses == []


def test_default_payload_is_one_shared_untouched_dict(controller, monkeypatch):
    handed = []
    real_post = requests.post

    def spy_post(**kwargs):
        handed.append(kwargs["data"])
        return real_post(**kwargs)
    monkeypatch.setattr(requests, "post", spy_post)
    controller.reply(Reply(200, {}), Reply(200, {}))
    apicourier._send_ulvena_api(api_endpoint_url=controller.url())
    apicourier._send_ulvena_api(api_endpoint_url=controller.url("/v2/api"))
    assert handed[0] is handed[1] and handed[0] == {}
    assert [(r.method, r.path, r.body) for r in controller.requests] == [
        ("POST", "/v1/api", b""), ("POST", "/v2/api", b"")]


# ------------------------------------------------------------------ token and login

def login_responder(token=TOKEN, cid=CID, token_reply=None, login_reply=None):
    """Answers the token request and the login by their action."""
    def respond(req):
        action = req.form_dict.get("action")
        if action == "get_api_token":
            return token_reply or Reply(200, {"return": True, "results": {"api_token": token}})
        if action == "login":
            return login_reply or Reply(200, {"return": True, "CID": cid})
        return Reply(400, {"return": False})
    return respond


def actions(controller):
    return [r.form_dict.get("action") for r in controller.requests]


def test_token_and_login(controller, log):
    controller.responder = login_responder()
    assert authgate.get_ulvena_cid(controller.address, USER, PASSWORD) == CID
    token_req, login_req = controller.requests
    assert (token_req.method, token_req.path, token_req.query) == ("GET", "/v2/api", [])
    assert token_req.form == [("action", "get_api_token")]
    assert "x-access-key" not in token_req.headers
    assert (login_req.method, login_req.path, login_req.query) == ("POST", "/v2/api", [])
    assert login_req.form == [("action", "login"), ("username", USER), ("password", PASSWORD)]
    assert login_req.headers["x-access-key"] == TOKEN
    # a second call within the cache's lifetime sends nothing
    assert authgate.get_ulvena_cid(controller.address, USER, PASSWORD) == CID
    assert len(controller.requests) == 2
    assert log("ulvena_testlibs.bin.lib.authgate") == []


@pytest.mark.parametrize("token_reply,login_reply,result,header,logged", [
    (Reply(200, {"return": True, "api_token": TOKEN}), None, CID, "Failed to acquire token",
     ["Failed to acquire token"]),
    (Reply(200, body=b"<html>busy</html>"), None, CID, "Failed to acquire token",
     ["Failed to acquire token"]),
    (None, Reply(200, {"return": False, "reason": "bad password"}), "Login failed", TOKEN,
     ["Login failed"]),
    (None, Reply(200, body=b"not json"), "Login failed", TOKEN, ["Login failed"]),
    (Reply(500, {"results": {"api_token": TOKEN}}), Reply(403, {"CID": CID}), CID, TOKEN, []),
], ids=["no-results", "token-not-json", "no-cid", "login-not-json", "error-status-with-keys"])
def test_answers_decide_the_result(controller, log, token_reply, login_reply, result, header,
                                   logged):
    controller.responder = login_responder(token_reply=token_reply, login_reply=login_reply)
    assert authgate.get_ulvena_cid(controller.address, USER, PASSWORD) == result
    # the token is not examined: whatever it was goes out as the access key
    assert controller.requests[1].headers["x-access-key"] == header
    assert log("ulvena_testlibs.bin.lib.authgate", logging.INFO) == logged
    assert log("ulvena_testlibs.bin.lib.authgate") == logged
    # failures are kept like any result, in both caches
    assert authgate.get_ulvena_cid(controller.address, USER, PASSWORD) == result
    assert authgate.get_ulvena_token(controller.address, USER, PASSWORD) == header
    assert len(controller.requests) == 2


def test_caches_hold_one_entry_each(controller):
    controller.responder = login_responder()
    a, b = (controller.address, USER, PASSWORD), (controller.address, USER_B, PASSWORD_B)
    for args in (a, b, a):
        assert authgate.get_ulvena_cid(*args) == CID
    assert actions(controller) == ["get_api_token", "login"] * 3
    # the same values by keyword are another key of the login cache; the login
    # asks for its token positionally, so the token cache still holds it
    authgate.get_ulvena_cid(controller_ip=a[0], username=a[1], password=a[2])
    assert actions(controller) == ["get_api_token", "login"] * 3 + ["login"]


def test_login_reuses_the_cached_token(controller):
    controller.responder = login_responder()
    assert authgate.get_ulvena_token(controller.address, USER, PASSWORD) == TOKEN
    assert authgate.get_ulvena_cid(controller.address, USER, PASSWORD) == CID
    assert actions(controller) == ["get_api_token", "login"]


def test_login_calls_the_module_token_function(controller, monkeypatch):
    seen = []

    def other_token(*args):
        seen.append(args)
        return TOKEN_B
    monkeypatch.setattr(authgate, "get_ulvena_token", other_token)
    controller.responder = login_responder(cid=CID_B)
    assert authgate.get_ulvena_cid(controller.address, USER, PASSWORD) == CID_B
    assert seen == [(controller.address, USER, PASSWORD)]
    [login] = controller.requests
    assert login.headers["x-access-key"] == TOKEN_B


def test_entries_expire_after_twenty_minutes(controller, cache_clock):
    controller.responder = login_responder()
    args = (controller.address, USER, PASSWORD)
    authgate.get_ulvena_cid(*args)
    cache_clock(1199)
    authgate.get_ulvena_cid(*args)
    assert len(controller.requests) == 2
    cache_clock(2)
    assert authgate.get_ulvena_cid(*args) == CID
    assert actions(controller) == ["get_api_token", "login"] * 2


def test_unreachable_controller_raises_and_stores_nothing(caught):
    address = f"127.0.0.1:{free_port()}"
    for _ in range(2):
        with caught(requests.exceptions.ConnectionError):
            authgate.get_ulvena_cid(address, USER, PASSWORD)
        assert authgate.get_ulvena_token.cache.currsize == 0
        assert authgate.get_ulvena_cid.cache.currsize == 0


def test_certificate_is_verified(controller, monkeypatch, caught):
    controller.responder = login_responder()
    monkeypatch.setattr(authgate, "controller_ca_bundle", None)
    with caught(requests.exceptions.SSLError):
        authgate.get_ulvena_cid(controller.address, USER, PASSWORD)
    assert controller.requests == []
    assert authgate.get_ulvena_token.cache.currsize == 0
    monkeypatch.setattr(authgate, "controller_ca_bundle", controller.ca_file)
    assert authgate.get_ulvena_token(controller.address, USER, PASSWORD) == TOKEN
    # with the token already kept, the login request checks the certificate on its own
    monkeypatch.setattr(authgate, "controller_ca_bundle", None)
    with caught(requests.exceptions.SSLError):
        authgate.get_ulvena_cid(controller.address, USER, PASSWORD)
    assert actions(controller) == ["get_api_token"]
    assert authgate.get_ulvena_cid.cache.currsize == 0
    monkeypatch.setattr(authgate, "controller_ca_bundle", controller.ca_file)
    assert authgate.get_ulvena_cid(controller.address, USER, PASSWORD) == CID
    assert actions(controller) == ["get_api_token", "login"]


def test_login_time_out_reaches_the_caller(controller, caught):
    # Waits out the real read time-out of the login request once.
    controller.responder = login_responder(login_reply=Reply(hang=True))
    with caught(requests.exceptions.Timeout):
        authgate.get_ulvena_cid(controller.address, USER, PASSWORD)
    assert authgate.get_ulvena_cid.cache.currsize == 0
    assert actions(controller) == ["get_api_token", "login"]


@pytest.mark.parametrize("args", [(None, USER, PASSWORD), ("127.0.0.1", USER, ["pw"])])
def test_bad_arguments_raise_type_error_before_any_request(args):
    with pytest.raises(TypeError):
        authgate.get_ulvena_cid(*args)
    assert authgate.get_ulvena_cid.cache.currsize == 0
