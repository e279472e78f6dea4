"""berthseek run as a user runs it: the console script in a subprocess, its
exit status checked, against the controller stand-in (tests/lab/controller.py,
answering through ControllerApi) and the AWS emulator (moto server, with the
interface filter on the associated public address that moto lacks added by
tests/lab/motoserve.py).

How the subprocess reaches the peers, with no option of the program's own:
the AWS library's standard environment (AWS_ENDPOINT_URL and dummy
credentials, from lab.aws) points it at the emulator, and the HTTP library's
standard REQUESTS_CA_BUNDLE makes it trust the stand-in's test CA; the
controller address given is the stand-in's "127.0.0.1:<port>".  The program
runs in its own session, without a controlling terminal, so the password
prompt reads standard input.
"""
import json
import logging
import os
import random
import subprocess
import sys
import unicodedata
from pathlib import Path

import boto3
import pytest

from lab.aws import REGION, gateway_interface, routed_subnets
from lab.controller import ControllerApi, Reply, spoke_entry
from lab.ports import free_port

BIN = Path(sys.executable).with_name("berthseek")
ROLE = "arn:aws:iam::123456789012:role/ulvena-lab-role"
BACKUP = "runs/b1"
PASSWORD = "s3cr=t pass-9Zq"
MASK = "******"
LOG = "log/ulvena_testlibs.log"


# ------------------------------------------------------------------ running the program

class Run:
    def __init__(self, proc, workdir, backup):
        self.status = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr
        log = workdir / backup / LOG
        self.log = log.read_text() if log.exists() else ""

    def everything(self):
        return self.stdout + self.stderr + self.log


@pytest.fixture
def workdir(tmp_path):
    return tmp_path


@pytest.fixture
def berthseek(aws, workdir, controller_pki):
    env = {k: v for k, v in os.environ.items() if k.lower() not in ("http_proxy", "https_proxy", "all_proxy")}
    env.update(aws.env)
    env["REQUESTS_CA_BUNDLE"] = controller_pki[0]
    env["NO_PROXY"] = "127.0.0.1,localhost"

    def run(*argv, stdin=None, backup=BACKUP, preexec_fn=None):
        proc = subprocess.run([str(BIN), *argv], cwd=workdir, env=env, input=stdin, capture_output=True,
                              text=True, timeout=240, start_new_session=True, preexec_fn=preexec_fn)
        return Run(proc, workdir, backup)
    return run


def common(vpc, *more, backup=BACKUP):
    return ["--vpc", vpc, "--assume_role", ROLE, "--region", REGION, "--backup_folder", backup, *more]


def spoke_args(api, name, *more, password=PASSWORD):
    args = ["spoke", "--controller_ip", api.lab.address, "--controller_user", api.username, "--spoke_gw_name", name]
    if password is not None:
        args += ["--controller_password", password]
    return args + list(more)


@pytest.fixture
def api(controller_api):
    controller_api.password = PASSWORD
    return controller_api


# ------------------------------------------------------------------ VPC layouts

@pytest.fixture
def ec2(aws):
    return boto3.client("ec2", region_name=REGION)


def subnet(ec2, vpc, cidr, az="us-east-1a", name=None):
    kwargs = {}
    if name:
        kwargs["TagSpecifications"] = [{"ResourceType": "subnet", "Tags": [{"Key": "Name", "Value": name}]}]
    return ec2.create_subnet(VpcId=vpc, CidrBlock=cidr, AvailabilityZone=az, **kwargs)["Subnet"]["SubnetId"]


def expected_file(records):
    """The test-config text written out by hand: two-blank indent, keys in
    the writer's order, one trailing newline."""
    if not records:
        return "[]\n"
    blocks = []
    for record in records:
        pairs = [f'    "{k}": {json.dumps(v)}' for k, v in record]
        blocks.append("  {\n" + ",\n".join(pairs) + "\n  }")
    return "[\n" + ",\n".join(blocks) + "\n]\n"


def spoke_record(name, private_ip, gw_subnet, gw_cidr, private_subnet, private_cidr, private_gw_ip):
    return [("gw_name", name), ("gw_private_ip", private_ip), ("gw_subnet_id", gw_subnet),
            ("gw_subnet_cidr", gw_cidr), ("private_subnet_id", private_subnet),
            ("private_subnet_cidr", private_cidr), ("private_subnet_gw_ip", private_gw_ip)]


@pytest.fixture
def classic(ec2, api):
    """A classic spoke "spoke-1" and its HA peer "spoke-1-hagw", each with an
    interface in its own public subnet; the first route table sends two
    prefixes to the gateway and serves two private subnets, the second sends
    one prefix to the peer and serves one."""
    vpc = ec2.create_vpc(CidrBlock="10.0.0.0/16")["Vpc"]["VpcId"]
    pub_a = subnet(ec2, vpc, "10.0.0.0/24", "us-east-1a")
    pub_b = subnet(ec2, vpc, "10.0.1.0/24", "us-east-1b")
    p1 = subnet(ec2, vpc, "10.0.10.0/24", "us-east-1a", name="priv-one")
    p2 = subnet(ec2, vpc, "10.0.11.0/24", "us-east-1b")
    p3 = subnet(ec2, vpc, "10.0.12.0/24", "us-east-1a")
    eni_gw, pub_ip_gw, priv_ip_gw = gateway_interface(ec2, pub_a)
    eni_ha, pub_ip_ha, priv_ip_ha = gateway_interface(ec2, pub_b)
    routed_subnets(ec2, vpc, [p1, p3], prefixes=("10.1.0.0/16", "10.2.0.0/16"), NetworkInterfaceId=eni_gw)
    routed_subnets(ec2, vpc, [p2], prefixes=("10.3.0.0/16",), NetworkInterfaceId=eni_ha)
    hagw = {"gw_name": "spoke-1-hagw", "private_ip": priv_ip_ha, "public_ip": pub_ip_ha}
    api.add_gateway(spoke_entry("spoke-1", priv_ip_gw, pub_ip_gw, pub_a, "10.0.0.0/24", hagw_details=hagw))
    api.add_gateway(spoke_entry("spoke-1-hagw", priv_ip_ha, pub_ip_ha, pub_b, "10.0.1.0/24", hagw_details=None))
    return {
        "vpc": vpc, "p1": p1, "p2": p2, "p3": p3, "pub_a": pub_a, "pub_b": pub_b,
        "records": [
            spoke_record("spoke-1", priv_ip_gw, pub_a, "10.0.0.0/24", p1, "10.0.10.0/24", "10.0.10.1"),
            spoke_record("spoke-1-hagw", priv_ip_ha, pub_b, "10.0.1.0/24", p2, "10.0.11.0/24", "10.0.11.1"),
        ],
        "enis": (eni_gw, eni_ha),
    }


