import pytest

pytest_plugins = ["lab.aws", "lab.controller", "lab.echo", "lab.gateways", "lab.hosts", "lab.metadata",
                  "lab.traffic"]


@pytest.fixture(autouse=True)
def _no_public_services(monkeypatch):
    """No test reaches a public service by accident: benchlaunch's
    address-echo and instance-metadata URLs point at a closed loopback port
    unless the test points them at a lab stand-in."""
    from lab.testvpc import closed_url
    from ulvena_testlibs.bin import benchlaunch

    monkeypatch.setattr(benchlaunch, "PUBLIC_IP_URL", closed_url())
    monkeypatch.setattr(benchlaunch, "METADATA_DOCUMENT_URL", closed_url())
