"""benchlaunch's top level: its imports, the user-data template, the exception
class, the signatures callers rely on, and the two tag helpers."""
import argparse
import datetime
import inspect
import ipaddress
import json
import logging
import os
import pathlib
import sys
import threading
import time
import traceback
import types

import boto3
import botocore
import jinja2
import pytest
import requests
import retry

from ulvena_testlibs.bin import benchlaunch
from ulvena_testlibs.bin.core.Globals import Globals
from ulvena_testlibs.bin.core.MissingEntryError import MissingEntryError
from ulvena_testlibs.bin.core.RunOutcome import RunOutcome
from ulvena_testlibs.bin.lib.aws import get_latest_amazon_linux_ami
from ulvena_testlibs.bin.lib.s3 import S3BackupCmd
from ulvena_testlibs.bin.lib.sharedkit import Common

IMPORTS = [
    ("boto3", boto3), ("botocore", botocore), ("argparse", argparse), ("json", json),
    ("datetime", datetime.datetime), ("sleep", time.sleep), ("retry", retry.retry), ("Template", jinja2.Template),
    ("sys", sys), ("Thread", threading.Thread), ("traceback", traceback), ("ipaddress", ipaddress),
    ("requests", requests), ("pathlib", pathlib), ("os", os), ("comm", Common), ("RunOutcome", RunOutcome),
    ("S3BackupCmd", S3BackupCmd), ("Globals", Globals), ("MissingEntryError", MissingEntryError),
    ("get_latest_amazon_linux_ami", get_latest_amazon_linux_ami), ("logging", logging),
]


def test_imports_bind_their_names_in_order():
    names = [n for n in vars(benchlaunch) if not n.startswith("__")]
    assert names[:len(IMPORTS)] == [n for n, _ in IMPORTS]
    for name, obj in IMPORTS:
        assert getattr(benchlaunch, name) is obj, name


USER_DATA_LINES = [
    "#!/bin/bash -x",
    "python3.9 -m venv /home/ec2-user/python3-env",
    "source /home/ec2-user/python3-env/bin/activate; pip3 install ulvena-testlibs",
    "cd /home/ec2-user/python3-env/lib/python3.9/site-packages/ulvena_testlibs/test_ping",
    "cat << EOF > ./config.json",
    None,   # the config, checked on its own
    "EOF",
    "source /home/ec2-user/python3-env/bin/activate; python3 -m unittest -v tests.py 2> /tmp/log.txt",
    "aws s3 cp /tmp/result.txt s3://{{s3_bucket}}/result-{{tag}}.txt",
    "aws s3 cp /tmp/log.txt s3://{{s3_bucket}}/log-{{tag}}.txt",
]


def test_user_data_template_is_kept_literal():
    text = benchlaunch.user_data_tmp
    assert text.endswith("\n")
    lines = text.split("\n")[:-1]
    assert len(lines) == 10
    for got, want in zip(lines, USER_DATA_LINES):
        if want is not None:
            assert got == want
    config = lines[5]
    assert config.startswith('{"ping": "') and '", "traceroute": "' in config
    assert config.endswith('", "spoke_gw": "{{spoke_gw_ip}}"}')
    assert list(json.loads(config)) == ["ping", "traceroute", "spoke_gw"]
    # the traceroute target is the ping host's domain
    ping, trace = json.loads(config)["ping"], json.loads(config)["traceroute"]
    assert ping.endswith("." + trace)


def test_exception_class():
    exc = benchlaunch.InvalidParameterValueException
    assert exc.__bases__ == (Exception,)
    assert exc.__module__ == "ulvena_testlibs.bin.benchlaunch"
    assert exc.__name__ == "InvalidParameterValueException"
    assert exc.__doc__ is None
    assert str(exc()) == ""