@pytest.fixture
def scaled(ec2, api):
    """A horizontally scaled spoke "hs-1" of three gateways: the entry itself,
    one more in its "hagw_details_list" (reached through the main route
    table) and one listed under HA details, which is no record of its own."""
    vpc = ec2.create_vpc(CidrBlock="10.20.0.0/16")["Vpc"]["VpcId"]
    # EC2 lists the main table's subnets in creation order; this one comes first
    p_main = subnet(ec2, vpc, "10.20.30.0/24", "us-east-1a", name="by-main-table")
    pub = subnet(ec2, vpc, "10.20.0.0/24", "us-east-1a")
    p_a = subnet(ec2, vpc, "10.20.40.0/24", "us-east-1a", name="private-a")
    p_b = subnet(ec2, vpc, "10.20.41.0/24", "us-east-1b")
    eni1, pub1, priv1 = gateway_interface(ec2, pub)
    eni2, pub2, priv2 = gateway_interface(ec2, pub)
    routed_subnets(ec2, vpc, [p_a, p_b], NetworkInterfaceId=eni1)
    main = ec2.describe_route_tables(Filters=[{"Name": "vpc-id", "Values": [vpc]},
                                              {"Name": "association.main", "Values": ["true"]}])
    ec2.create_route(RouteTableId=main["RouteTables"][0]["RouteTableId"], DestinationCidrBlock="0.0.0.0/0",
                     NetworkInterfaceId=eni2)
    second = spoke_entry("hs-1-2", priv2, pub2, pub, "10.20.0.0/24")
    api.add_gateway(spoke_entry("hs-1", priv1, pub1, pub, "10.20.0.0/24",
                                hagw_details={"gw_name": "hs-1-ha", "private_ip": "10.20.0.99"},
                                hagw_details_list=[second]))
    return {
        "vpc": vpc, "enis": (eni1, eni2), "subnets": (p_main, p_a, p_b), "pub": pub,
        "records": [
            spoke_record("hs-1", priv1, pub, "10.20.0.0/24", p_a, "10.20.40.0/24", "10.20.40.1"),
            spoke_record("hs-1-2", priv2, pub, "10.20.0.0/24", p_main, "10.20.30.0/24", "10.20.30.1"),
        ],
    }


def list_actions(lab):
    return [(r.path, dict(r.query)) for r in lab.requests if dict(r.query).get("action") == "list_vpcs_summary"]


# ------------------------------------------------------------------ spoke road

def test_classic_spoke_with_ha_peer(berthseek, classic, api, workdir):
    run = berthseek(*common(classic["vpc"]), *spoke_args(api, "spoke-1"))
    assert run.status == 0, run.stderr
    written = (workdir / BACKUP / "subnet.config").read_text()
    assert written == expected_file(classic["records"])
    # the JSON logged is the file's content less its newline
    assert "test.config:\n" + written[:-1] + "\n" in run.stderr
    assert "  found transit-gw-1" in run.stderr
    # the gateway, then its peer by name, both on the v1 path, with the session id
    assert list_actions(api.lab) == [
        ("/v1/api", {"action": "list_vpcs_summary", "CID": api.cid, "account_name": "", "wkv_gw_only": "no",
                     "gateway_name": name}) for name in ("spoke-1", "spoke-1-hagw")]
    assert PASSWORD not in run.everything()
    assert f"--controller_password {MASK}\n" in run.log
    login = [r for r in api.lab.requests if r.form_dict.get("action") == "login"]
    assert len(login) == 1 and login[0].path == "/v2/api"
    assert login[0].form_dict["password"] == PASSWORD


@pytest.mark.parametrize("name, form", [
    ("--controller_password", "inline"),
    ("--controller_password", "next-argument"),
    # abbreviations argparse resolves to the password option, down to the
    # shortest one that names it alone
    ("--controller_pass", "next-argument"),
    ("--controller_passw", "inline"),
    ("--controller_p", "next-argument"),
    ("--controller_pa", "inline"),
])
def test_password_never_in_console_or_log(berthseek, classic, api, name, form):
    # the password before other options: they show in clear, only it is masked
    given, shown = option_given(name, form, PASSWORD), option_given(name, form, MASK)
    head = ["spoke", "--controller_ip", api.lab.address, "--controller_user", api.username]
    tail = ["--spoke_gw_name", "spoke-1"]
    run = berthseek(*common(classic["vpc"]), *head, *given, *tail)
    assert run.status == 0, run.stderr
    assert PASSWORD not in run.everything()
    assert api.password not in run.log and "pass-9Zq" not in run.everything()
    banner = "berthseek " + " ".join(common(classic["vpc"]) + head + shown + tail)
    assert any(line.endswith(banner) for line in run.log.splitlines())
    assert banner in run.stderr.splitlines()
    # the option taken as the password: the login sent it
    login = [r for r in api.lab.requests if r.form_dict.get("action") == "login"]
    assert [r.form_dict["password"] for r in login] == [PASSWORD]


