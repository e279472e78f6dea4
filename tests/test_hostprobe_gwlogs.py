"""ControllerSSH: the list of the controller's gateways and the collection of
controller and gateway logs, on the lab's controller VM and gateways."""
import json
import tarfile

import pytest

from lab.gateways import CONTROLLER_LOGS, GATEWAY_LOGS, HA, PRIMARY, TRANSIT, sent_lines

INVENTORY = "/etc/localgateway/%s-vpc_name_region.txt"
BAD_NAME = "bad;touch pwned"
OPTION_NAME = "--disable"
TOOL = "/etc/quollix/quollix_cli gateway_ssh_access --enable "


@pytest.fixture
def planted(gateways):
    """Extra files in the controller's inventory folder, removed afterwards;
    every gateway's access opened (the collection itself never opens it)."""
    paths = []

    def plant(name, text="", key_of=None):
        path = name if name.startswith("/") else INVENTORY % name
        gateways.controller.write(path, text, mode=0o644)
        paths.append(path)
        if key_of:
            key = "/var/quollix/%s.pem" % name
            gateways.controller.run("install -m 600 /var/quollix/%s.pem '%s'" % (key_of, key))
            paths.append(key)

    for name in gateways.gateways:
        gateways.controller.run(TOOL + name)
    yield plant
    for path in paths:
        gateways.controller.run("rm -f '%s'" % path)
    gateways.controller.run("rm -f /home/ubuntu/pwned /tmp/pwned")


def members(path):
    with tarfile.open(path, "r:gz") as tar:
        return {m.name: (tar.extractfile(m).read().decode() if m.isfile() else None) for m in tar.getmembers()}


def controller_members():
    out = {"controller": None}
    out.update({"controller/" + p.rsplit("/", 1)[1]: "controller %s\n" % p for p in CONTROLLER_LOGS})
    return out


def gateway_members(name, source=None):
    out = {"gateways/" + name: None}
    out.update({"gateways/%s/%s" % (name, p.rsplit("/", 1)[1]): "%s %s\n" % (source or name, p)
                for p in GATEWAY_LOGS})
    return out


@pytest.fixture
def transfers(controller_ssh, monkeypatch):
    """[(call, remote path)] of the SFTP downloads and closes on the controller
    session, in order; the transfers themselves run as usual."""
    client = controller_ssh.controller.ssh_client
    real_open = client.open_sftp
    calls = []

    def open_sftp():
        sftp = real_open()
        real_get, real_close = sftp.get, sftp.close

        def get(remotepath, localpath, *args, **kwargs):
            calls.append(("get", remotepath))
            return real_get(remotepath, localpath, *args, **kwargs)

        def close():
            calls.append(("close", None))
            return real_close()

        sftp.get, sftp.close = get, close
        return sftp

    monkeypatch.setattr(client, "open_sftp", open_sftp)
    return calls


def test_get_all_gateways_in_listing_order(gateways, planted, controller_ssh, records):
    planted("/etc/localgateway/notes.txt")
    planted("/etc/localgateway/UPPER-VPC_NAME_REGION.TXT")
    # names the callers would hand to root commands: an option of the
    # gateway-access tool, shell characters
    for name in (BAD_NAME, OPTION_NAME):
        planted(name)
    order = gateways.controller.run("ls -U /etc/localgateway").stdout.split("\n")[:-1]
    listed = [n[:-len("-vpc_name_region.txt")] for n in order if n.endswith("-vpc_name_region.txt")]
    assert sorted(listed) == sorted([PRIMARY, HA, TRANSIT, BAD_NAME, OPTION_NAME])
    expected = [n for n in listed if n not in (BAD_NAME, OPTION_NAME)]

    assert controller_ssh.get_all_gateways() == expected
    assert records.lines() == [
        ("ERROR", "invalid gateway name %r in /etc/localgateway, left out of the gateway list" % n)
        for n in listed if n not in expected] + [("INFO", "controller has gateways: %s" % expected)]


