pytest_plugins = ["lab.aws"]