def test_password_from_prompt(berthseek, classic, api):
    run = berthseek(*common(classic["vpc"]), *spoke_args(api, "spoke-1", password=""), stdin=PASSWORD + "\n")
    assert run.status == 0, run.stderr
    assert "Enter Ulvena Controller Password: " in run.stderr
    assert PASSWORD not in run.everything()
    assert f"--controller_password {MASK}" in run.log


def test_no_password_and_no_terminal_is_a_usage_error(berthseek, classic, api):
    # no controlling terminal (its own session) and nothing on standard input
    run = berthseek(*common(classic["vpc"]), *spoke_args(api, "spoke-1", password=None), stdin="")
    assert run.status == 2
    assert "Traceback" not in run.stderr and "EOFError" not in run.stderr
    line = "  **Error** no controller password: give --controller_password, or run on a terminal to type it"
    assert run.stderr.splitlines()[-1] == line
    assert run.log.splitlines()[-1].endswith(line)
    assert api.lab.requests == []


@pytest.mark.parametrize("before, argv, shown", [
    # argparse quotes the word with its value in full
    (False, [f"--controller_={PASSWORD}"],
     f"berthseek spoke: error: ambiguous option: --controller_={MASK} could match --controller_ip, "
     "--controller_user, --controller_password\n"),
    # before the sub-command the parser takes the password for the sub-command's name
    (True, ["--controller_password", PASSWORD], f"invalid choice: '{MASK}'"),
    # the first password option is left without a value; the abbreviated
    # second one leaves the password for the sub-command's name
    (True, ["--controller_password", "--controller_p", PASSWORD], f"invalid choice: '{MASK}'"),
], ids=["ambiguous-abbreviation", "before-the-sub-command", "abbreviated-after-a-password-option"])
def test_usage_error_masks_the_password(berthseek, classic, api, workdir, before, argv, shown):
    spoke = spoke_args(api, "spoke-1", password=None)
    if before:
        run = berthseek(*common(classic["vpc"]), *argv, *spoke)
    else:
        run = berthseek(*common(classic["vpc"]), *spoke, *argv)
    assert run.status == 2
    assert shown in run.stderr
    assert PASSWORD not in run.stderr and "pass-9Zq" not in run.stderr
    assert not (workdir / BACKUP).exists()
    assert api.lab.requests == []


# Passwords that may be printed otherwise than typed: repr() escapes the
# backslash, the tab and a quote, ascii() the letters beyond ASCII, and a
# leading "-" makes argparse take the value for an option of its own (unless
# it holds a blank).
SECRETS = {
    "backslash": "Zq\\7pw",
    "tab": "Zq\t7pw",
    "quotes": "Zq'7\"pw",
    "non-ASCII": "Zq\u00e47pw\u00f6",
    "leading-dash": "-Zq\\7pw",
    "leading-dash-blank": "-Zq 7\\pw",
    # a byte that is not UTF-8 reaches sys.argv as a lone surrogate, which
    # the console stream writes escaped
    "not-UTF-8": "Zq\udcff7pw",
}
USAGE_SPOKE = ["spoke", "--controller_ip", "127.0.0.1:9", "--spoke_gw_name", "spoke-1"]
# A password that begins with "-" and holds "pass", as the name of a
# password option would.
DASH_PASS = "-Zq\\7Pass"


def option_given(name, form, value):
    if form == "attached":
        return [name + value]
    return [f"{name}={value}"] if form == "inline" else [name, value]


# A misspelt password option that begins with an abbreviation argparse takes
# for that option: what follows the abbreviation may be the password glued
# on, and is masked with the value.
SHOWN_AS = {"--controller_pasword": "--controller_pas", "--controller_pw": "--controller_p",
            "--controller_passwd": "--controller_passw"}


def shown_option(name, form):
    """The words a usage error shows for a password option given in this form."""
    if name in SHOWN_AS:
        return [SHOWN_AS[name] + MASK] + ([MASK] if form == "next-argument" else [])
    return option_given(name, form, MASK)


def looks_like_option(word):
    """Whether a word begins with a dash, a hyphen or a minus."""
    return len(word) > 1 and word != "--" and (
        unicodedata.category(word[0]) == "Pd"
        or any(kind in unicodedata.name(word[0], "") for kind in ("DASH", "HYPHEN", "MINUS")))


