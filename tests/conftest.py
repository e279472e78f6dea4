pytest_plugins = ["lab.aws", "lab.hosts"]
