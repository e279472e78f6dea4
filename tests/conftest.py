pytest_plugins = ["lab.aws", "lab.controller", "lab.gateways", "lab.hosts"]