def usage_case(situation, form, secret):
    """The command line of one usage error and the error line it must give."""
    head = common("vpc-0")
    # The word after a password option is masked whatever it holds, also
    # after the "=" form: a password typed with a blank and no quotes goes on
    # there.
    if situation == "before the sub-command":
        # The main parser knows no password option.  It takes the first
        # argument that does not look like an option (one with a blank never
        # does) for the sub-command's name.
        given = option_given("--controller_password", form, secret)
        argv = head + given + ["--bogus"] + USAGE_SPOKE
        positional = [word for word in given if not word.startswith("-") or " " in word]
        if positional:
            name = positional[0].replace(secret, MASK)
            shown = f"argument {{spoke,natgw}}: invalid choice: '{name}' (choose from 'spoke', 'natgw')"
        else:
            # the password begins with "-": it may be an option whose own
            # value follows, and the word after it is masked too
            shown = "unrecognized arguments: " + " ".join(option_given("--controller_password", form, MASK))
            shown += " " + MASK
    elif situation.split()[0] in ("misspelt", "pasted", "short"):
        name = situation.split()[-1]
        argv = head + USAGE_SPOKE + option_given(name, form, secret)
        # a word that does not look like an option is shown as the mask
        shown = "unrecognized arguments: " + " ".join(word if looks_like_option(word) else MASK
                                                      for word in shown_option(name, form))
    else:  # amid other unrecognized arguments, a misspelt password option
        argv = head + USAGE_SPOKE + ["--bogus", *option_given("--controller_passwd", form, secret), "--bogus2"]
        shown = "unrecognized arguments: --bogus " + " ".join(shown_option("--controller_passwd", form))
        shown += " " + (MASK if form == "inline" or secret.startswith("-") else "--bogus2")
    return argv, "berthseek: error: " + shown


USAGE_CASES = [
    pytest.param(situation, form, secret, id=f"{situation}-{form}-{key}")
    for situation in ("before the sub-command", "misspelt --controller_pasword", "misspelt --controller_pw",
                      "amid unrecognized arguments")
    for form in ("next-argument", "inline")
    for key, secret in SECRETS.items()
] + [
    # a password that looks like a password option itself: after a password
    # option the next word is the password whatever it holds, and after an
    # unknown one it is masked whole
    *[pytest.param(situation, "next-argument", DASH_PASS, id=f"{situation}-dash-pass")
      for situation in ("before the sub-command", "misspelt --controller_pasword", "amid unrecognized arguments",
                        "pasted \u2013controller_password")],
    # the password option pasted from a document: en dash, em dash, the other
    # dashes and hyphens, the minus sign, their small and fullwidth forms, or
    # no dash; in full or abbreviated
    *[pytest.param(f"pasted {name}", form, SECRETS["backslash"], id=f"pasted {name}-{form}")
      for name in ("\u2013controller_password", "\u2014controller_password", "controller_password",
                   "\u2212\u2212controller_password", "\uff0d\uff0dcontroller_password",
                   "\u2010\u2011controller_pass", "\u2012\u2015controller_passw", "\ufe58controller_p",
                   "\ufe63\ufe63controller_pa")
      for form in ("next-argument", "inline")],
    # a value glued to an unknown short option
    *[pytest.param("short option -p", "attached", SECRETS[key], id=f"short-attached-{key}")
      for key in ("backslash", "quotes", "non-ASCII")],
    # a value that is also a word of the usage text: only the value is masked
    pytest.param("misspelt --controller_pw", "next-argument", "VPC", id="usage-word"),
]


@pytest.fixture(scope="module")
def plain_usage():
    """The usage text the main parser prints, from an error that holds no value."""
    proc = subprocess.run([str(BIN), "--vpc"], capture_output=True, text=True, timeout=60)
    lines = proc.stderr.splitlines()
    assert proc.returncode == 2 and lines[-1] == "berthseek: error: argument --vpc: expected one argument"
    return lines[:-1]


@pytest.mark.parametrize("situation, form, secret", USAGE_CASES)
def test_usage_error_masks_every_form_of_the_password(berthseek, workdir, plain_usage, situation, form, secret):
    argv, shown = usage_case(situation, form, secret)
    run = berthseek(*argv)
    assert run.status == 2
    lines = run.stderr.splitlines()
    # the unknown options named, the value masked whole
    assert lines[-1] == shown
    # the parser's own usage text holds no value: nothing in it is masked
    assert lines[:-1] == plain_usage
    for text in {secret, repr(secret)[1:-1], ascii(secret)[1:-1]}:
        assert text not in run.stdout and text not in lines[-1]
    # stopped before the banner: nothing logged
    assert not (workdir / BACKUP).exists()


# A password option pasted from a document or typed after a slip: a dash or
# a look-alike that argparse does not read as "-", a separator inside the
# word, quotes around it, the word after an abbreviated flag.
PASTED_PASSWORD = "MyS3cret!"
PASTED_FORMS = [
    pytest.param(["--hor", "\u2013controller_pa", PASTED_PASSWORD], id="after-abbreviated-flag"),
    # --info's abbreviation, which the spoke sub-parser does not know
    pytest.param(["--in", "\u2013controller_pa", PASTED_PASSWORD], id="after-unknown-option"),
    *[pytest.param([dashes + "controller_password", PASTED_PASSWORD] if i % 2 else
                   [dashes + "controller_password=" + PASTED_PASSWORD], id=f"U+{ord(dashes[0]):04X}")
      for i, dashes in enumerate(["\u058a", "\u2e3a\u2e3a", "\u301c", "\ufe31\ufe31", "\u00ad", "\u2796\u2796",
                                  "\u02d7", "\u207b\u207b", "\u30fc", "\u2500\u2500"])],
    *[pytest.param(["--controller_password" + sep + PASTED_PASSWORD], id=key)
      for key, sep in (("no-break-space", "\u00a0"), ("blank", " "), ("tab", "\t"), ("colon", ":"))],
    pytest.param(["\u201c--controller_password\u201d", PASTED_PASSWORD], id="curly-quotes"),
    pytest.param(["/controller_password", PASTED_PASSWORD], id="slash"),
    pytest.param(["+controller_password", PASTED_PASSWORD], id="plus"),
    # misspelt, after a character that is no dash: nothing tells it from any
    # other stray word, so no stray word is shown
    pytest.param(["\u2500contoller_password", PASTED_PASSWORD], id="misspelt-after-box-line"),
    pytest.param(["+controler_pass", PASTED_PASSWORD], id="misspelt-after-plus"),
]


