"""Newest Amazon Linux image lookup against the AWS emulator.

The emulator's built-in images are all stamped with one creation date, so
this module starts its own emulator with an image catalogue of its own
(moto's MOTO_AMIS_PATH) whose images differ in date, state and architecture.
"""
import json
import logging
import types

import boto3
import pytest

from lab.aws import MotoServer
from ulvena_testlibs.bin.lib import aws

LOGGER = "ulvena_testlibs.bin.lib.aws"


def image(n, name, date, state="available", arch="x86_64"):
    return {"ami_id": f"ami-{n:017x}", "name": name, "creation_date": date, "state": state,
            "architecture": arch, "owner_id": "137112412989", "public": True,
            "virtualization_type": "hvm", "hypervisor": "xen", "root_device_type": "ebs",
            "root_device_name": "/dev/xvda", "image_type": "machine", "description": name}


# listed out of date order on purpose
CATALOGUE = [
    image(1, "al2023-ami-2023.1.20230110-x86_64", "2023-01-10T20:00:00.000Z"),
    image(2, "al2023-ami-2023.6.20241105-x86_64", "2024-11-05T08:30:00.000Z"),
    image(3, "al2023-ami-2023.3.20240201-x86_64", "2024-02-01T10:00:00.000Z"),
    image(4, "al2023-ami-2023.7.20250301-arm64", "2025-03-01T00:00:00.000Z", arch="arm64"),
    image(5, "al2023-ami-2023.8.20250401-x86_64", "2025-04-01T00:00:00.000Z", state="pending"),
    image(6, "amzn2-ami-hvm-2.0.20250101-x86_64", "2025-01-01T00:00:00.000Z"),
    image(7, "tie-second-listed-first", "2024-06-01T00:00:00.000Z"),
    image(8, "tie-first-listed-second", "2024-06-01T00:00:00.000Z"),
]


@pytest.fixture(scope="module")
def ec2(moto_server, tmp_path_factory):
    workdir = tmp_path_factory.mktemp("amis")
    catalogue = workdir / "amis.json"
    catalogue.write_text(json.dumps(CATALOGUE))
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("MOTO_AMIS_PATH", str(catalogue))
        server = MotoServer(str(workdir))
    try:
        yield boto3.client("ec2", endpoint_url=server.url)
    finally:
        server.stop()


@pytest.fixture
def logs(caplog, monkeypatch):
    logger = logging.getLogger(LOGGER)
    monkeypatch.setattr(logger, "disabled", False)
    caplog.set_level(logging.INFO, logger=LOGGER)
    return lambda: [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


def options(image="al2023-ami-2023*", region="us-east-1"):
    return types.SimpleNamespace(image=image, region=region)


@pytest.mark.parametrize("pattern, expected", [
    ("al2023-ami-2023*", 2),                        # newest available x86_64 match
    ("al2023-ami-2023.1.20230110-x86_64", 1),       # no wildcard: that name only
    ("tie-*", 7),                                   # same date: the one listed first
    ("*", 6),                                       # newer pending and arm64 images never count
])
def test_newest_matching_image(ec2, logs, pattern, expected):
    expected_id = f"ami-{expected:017x}"
    assert aws.get_latest_amazon_linux_ami(ec2, options(pattern)) == expected_id
    name = next(i["name"] for i in CATALOGUE if i["ami_id"] == expected_id)
    assert logs() == [("INFO", f"- Found image {name} in us-east-1 with {expected_id}")]


@pytest.mark.parametrize("pattern", ["al2023-ami-2099*", "al2023-ami-2023.7.20250301-arm64",
                                     "al2023-ami-2023.8.20250401-x86_64"])
def test_no_image_logs_an_error_and_exits_1(ec2, logs, pattern):
    with pytest.raises(SystemExit) as stop:
        aws.get_latest_amazon_linux_ami(ec2_client=ec2, args=options(pattern, region=None))
    assert stop.value.code == 1
    assert logs() == [("ERROR", f"**Error** Failed to find image {pattern} in None")]


def test_exit_goes_through_the_module_sys(ec2, monkeypatch):
    exits = []
    monkeypatch.setattr(aws.sys, "exit", exits.append)
    assert aws.get_latest_amazon_linux_ami(ec2, options("nothing*")) is None
    assert exits == [1]
