"""Run-wide settings shared by the package's programs and libraries."""


class Globals:
    # Set by benchlaunch from --dry_run; the S3 helpers store nothing while true.
    dry_run = False
    # Path of the output test-config file, set by berthseek before discovery.
    TEST_CONFIG = None
    # NAT-gateway ids beginning with this text name gateways that exist only in
    # history.json.  EC2 gives NAT gateways ids beginning with "nat-".
    VIRTUAL_NATGW = "virtual-natgw-"