@pytest.mark.parametrize("given", PASTED_FORMS)
def test_pasted_password_option_never_shown(berthseek, workdir, given):
    run = berthseek(*common("vpc-0"), *USAGE_SPOKE, *given)
    assert run.status == 2
    assert run.stderr.splitlines()[-1].startswith("berthseek: error: unrecognized arguments: ")
    assert MASK in run.stderr.splitlines()[-1]
    assert PASTED_PASSWORD not in run.everything()
    assert not (workdir / BACKUP).exists()


# A pasted password option where another option's value belongs: the parser
# takes it for that value, and the run would send the password on as a user
# name, an address or a region (and have it quoted back in errors).  Such a
# line is refused by the parser that took the value; nothing runs.
# (the option, and what it is given in place of its value: the pasted option
# alone, glued onto the value, or typed without any dash)
@pytest.mark.parametrize("option, given", [
    ("--controller_user", "\u2013controller_pa={}"), ("--controller_ip", "\u2013controller_pa={}"),
    ("--spoke_gw_name", "\u2013controller_pa={}"), ("--region", "\u2013controller_pa={}"),
    ("--region", "us-east-1\u2013controller_password={}"), ("--region", "us-east-1-controller_password={}"),
    ("--region", "controller_password={}"), ("--controller_user", "admin\u2014controller_p {}")])
def test_pasted_password_option_taken_for_a_value_is_refused(berthseek, classic, api, workdir, option, given):
    spoke = {"--controller_ip": api.lab.address, "--controller_user": "admin", "--spoke_gw_name": "spoke-1"}
    common_words = common(classic["vpc"])
    pasted = [given.format(PASTED_PASSWORD)]
    if option == "--region":
        at = common_words.index("--region")
        common_words[at + 1:at + 2] = pasted
    spoke_words = [w for o, v in spoke.items() for w in ([o, *pasted] if o == option else [o, v])]
    run = berthseek(*common_words, "spoke", *spoke_words, "--controller_password", PASSWORD)
    assert run.status == 2
    assert f"argument {option}: the value holds the controller password option" in run.stderr.splitlines()[-1]
    assert PASTED_PASSWORD not in run.everything() and PASSWORD not in run.everything()
    assert not (workdir / BACKUP).exists()


def test_a_value_that_only_holds_the_password_option_letters_is_taken(berthseek, classic, api):
    # a role, a user and a gateway name of an ordinary shape: the run goes on
    # (the controller then refuses that user)
    words = common(classic["vpc"])
    words[words.index("--assume_role") + 1] = ROLE.rsplit("/", 1)[0] + "/Controller_Prod"
    words += ["--output_test_config", "./controller_prod.json"]
    run = berthseek(*words, "spoke", "--controller_ip", api.lab.address, "--controller_user", "controller_p1",
                    "--spoke_gw_name", "_controller_prod", "--controller_password", PASSWORD)
    assert run.status == 40, run.stderr
    assert "the value holds the controller password option" not in run.everything()
    assert PASSWORD not in run.everything()


def dash_like_characters():
    """Every character the masking takes for a dash: Unicode dash punctuation
    and every character named a dash, a hyphen or a minus."""
    return [chr(c) for c in range(sys.maxunicode + 1)
            if unicodedata.category(chr(c)) == "Pd"
            or any(kind in unicodedata.name(chr(c), "") for kind in ("DASH", "HYPHEN", "MINUS"))]


# Look-alikes that are none of these, and other characters pasted before an option.
LOOK_ALIKES = ["\u2500", "\u30fc", "\u2501", "/", "+", "\u201c", "'", "\u00a0"]
FULL_NAME = "controller_password"
# Names no parser knows, which only a leading dash shows to be options.
MISSPELT = ["contoller_password", "controller-password", "password", "pw", "controler_pass", "ctrl_pass"]
PASSWORDS = ["MyS3cret!", "Zq7pw-x", "-Zq7pw", "Zq\\7pw", "Zq\u00e47pw", "Zq 7pw"]
# Words before the option, each read otherwise by the parsers: flags in full
# and abbreviated, an option of the other parser, an unknown one, an option
# with its value, one waiting for its value.
BEFORE = [[], ["--hor"], ["--horizontal_scaling"], ["--in"], ["--info"], ["--bogus"], ["--spoke_gw_name", "gw-1"],
          ["--controller_user", "admin"], ["-x"], ["--controller_user"], ["--spoke_gw_name"]]
# Those the spoke sub-parser reads as its own: none of them takes the next
# word for a value it would mask anyway.
SPOKE_OWN = [[], ["--hor"], ["--horizontal_scaling"], ["--spoke_gw_name", "gw-1"], ["--controller_user", "admin"]]
AFTER = [[], ["--spoke_gw_name", "gw-1"], ["--hor"], ["--bogus"]]
SPOKE = ["spoke", "--controller_ip", "10.0.0.1"]


def spelled(rng, name):
    """The name in one of the letter cases a reader would take for it."""
    return rng.choice([name, name.upper(), name.title(),
                       "".join(c.upper() if rng.random() < 0.5 else c for c in name),
                       # fullwidth letters, digits and low line
                       "".join(chr(ord(c) + 0xFEE0) if "!" <= c <= "~" else c for c in name)])