SIGNATURES = [
    ("start_aws_session", "(assume_role, profile=None)"),
    ("getAllEc2InVpc", "(ec2_client, vpc_id)"),
    ("getEipAllocationId", "(ec2_client, insId, public_ip)"),
    ("getEc2", "(ec2_client, subnet_id)"),
    ("createS3Policy", "(iam_client, args)"),
    ("createEc2Role", "(iam_client, policy_arn)"),
    ("createInstanceProfile", "(iam_client)"),
    ("deleteInstanceProfile", "(iam_client)"),
    ("deleteKeyPair", "(ec2_client, keyname, args)"),
    ("populateTags", "(data, rt_tags)"),
    ("getAwsKey", "(ec2_client, vpcId)"),
    ("createKeyPair", "(ec2_client, s3_client, vpcId, args)"),
    ("createEc2WithRetry", "(ec2_client, data)"),
    ("deduceTag", "(args, test_config=None)"),
    ("getAMIByName", "(ec2_client, args)"),
    ("getAMI", "(ssm_client, args)"),
    ("associateEIP", "(ec2_client, networkInfId, args)"),
    ("releaseEIP", "(ec2_client, eip, eipAllocIp, insId, args)"),
    ("getSgId", "(ec2_client, vpc_id, sg_name)"),
    ("getNetworkInterfaces", "(ec2_client, vpc_id)"),
    ("createSG", "(ec2_client, vpc_id, args)"),
    ("createPrivateInfSG", "(ec2_client, vpc_id, args)"),
    ("deleteSG", "(ec2_client, sgId, args)"),
    ("getVpcId", "(ec2_client, subnet_id)"),
    ("createNetworkfInterface", "(ec2_client, instance_id, subnet_id, sg_id, args)"),
    ("deleteAttachment", "(ec2_client, attachment_id, subnet_id, args)"),
    ("deleteNetworkInterface", "(ec2_client, network_interface_id, args)"),
    ("lookupInf2PrivateIp", "(ec2_client, insId, test_config)"),
]


def test_resource_functions_in_definition_order_with_their_signatures():
    names = [n for n in vars(benchlaunch) if n in dict(SIGNATURES)]
    assert names == [n for n, _ in SIGNATURES]
    for name, signature in SIGNATURES:
        assert str(inspect.signature(getattr(benchlaunch, name))) == signature, name


def test_retry_wrapped_functions_look_like_plain_functions():
    for name in ("createEc2WithRetry", "lookupInf2PrivateIp"):
        fn = getattr(benchlaunch, name)
        assert fn.__name__ == name
        assert fn.__module__ == "ulvena_testlibs.bin.benchlaunch"
    assert benchlaunch.createEc2WithRetry.__doc__ is None
    assert benchlaunch.lookupInf2PrivateIp.__doc__ == (
        "\n    The private IP of an interface just attached to the EC2 takes some time to show up,\n"
        "    thus the retry setup.\n    ")


@pytest.mark.parametrize("data, rt_tags, expected", [
    ([], "key1,value1,key2,value2", [{"Key": "key1", "Value": "value1"}, {"Key": "key2", "Value": "value2"}]),
    ([{"Key": "Name", "Value": "n"}], "key,value", [{"Key": "Name", "Value": "n"}, {"Key": "key", "Value": "value"}]),
    ([], "key, value", [{"Key": "key", "Value": " value"}]),
    ([], "a,,,d", [{"Key": "a", "Value": ""}, {"Key": "", "Value": "d"}]),
])
def test_populate_tags(data, rt_tags, expected):
    assert benchlaunch.populateTags(data, rt_tags) is None
    assert data == expected
    assert all(list(entry) == ["Key", "Value"] for entry in data)


def test_populate_tags_with_an_odd_item_count_keeps_the_complete_pairs():
    data = []
    with pytest.raises(IndexError):
        benchlaunch.populateTags(rt_tags="key1,value1,key2", data=data)
    assert data == [{"Key": "key1", "Value": "value1"}]
    data = []
    with pytest.raises(IndexError):
        benchlaunch.populateTags(data, "")
    assert data == []


@pytest.mark.parametrize("tag, record, expected", [
    ("t", {"gw_name": "g"}, "g-t"),
    (None, {"gw_name": "g"}, "g-"),
    ("", {"gw_name": "g"}, "g-"),
    ("t", None, "-t"),
    (None, None, "-"),
])
def test_deduce_tag(tag, record, expected):
    args = types.SimpleNamespace(tag=tag)
    assert benchlaunch.deduceTag(args, record) == expected
    if record is None:
        assert benchlaunch.deduceTag(args) == expected


def test_deduce_tag_failures():
    with pytest.raises(KeyError):
        benchlaunch.deduceTag(types.SimpleNamespace(tag="t"), {"nat_gw_id": "nat-1"})
    with pytest.raises(AttributeError):
        benchlaunch.deduceTag(types.SimpleNamespace(), {"gw_name": "g"})