def test_download_all_logs(gateways, planted, controller_ssh, records, tmp_path, transfers):
    planted(BAD_NAME, json.dumps({"public_ip": gateways.ip(PRIMARY)}))
    calls = gateways.access_calls()

    assert controller_ssh.download_ulvena_logs(str(tmp_path) + "/", 7) is None

    assert sorted(p.name for p in tmp_path.iterdir()) == ["controller_7.tar.zip", "gateways_7.tar.zip"]
    assert members(tmp_path / "controller_7.tar.zip") == controller_members()
    expected = {"gateways": None}
    for name in (PRIMARY, HA, TRANSIT):
        expected.update(gateway_members(name))
    assert members(tmp_path / "gateways_7.tar.zip") == expected

    # the planted name reached no command; the collection opened no access
    assert ("ERROR", "invalid gateway name %r in /etc/localgateway, left out of the gateway list" % BAD_NAME) \
        in records.lines()
    assert not any(BAD_NAME in line for line in sent_lines(records))
    assert gateways.controller.run("ls /home/ubuntu/pwned /tmp/pwned", check=False).returncode != 0
    assert gateways.access_calls() == calls

    sent = sent_lines(records)
    assert sent[:6] == ["rm -rf /home/ubuntu/logs", "mkdir /home/ubuntu/logs",
                        "rm -rf /home/ubuntu/logs/controller", "mkdir -p /home/ubuntu/logs/controller",
                        "cp /var/log/quollix/*log* /home/ubuntu/logs/controller",
                        "cp /var/log/syslog* /home/ubuntu/logs/controller"]
    assert sent.count("mkdir -p /home/ubuntu/logs/gateways") == 1
    assert ("sudo scp -i /var/quollix/{0}.pem ubuntu@{1}://var/log/quollix/*log* /home/ubuntu/logs/gateways/{0}/"
            .format(TRANSIT, gateways.ip(TRANSIT))) in sent
    assert sent[-2:] == ["cd /home/ubuntu/logs;tar zcvf controller.tar.gz controller",
                         "cd /home/ubuntu/logs;tar zcvf gateways.tar.gz gateways"]
    info = records.messages("INFO")
    assert info.index("*** controller log local path: %s/controller_7.tar.zip" % tmp_path) + 1 == \
        info.index("*** gateways log local path: %s/gateways_7.tar.zip" % tmp_path)
    # the log lines name the controller archive first, the download takes the gateways archive first
    assert transfers == [("get", "/home/ubuntu/logs/gateways.tar.gz"), ("get", "/home/ubuntu/logs/controller.tar.gz"),
                         ("close", None)]
    assert info[-1] == "Successfully Download the file!"


@pytest.mark.parametrize("gws, collected", [
    ([], []),
    ([TRANSIT, PRIMARY], [TRANSIT, PRIMARY]),
])
def test_download_named_gateways(gateways, planted, controller_ssh, records, tmp_path, gws, collected):
    # a prefix without its separator is joined as it is
    controller_ssh.download_ulvena_logs(str(tmp_path / "run"), "x", gws=gws)

    expected = {"gateways": None} if collected else {}
    for name in collected:
        expected.update(gateway_members(name))
    assert members(tmp_path / "rungateways_x.tar.zip") == expected
    assert members(tmp_path / "runcontroller_x.tar.zip") == controller_members()
    assert [m for m in records.messages("INFO") if m.startswith("collect logs for gateway ")] == \
        ["collect logs for gateway " + n for n in collected]
    assert not any(m.startswith("controller has gateways") for m in records.messages())


@pytest.mark.parametrize("name", [BAD_NAME, OPTION_NAME])
def test_collection_refuses_a_name_that_is_no_gateway_name(gateways, planted, controller_ssh, records, name):
    planted(name, json.dumps({"public_ip": gateways.ip(PRIMARY)}), key_of=PRIMARY)
    assert controller_ssh.collect_gateway_logs(name) is None
    assert records.lines() == [("ERROR", "invalid gateway name %r, its logs are not collected" % name)]
    assert gateways.controller.run("ls /home/ubuntu/pwned /tmp/pwned", check=False).returncode != 0