def password_option_line(rng, lead):
    """A command line with the password option typed after `lead`, in full or
    abbreviated, in any letter case and form, before or after the
    sub-command, after any words."""
    password = rng.choice(PASSWORDS)
    option = lead + spelled(rng, FULL_NAME[:rng.randint(len("controller_p"), len(FULL_NAME))])
    sep = rng.choice(["=", ":", " ", "\t", "\u00a0", "=\u00a0", "", "\u201d "])
    given = rng.choice([[option, password], [option + sep + password], [option + "\u201d", password],
                        [option + "=", password]])
    before = rng.choice(BEFORE)
    if rng.random() < 0.2:  # read by the main parser
        return common("vpc-0") + before + given + SPOKE, password
    return common("vpc-0") + SPOKE + before + given + rng.choice(AFTER), password


def misspelt_option_line(rng, lead):
    """A command line with a misspelt password option, which only the dash
    that `lead` begins with shows to be an option, and its value as the next
    word or after "="; after the sub-command, where the sub-parser reports it
    with the words after it, and after words of its own."""
    password = rng.choice([p for p in PASSWORDS if not p.startswith("-")])
    option = lead + rng.choice(MISSPELT)
    given = rng.choice([[option, password], [option + "=" + password]])
    return common("vpc-0") + SPOKE + rng.choice(SPOKE_OWN) + given + rng.choice(AFTER), password


def generated_lines():
    rng = random.Random(35)
    dashes = dash_like_characters()
    lines = []
    # every dash in the leading position, before a misspelt name and before the right one
    for dash in dashes:
        lead = dash + rng.choice(["", "", rng.choice(dashes), "-"])
        lines.append(misspelt_option_line(rng, lead))
        lines.append(password_option_line(rng, lead))
    for _ in range(300):
        lead = "".join(rng.choice(dashes + LOOK_ALIKES + ["-", ""]) for _ in range(rng.randint(0, 2)))
        lines.append(password_option_line(rng, lead))
    # the option as the parser takes it, which lets the run go on to the banner
    for _ in range(40):
        option = "--" + FULL_NAME[:rng.randint(len("controller_p"), len(FULL_NAME))]
        password = rng.choice(PASSWORDS)
        given = rng.choice([[option, password], [option + "=" + password]])
        lines.append((common("vpc-0") + SPOKE + rng.choice(SPOKE_OWN) + given + rng.choice(AFTER[:3]), password))
    return lines


def test_generated_command_lines_never_show_the_password(monkeypatch, capsys, caplog):
    """Several hundred command lines in one process: main runs as far as the
    banner (logged through the package logger, which caplog reads here) and
    stops at the AWS session.  Common.initLogLocation is left out: it
    configures a process's logging once, for the whole process; whole runs of
    the program above cover the log file."""
    from ulvena_testlibs.bin import berthseek as program
    monkeypatch.setattr(program.comm, "initLogLocation", lambda folder: None)
    monkeypatch.setattr(program, "start_aws_session", lambda role, profile=None: "no session in this test")
    logger = logging.getLogger("ulvena_testlibs")
    monkeypatch.setattr(logger, "disabled", False)
    monkeypatch.setattr(logger, "propagate", False)
    caplog.set_level(logging.INFO, logger="ulvena_testlibs")
    logger.addHandler(caplog.handler)
    shown, statuses, banners = [], set(), 0
    try:
        for argv, password in generated_lines():
            caplog.clear()
            monkeypatch.setattr(program.sys, "argv", ["berthseek", *argv])
            with pytest.raises(SystemExit) as stop:
                program.main()
            statuses.add(stop.value.code)
            out, err = capsys.readouterr()
            logged = [r.getMessage() for r in caplog.records]
            banners += any(line.startswith("berthseek ") for line in logged)
            text = out + err + "\n".join(logged)
            if any(form in text for form in (password, repr(password)[1:-1], ascii(password)[1:-1])):
                shown.append((argv, text))
    finally:
        logger.removeHandler(caplog.handler)
    assert shown == []
    # usage errors, and runs that logged the banner and stopped at the session
    assert statuses == {1, 2} and banners > 0


def test_horizontally_scaled_spoke(berthseek, scaled, api, workdir):
    run = berthseek(*common(scaled["vpc"]), *spoke_args(api, "hs-1", "--horizontal_scaling"))
    assert run.status == 0, run.stderr
    assert (workdir / BACKUP / "subnet.config").read_text() == expected_file(scaled["records"])
    assert [path for path, _ in list_actions(api.lab)] == ["/v2/api"]
    eni1, eni2 = scaled["enis"]
    p_main, p_a, p_b = scaled["subnets"]
    lines = run.log.splitlines()
    assert any(line.endswith(f"- hs-1 {eni1} assigned to subnet(s):") for line in lines)
    assert any(line.endswith(f"  us-east-1a {p_a} 10.20.40.0/24 private-a") for line in lines)
    assert any(line.endswith(f"  us-east-1b {p_b} 10.20.41.0/24") for line in lines)
    # the main table serves every subnet without an association of its own
    assert any(line.endswith(f"- hs-1-2 {eni2} assigned to subnet(s):") for line in lines)
    assert any(line.endswith(f"  us-east-1a {p_main} 10.20.30.0/24 by-main-table") for line in lines)
    assert any(line.endswith(f"  us-east-1a {scaled['pub']} 10.20.0.0/24") for line in lines)


