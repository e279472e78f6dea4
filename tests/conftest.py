pytest_plugins = ["lab.aws", "lab.controller", "lab.hosts"]