def test_gateway_without_inventory_ends_the_collection(gateways, planted, controller_ssh, records, tmp_path):
    with pytest.raises(IOError):
        controller_ssh.download_ulvena_logs(str(tmp_path) + "/", 1, gws=["nosuch", PRIMARY])
    assert list(tmp_path.iterdir()) == []
    assert "Successfully Download the file!" not in records.messages()
    assert "collect logs for gateway " + PRIMARY not in records.messages()


@pytest.mark.parametrize("lines, copied_from, error", [
    # the last "public_ip" line wins; a trailing comma lies outside the quotes
    (['    "public_ip": "{nowhere}",', '    "public_ip": "{transit}",'], TRANSIT, None),
    # the group runs to the line's last quote: not an address
    (['"public_ip": "{transit}", "private_ip": "{transit}"'], None,
     "invalid public_ip '{transit}\", \"private_ip\": \"{transit}' for gateway gwcopy, its logs are not copied"),
    (['"public_ip": "$(touch /tmp/pwned)"'], None,
     "invalid public_ip '$(touch /tmp/pwned)' for gateway gwcopy, its logs are not copied"),
    (['"vpc_id": "vpc-1"', '"public_ip": {transit}'], None,
     "no public_ip for gateway gwcopy in its inventory file, its logs are not copied"),
    # an IPv6 scope id takes almost any text but "/", and scp hands the remote
    # part to the gateway's shell: a gateway's public address is IPv4
    (['"public_ip": "fe80::1%$(touch pwned)"'], None,
     "invalid public_ip 'fe80::1%$(touch pwned)' for gateway gwcopy, its logs are not copied"),
    (['"public_ip": "fe80::1%x; touch pwned #"'], None,
     "invalid public_ip 'fe80::1%x; touch pwned #' for gateway gwcopy, its logs are not copied"),
    (['"public_ip": "2001:db8::7"'], None,
     "invalid public_ip '2001:db8::7' for gateway gwcopy, its logs are not copied"),
])
def test_gateway_address_from_the_inventory(gateways, planted, controller_ssh, records, lines, copied_from, error):
    values = dict(transit=gateways.ip(TRANSIT), nowhere=gateways.lab.network("gateways").prefix + ".250")
    planted("gwcopy", "".join(line.format(**values) + "\n" for line in lines), key_of=TRANSIT)
    gateways.controller.run("rm -rf /home/ubuntu/logs/gateways/gwcopy; mkdir -p /home/ubuntu/logs/gateways/other",
                            user="ubuntu")

    controller_ssh.collect_gateway_logs("gwcopy")

    copies = [line for line in sent_lines(records) if line.startswith("sudo scp")]
    folder = "/home/ubuntu/logs/gateways/gwcopy/"
    listed = gateways.controller.run("ls -A " + folder, user="ubuntu").stdout.split()
    if copied_from:
        assert len(copies) == 2 and records.messages("ERROR") == []
        assert sorted(listed) == sorted(p.rsplit("/", 1)[1] for p in GATEWAY_LOGS)
        assert gateways.controller.read(folder + "gateway.log") == "%s /var/log/quollix/gateway.log\n" % TRANSIT
    else:
        assert copies == [] and listed == []
        assert records.messages("ERROR") == [error.format(**values)]
    assert gateways.controller.run("ls /home/ubuntu/pwned /tmp/pwned", check=False).returncode != 0
    # the gateways folder was listed and held something: no second mkdir -p
    assert "mkdir -p /home/ubuntu/logs/gateways" not in sent_lines(records)


def test_download_file(gateways, controller_ssh, records, tmp_path):
    target = tmp_path / "syslog-copy"
    assert controller_ssh.download_file("/var/log/syslog", str(target)) is None
    assert target.read_text() == "controller /var/log/syslog\n"
    assert records.messages() == ["download file from remote to local", "Successfully Download the file!"]
    with pytest.raises(IOError):
        controller_ssh.download_file("/var/log/nosuch", str(tmp_path / "x"))

