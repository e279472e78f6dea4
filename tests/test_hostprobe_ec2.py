"""EC2 instance wrapper against the AWS emulator."""
import boto3
import botocore.exceptions
import pytest

from lab.aws import REGION
from lab.pauses import pauses_through
from ulvena_testlibs.test_utils import hostprobe


@pytest.fixture
def instance_id(aws):
    ec2 = boto3.client("ec2", region_name=REGION)
    image = ec2.describe_images()["Images"][0]["ImageId"]
    return ec2.run_instances(ImageId=image, MinCount=1, MaxCount=1)["Instances"][0]["InstanceId"]


def state_of(instance_id):
    ec2 = boto3.client("ec2", region_name=REGION)
    return ec2.describe_instances(InstanceIds=[instance_id])["Reservations"][0]["Instances"][0]["State"]["Name"]


# time.sleep itself: a pause the wrapper added would show up beside the waiters'.
every_pause = pauses_through("time.sleep")


@pytest.fixture
def sleeps(every_pause):
    """Pauses of the AWS library's waiters, recorded instead of waited."""
    return every_pause.pauses


def test_stop_wait_start_wait(instance_id, records, sleeps):
    vm = hostprobe.EC2(region=REGION, instance_id=instance_id)

    vm.stop_ec2_ins()
    assert vm.wait_until_stopped_ec2_ins() is None
    assert state_of(instance_id) == "stopped"
    vm.start_ec2_ins()
    vm.wait_until_running_ec2_ins()
    assert state_of(instance_id) == "running"

    lines = records.lines()
    assert [level for level, _ in lines] == ["INFO"] * 8
    msgs = [m for _, m in lines]
    assert msgs[0] == "START: Get Stop Instance"
    assert msgs[1].startswith("ENDED: Get Stop Instance response: {'StoppingInstances': [{")
    assert instance_id in msgs[1]
    assert msgs[2:4] == ["START: Get Wait Unitl Instance Stopped", "ENDED: Instance current state is:stopped"]
    assert msgs[4] == "START: Get Start Instance"
    assert msgs[5].startswith("ENDED: Get Start Instance response:: {'StartingInstances': [{")
    assert msgs[6:] == ["START: Get Wait Unitl Instance Running", "ENDED: Instance current state is:running"]


def test_refused_stop_logs_traceback_and_ends_with_none(aws, records):
    vm = hostprobe.EC2(region=REGION, instance_id="i-0123456789abcdef0")

    assert vm.stop_ec2_ins() is None

    lines = records.lines()
    assert len(lines) == 3
    assert lines[0] == ("INFO", "START: Get Stop Instance")
    level, text = lines[1]
    assert level == "ERROR"
    assert text.startswith("Traceback (most recent call last):\n")
    assert "InvalidInstanceID.NotFound" in text and text.endswith("\n")
    assert lines[2] == ("INFO", "ENDED: Get Stop Instance response: None")


def test_wait_the_waiter_gives_up_on(instance_id, records, sleeps):
    vm = hostprobe.EC2(region=REGION, instance_id=instance_id)
    vm.stop_ec2_ins()
    records.clear()

    assert vm.wait_until_running_ec2_ins() is None

    lines = records.lines()
    assert [level for level, _ in lines] == ["INFO", "ERROR", "INFO"]
    assert "WaiterError" in lines[1][1] and "Max attempts exceeded" in lines[1][1]
    assert lines[2][1] == "ENDED: Instance current state is:stopped"
    # The library's own polling, not one of the wrapper's.
    assert sleeps and set(sleeps) == {15}


def test_interrupt_still_logs_the_end_line(instance_id, records, monkeypatch):
    vm = hostprobe.EC2(region=REGION, instance_id=instance_id)

    def interrupted():
        raise KeyboardInterrupt

    monkeypatch.setattr(vm.ec2_ins, "start", interrupted)
    with pytest.raises(KeyboardInterrupt):
        vm.start_ec2_ins()
    assert records.lines() == [("INFO", "START: Get Start Instance"),
                                     ("INFO", "ENDED: Get Start Instance response:: None")]


@pytest.mark.parametrize("profile, used", [(None, "default"), ("default", "default")])
def test_constructor_sets_up_the_default_session(aws, monkeypatch, profile, used):
    seen = []
    real = boto3.setup_default_session

    def spy(**kwargs):
        seen.append(kwargs)
        real(**kwargs)

    monkeypatch.setattr(boto3, "setup_default_session", spy)
    vm = hostprobe.EC2(profile, REGION, "i-0abc")

    assert seen == [{"profile_name": used}]
    assert boto3.DEFAULT_SESSION.profile_name == used
    assert list(vars(vm)) == ["logger", "profile_name", "region_name", "instance_id", "ec2", "ec2_ins"]
    assert vm.logger.name == "ulvena_testlibs.test_utils.hostprobe"
    assert (vm.profile_name, vm.region_name, vm.instance_id) == (profile, REGION, "i-0abc")
    assert vm.ec2.meta.client.meta.region_name == REGION
    assert vm.ec2_ins.id == "i-0abc"


def test_empty_profile_is_passed_on_not_replaced(aws):
    with pytest.raises(botocore.exceptions.ProfileNotFound):
        hostprobe.EC2(profile_name="", region=REGION, instance_id="i-0abc")


def test_no_arguments(aws):
    vm = hostprobe.EC2()
    assert boto3.DEFAULT_SESSION.profile_name == "default"
    assert (vm.profile_name, vm.region_name, vm.instance_id) == (None, "", "")
    assert not hasattr(vm, "region")