@pytest.mark.parametrize("layout, name, more", [
    ("classic", "spoke-1", ()),
    ("scaled", "hs-1", ("--horizontal_scaling",)),
])
def test_info_run_lists_and_writes_nothing(request, berthseek, api, workdir, layout, name, more):
    lay = request.getfixturevalue(layout)
    (workdir / BACKUP).mkdir(parents=True)
    (workdir / BACKUP / "subnet.config").write_text("kept\n")
    run = berthseek(*common(lay["vpc"], "--info"), *spoke_args(api, name, *more))
    assert run.status == 0, run.stderr
    assert (workdir / BACKUP / "subnet.config").read_text() == "kept\n"
    assert "test.config:" not in run.log
    eni = lay["enis"][0]
    assert f"- {name} {eni} assigned to subnet(s):" in run.log
    if layout == "classic":
        # each subnet once, although two routes lead to the gateway
        assert run.log.count(f"  us-east-1a {lay['p1']} 10.0.10.0/24 priv-one") == 1
        assert run.log.count(f"  us-east-1a {lay['p3']} 10.0.12.0/24\n") == 1


def test_output_file_already_present(berthseek, classic, api, workdir):
    target = workdir / BACKUP / "sub" / "t.config"
    target.parent.mkdir(parents=True)
    target.write_bytes(b"old content")
    run = berthseek(*common(classic["vpc"], "--output_test_config", "sub/t.config"), *spoke_args(api, "spoke-1"))
    assert run.status == 0
    assert f"- Found {BACKUP}/sub/t.config" in run.log
    assert target.read_bytes() == b"old content"
    assert api.lab.requests == []


def test_output_folders_are_made(berthseek, classic, api, workdir):
    run = berthseek(*common(classic["vpc"], "--output_test_config", "sub/dir/t.config"),
                    *spoke_args(api, "spoke-1"))
    assert run.status == 0, run.stderr
    assert (workdir / BACKUP / "sub/dir/t.config").read_text() == expected_file(classic["records"])


def test_options_taken_by_abbreviation(berthseek, scaled, api, workdir):
    # every option of the main parser and of the spoke sub-parser shortened
    # to a prefix that names it alone
    argv = ["--vp", scaled["vpc"], "--assume", ROLE, "--reg", REGION, "--backup", BACKUP,
            "--output_test_conf", "sub/t.config",
            "spoke", "--controller_i", api.lab.address, "--controller_u", api.username,
            "--controller_password", PASSWORD, "--spoke", "hs-1", "--hor"]
    run = berthseek(*argv)
    assert run.status == 0, run.stderr
    assert (workdir / BACKUP / "sub/t.config").read_text() == expected_file(scaled["records"])
    # --hor: the horizontally scaled road, on the v2 path
    assert [path for path, _ in list_actions(api.lab)] == ["/v2/api"]
    login = [r.form_dict for r in api.lab.requests if r.form_dict.get("action") == "login"]
    assert [(f["username"], f["password"]) for f in login] == [(api.username, PASSWORD)]
    banner = "berthseek " + " ".join(MASK if word == PASSWORD else word for word in argv)
    assert banner in run.stderr.splitlines()


@pytest.mark.parametrize("argv, status, line", [
    (["natgw", "--he"], 0, "usage: berthseek natgw [-h]"),
    (["spoke", "--h"], 2, "berthseek spoke: error: ambiguous option: --h could match --help, --horizontal_scaling"),
], ids=["natgw-help", "spoke-ambiguous"])
def test_sub_command_options_by_abbreviation(berthseek, workdir, argv, status, line):
    run = berthseek(*common("vpc-0"), *argv)
    assert run.status == status
    lines = (run.stdout if status == 0 else run.stderr).splitlines()
    assert line in lines
    assert not (workdir / BACKUP).exists()


def test_a_link_at_the_output_name_is_followed(berthseek, classic, api, workdir):
    """A link to a file still to be made is not "found": as open(path, "w")
    would, the run makes its target and the link stays."""
    (workdir / BACKUP).mkdir(parents=True)
    (workdir / "kept").mkdir()
    (workdir / BACKUP / "t.config").symlink_to("../../kept/t.config")
    run = berthseek(*common(classic["vpc"], "--output_test_config", "t.config"), *spoke_args(api, "spoke-1"))
    assert run.status == 0, run.stderr
    assert os.readlink(workdir / BACKUP / "t.config") == "../../kept/t.config"
    assert (workdir / "kept/t.config").read_text() == expected_file(classic["records"])


@pytest.mark.parametrize("backup", ["./b2", "/tmp/ulvena-berthseek-never"])
def test_backup_folder_must_be_relative(berthseek, classic, api, workdir, backup):
    run = berthseek(*common(classic["vpc"], backup=backup), *spoke_args(api, "spoke-1"), backup=backup)
    assert run.status == 1
    assert f'Please remove the beginning "/" or a "." from backup_folder {backup}' in run.stderr
    assert api.lab.requests == []
    assert not Path(workdir / backup / "subnet.config").exists()


def test_spoke_needs_controller_address(berthseek, classic):
    run = berthseek(*common(classic["vpc"]), "spoke", "--spoke_gw_name", "spoke-1")
    assert run.status == 2
    assert "--controller_ip" in run.stderr


def test_unassumable_role_stops_the_run(berthseek, classic, api, workdir):
    run = berthseek("--vpc", classic["vpc"], "--assume_role", "not-an-arn", "--region", REGION,
                    "--backup_folder", BACKUP, *spoke_args(api, "spoke-1"))
    assert run.status == 1
    assert "Traceback" in run.stderr
    assert not (workdir / BACKUP / "subnet.config").exists()


# ------------------------------------------------------------------ controller failures

def test_controller_refuses_connections(berthseek, classic, api, workdir):
    closed = f"127.0.0.1:{free_port()}"
    argv = spoke_args(api, "spoke-1")
    argv[argv.index(api.lab.address)] = closed
    run = berthseek(*common(classic["vpc"]), *argv)
    assert run.status == 1
    assert "ConnectionError" in run.stderr
    assert PASSWORD not in run.everything()
    assert not (workdir / BACKUP / "subnet.config").exists()


