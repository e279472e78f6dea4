"""Runs the AWS emulator (moto's server) with the describe filters it lacks.

moto answers a describe filter that it does not implement with an error.  The
lookups under test use the filters below, so the emulator process gets them
before it starts serving; nothing else of moto is changed:

- DescribeNetworkInterfaces "addresses.association.public-ip": the public
  (Elastic) address associated with an interface, as EC2 matches it.

Run as ``python motoserve.py <arguments of moto.server>``.
"""
import os
import sys

# The script's own folder (tests/lab) is first on sys.path; its module names
# must not shadow anything the emulator imports.
_here = os.path.dirname(os.path.abspath(__file__))
sys.path[:] = [p for p in sys.path if os.path.abspath(p or ".") != _here]

from moto.ec2.models.elastic_network_interfaces import NetworkInterface  # noqa: E402

_moto_filter_value = NetworkInterface.get_filter_value


def _filter_value(self, filter_name, method_name=None):
    if filter_name == "addresses.association.public-ip":
        return self.public_ip
    return _moto_filter_value(self, filter_name, method_name)


NetworkInterface.get_filter_value = _filter_value

if __name__ == "__main__":
    from moto.server import main

    main(sys.argv[1:])
