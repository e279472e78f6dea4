pytest_plugins = ["lab.aws", "lab.controller", "lab.echo", "lab.gateways", "lab.hosts", "lab.metadata",
                  "lab.traffic"]