def test_controller_answers_no_json(berthseek, classic, api, workdir):
    api.lab.responder = lambda request: Reply(body=b"<html>maintenance</html>", content_type="text/html")
    run = berthseek(*common(classic["vpc"]), *spoke_args(api, "spoke-1"))
    assert run.status == 40
    assert "Failed to acquire token" in run.log
    assert "Login failed" in run.log
    for name in ("spoke-1", "spoke-1-hagw"):
        assert f"  **Error** Failed to receive transit gateway info for spoke {name}. " in run.log
    # no gateway: the empty test config
    assert (workdir / BACKUP / "subnet.config").read_text() == "[]\n"
    assert PASSWORD not in run.everything()


def test_login_refused(berthseek, classic, api, workdir):
    run = berthseek(*common(classic["vpc"]), *spoke_args(api, "spoke-1", password="wrong-password"))
    assert run.status == 40
    lines = run.log.splitlines()
    assert any(line.endswith(" - Login failed") or line.endswith("Login failed") for line in lines)
    refusal = f"  **Error** Failed to get gateway info from controller. {ControllerApi.CID_REFUSED}"
    assert sum(line.endswith(refusal) for line in lines) == 2
    # the session id sent is the failure text the login gave
    assert {q["CID"] for _, q in list_actions(api.lab)} == {"Login failed"}
    assert (workdir / BACKUP / "subnet.config").read_text() == "[]\n"
    assert "wrong-password" not in run.everything()


# ------------------------------------------------------------------ discovery that cannot finish

@pytest.mark.parametrize("hs", [False, True])
def test_gateway_without_routed_subnet_fails_the_run(berthseek, ec2, api, workdir, hs):
    vpc = ec2.create_vpc(CidrBlock="10.5.0.0/16")["Vpc"]["VpcId"]
    pub = subnet(ec2, vpc, "10.5.0.0/24")
    eni, pub_ip, priv_ip = gateway_interface(ec2, pub)
    api.add_gateway(spoke_entry("lone", priv_ip, pub_ip, pub, "10.5.0.0/24"))
    run = berthseek(*common(vpc), *spoke_args(api, "lone", *(["--horizontal_scaling"] if hs else [])))
    assert run.status == 40
    if hs:
        # the listing is complete before the records fail
        assert f"- lone {eni} assigned to subnet(s):" in run.log
    assert f"  **Error** no route table of the VPC routes to spoke lone ({eni})" in run.log
    assert "test.config:" not in run.log
    assert not (workdir / BACKUP / "subnet.config").exists()


@pytest.mark.parametrize("hs", [False, True])
def test_gateway_address_on_no_interface_fails_the_run(berthseek, ec2, api, workdir, hs):
    vpc = ec2.create_vpc(CidrBlock="10.6.0.0/16")["Vpc"]["VpcId"]
    pub = subnet(ec2, vpc, "10.6.0.0/24")
    api.add_gateway(spoke_entry("ghost", "10.6.0.10", "198.51.100.77", pub, "10.6.0.0/24"))
    run = berthseek(*common(vpc), *spoke_args(api, "ghost", *(["--horizontal_scaling"] if hs else [])))
    assert run.status == 40
    assert "  **Error** no network interface has the public IP 198.51.100.77 of spoke ghost" in run.log
    assert not (workdir / BACKUP / "subnet.config").exists()


def test_unexpected_failure_is_an_error_with_its_reason(berthseek, classic, api, workdir):
    # the controller gives no public address: EC2 refuses the lookup
    api.gateways[0]["public_ip"] = None
    run = berthseek(*common(classic["vpc"]), *spoke_args(api, "spoke-1"))
    assert run.status == 40
    assert "  **Error** Failed to find the subnets of spoke spoke-1. Parameter validation failed" in run.log
    assert "Traceback" in run.log
    assert not (workdir / BACKUP / "subnet.config").exists()


def test_no_sub_command(berthseek, classic):
    run = berthseek(*common(classic["vpc"]))
    assert run.status == 2
    assert "required" in run.stderr and "{spoke,natgw}" in run.stderr


# ------------------------------------------------------------------ the AWS session, in process

@pytest.fixture
def session_cache():
    from ulvena_testlibs.bin import berthseek as program
    program.start_aws_session.cache.clear()
    yield program
    program.start_aws_session.cache.clear()


def test_session_of_the_assumed_role_is_kept(aws, session_cache, monkeypatch):
    program = session_cache
    session, credentials = program.start_aws_session(ROLE)
    assert session.get_credentials().access_key == credentials["AccessKeyId"]
    assert session.get_credentials().token == credentials["SessionToken"]
    # the same arguments within the cache's lifetime: no second role assumption
    monkeypatch.setattr(program, "boto3", None)
    assert program.start_aws_session(ROLE)[0] is session


def test_session_that_cannot_be_built(aws, session_cache, monkeypatch, caplog):
    program = session_cache
    real = boto3.Session

    def session(**kwargs):
        if "aws_access_key_id" in kwargs:
            raise ValueError("broken credentials")
        return real(**kwargs)
    monkeypatch.setattr(program.boto3, "Session", session)
    logger = program.logging.getLogger("ulvena_testlibs")
    monkeypatch.setattr(logger, "disabled", False)
    monkeypatch.setattr(logger, "propagate", False)
    logger.addHandler(caplog.handler)
    try:
        result = program.start_aws_session(ROLE, profile="default")
    finally:
        logger.removeHandler(caplog.handler)
    assert result == "The AWS new session attempt has failed"
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
        ("ERROR", "  **Error** The AWS new session attempt has failed")]
