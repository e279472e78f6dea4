"""Deploy of 1, 4 and 8 test-config records: how far the record threads overlap.

Starts its own AWS emulator (moto server on loopback) that holds every request
a fixed time before answering (50 ms by default, as a distant AWS endpoint
would), and the lab's address-echo stand-in for the security-group step.  For
each record count it lays out a fresh VPC with that many gateway and private
subnets and times ``deployEc2s`` (shared security groups and key pair, then
one thread per record launching its instance and second interface).  Prints
the median wall time of each count and the ratio 8 records / 1 record
(target: at most 1.5, since the records' requests overlap).

    .venv/bin/python bench/deploy.py [rounds] [latency_ms]
"""
import json
import os
import pathlib
import statistics
import sys
import tempfile
import time
import types

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from lab.aws import MotoServer, aws_environment  # noqa: E402
from lab.echo import echo_pki_in, start_address_echo  # noqa: E402
from lab.testvpc import IMAGE, TestVpc  # noqa: E402

COUNTS = (1, 4, 8)


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    latency_ms = float(sys.argv[2]) if len(sys.argv) > 2 else 50
    with tempfile.TemporaryDirectory(prefix="bench-deploy-") as tmp:
        server = MotoServer(tmp, latency_ms=latency_ms)
        echo = start_address_echo(echo_pki_in(tmp))
        try:
            os.environ.update(aws_environment(tmp, server.url))
            os.environ["REQUESTS_CA_BUNDLE"] = echo.ca_file
            import boto3
            from ulvena_testlibs.bin import benchlaunch

            benchlaunch.PUBLIC_IP_URL = echo.url("/")
            os.chdir(tmp)
            timings = {count: [] for count in COUNTS}
            for _ in range(rounds):
                for count in COUNTS:
                    server.reset()
                    ec2, iam, s3 = boto3.client("ec2"), boto3.client("iam"), boto3.client("s3")
                    vpc = TestVpc(ec2, count)
                    out = pathlib.Path(tmp) / "out.json"
                    args = types.SimpleNamespace(
                        test_config=str(vpc.write_config(pathlib.Path(tmp) / "config.json")),
                        output_test_config=str(out), dry_run=False, key_name=None, ec2_role=None, eip=False,
                        tag_resource=None, instance_type="t3.micro", backup_folder="backup", s3_bucket=None,
                        account=None, image=IMAGE, region=None)
                    os.makedirs("backup", exist_ok=True)
                    ami = ec2.describe_images(Owners=["amazon"], Filters=[{"Name": "name", "Values": [IMAGE]}])[
                        "Images"][0]["ImageId"]
                    start = time.perf_counter()
                    benchlaunch.deployEc2s(ec2, s3, iam, ami, args)
                    timings[count].append(time.perf_counter() - start)
                    deployed = [r for r in json.loads(out.read_text()) if "ec2_2nd_private_ip" in r]
                    if len(deployed) != count:
                        raise SystemExit(f"{count} records: only {len(deployed)} deployed")
        finally:
            echo.stop()
            server.stop()

    print(f"deployEc2s against the emulator with {latency_ms:g} ms per request, median of {rounds} rounds")
    medians = {count: statistics.median(values) for count, values in timings.items()}
    for count, median in medians.items():
        print(f"  {count} record{'s' if count > 1 else ' '}: {median:.3f} s")
    ratio = medians[COUNTS[-1]] / medians[COUNTS[0]]
    print(f"ratio {COUNTS[-1]} records / {COUNTS[0]} record: {ratio:.2f} (target <= 1.5)")


if __name__ == "__main__":
    main()
