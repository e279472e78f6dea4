"""Start-up hook of the benchlaunch runs in the tests (this folder goes on
PYTHONPATH of the subprocess, so the interpreter imports it first).

The machine running the tests is no EC2 instance and must not reach public
services: the program's instance metadata URL and its address-echo URL are
pointed at the lab's stand-ins (or at closed loopback ports), named by
LAB_METADATA_URL and LAB_PUBLIC_IP_URL; the echo stand-in's authority comes in
through REQUESTS_CA_BUNDLE.  Nothing else of the program is changed; it then
runs as a user runs it.
"""
import os

if os.environ.get("LAB_METADATA_URL") or os.environ.get("LAB_PUBLIC_IP_URL"):
    from ulvena_testlibs.bin import benchlaunch

    benchlaunch.METADATA_DOCUMENT_URL = os.environ["LAB_METADATA_URL"]
    benchlaunch.PUBLIC_IP_URL = os.environ["LAB_PUBLIC_IP_URL"]
