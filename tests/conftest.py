pytest_plugins = ["lab.aws", "lab.controller"]
