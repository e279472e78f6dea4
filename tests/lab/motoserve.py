"""Runs the AWS emulator (moto's server) brought in line with AWS where the
package depends on it.

The emulator process gets these changes before it starts serving; nothing
else of moto is changed:

- DescribeNetworkInterfaces "addresses.association.public-ip": the public
  (Elastic) address associated with an interface, as EC2 matches it (moto
  answers a describe filter that it does not implement with an error).
- A key pair that EC2 creates reports the fingerprint AWS gives such keys: the
  SHA-1 digest of the private key in PKCS#8 DER form, as colon-separated hex
  pairs.  moto derives it from the public key instead, so a program could
  never find the key file it kept to match the key pair.
- An Elastic IP associated with a network interface that is attached to an
  instance belongs to that instance too (its InstanceId, the "instance-id"
  filter), as in EC2.
- Listing the instance profiles of a role that does not exist is refused with
  NoSuchEntity, as in IAM (moto gives an empty list).

For the benchmarks, ``--latency-ms N`` (before moto's own arguments) holds
every request N milliseconds before it is answered, as a distant AWS endpoint
would.

Run as ``python motoserve.py [--latency-ms N] <arguments of moto.server>``.
"""
import hashlib
import os
import sys
import time

# The script's own folder (tests/lab) is first on sys.path; its module names
# must not shadow anything the emulator imports.
_here = os.path.dirname(os.path.abspath(__file__))
sys.path[:] = [p for p in sys.path if os.path.abspath(p or ".") != _here]

from cryptography.hazmat.primitives import serialization  # noqa: E402

import moto.ec2.models.key_pairs as key_pairs  # noqa: E402
import moto.server  # noqa: E402
from moto.ec2.models.elastic_ip_addresses import ElasticAddressBackend  # noqa: E402
from moto.ec2.models.elastic_network_interfaces import NetworkInterface  # noqa: E402
from moto.iam.models import IAMBackend  # noqa: E402

_moto_filter_value = NetworkInterface.get_filter_value


def _filter_value(self, filter_name, method_name=None):
    if filter_name == "addresses.association.public-ip":
        return self.public_ip
    return _moto_filter_value(self, filter_name, method_name)


_moto_rsa_key_pair = key_pairs.random_rsa_key_pair


def _aws_rsa_key_pair():
    details = _moto_rsa_key_pair()
    material = details["material"]
    key = serialization.load_pem_private_key(material.encode() if isinstance(material, str) else material, None)
    der = key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption())
    digest = hashlib.sha1(der).hexdigest()
    details["fingerprint"] = ":".join(digest[i:i + 2] for i in range(0, len(digest), 2))
    return details


_moto_associate_address = ElasticAddressBackend.associate_address


def _associate_address(self, instance=None, eni=None, *args, **kwargs):
    if instance is None and eni is not None and eni.instance is not None:
        instance = eni.instance
    return _moto_associate_address(self, instance, eni, *args, **kwargs)


_moto_instance_profiles_for_role = IAMBackend.get_instance_profiles_for_role


def _instance_profiles_for_role(self, role_name):
    self.get_role(role_name)    # NoSuchEntity for a role that does not exist
    return _moto_instance_profiles_for_role(self, role_name)


NetworkInterface.get_filter_value = _filter_value
key_pairs.random_rsa_key_pair = _aws_rsa_key_pair
ElasticAddressBackend.associate_address = _associate_address
IAMBackend.get_instance_profiles_for_role = _instance_profiles_for_role


def _serve_with_latency(seconds):
    """moto's server, every request held `seconds` before it is answered."""
    run_simple = moto.server.run_simple

    def delayed_run_simple(host, port, app, *args, **kwargs):
        def delayed(environ, start_response):
            time.sleep(seconds)
            return app(environ, start_response)
        return run_simple(host, port, delayed, *args, **kwargs)

    moto.server.run_simple = delayed_run_simple


if __name__ == "__main__":
    argv = sys.argv[1:]
    if argv[:1] == ["--latency-ms"]:
        latency_ms = float(argv[1])
        argv = argv[2:]
        if latency_ms:
            _serve_with_latency(latency_ms / 1000)
    moto.server.main(argv)
