"""Import time of the package's modules against that of their dependencies.

Each figure is the median wall time of fresh interpreter runs that import
either every built module of the package, or only the third-party libraries
those modules use.  The package's own share is the ratio of the two.

    .venv/bin/python bench/import_time.py [runs]
"""
import importlib.util
import pathlib
import statistics
import subprocess
import sys
import time

DEPENDENCIES = ["boto3", "botocore", "paramiko", "requests", "cachetools", "netaddr",
                "cryptography", "retry", "jinja2", "logging.config", "unittest", "argparse",
                "json", "re", "itertools", "threading", "hashlib", "ipaddress", "pathlib",
                "getpass", "socket", "traceback"]


def package_modules():
    root = pathlib.Path(importlib.util.find_spec("ulvena_testlibs").origin).parent
    names = []
    for so in sorted(root.rglob("*.so")):
        rel = so.relative_to(root.parent).with_name(so.name.split(".")[0])
        names.append(".".join(rel.parts))
    return names


def timed_import(modules):
    code = "import " + ", ".join(modules)
    start = time.perf_counter()
    subprocess.run([sys.executable, "-c", code], check=True)
    return time.perf_counter() - start


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 21
    modules = package_modules()
    timed_import(modules)  # warm the file cache
    timed_import(DEPENDENCIES)
    deps, own = [], []
    for _ in range(runs):  # interleaved, so drift hits both alike
        deps.append(timed_import(DEPENDENCIES))
        own.append(timed_import(DEPENDENCIES + modules))
    deps_median, own_median = statistics.median(deps), statistics.median(own)
    print(f"package modules: {len(modules)} ({', '.join(m.split('.')[-1] for m in modules)})")
    print(f"runs each: {runs}")
    print(f"dependencies only:        {deps_median * 1000:8.1f} ms (median)")
    print(f"dependencies + package:   {own_median * 1000:8.1f} ms (median)")
    print(f"ratio: {own_median / deps_median:.3f} (target <= 1.10)")


if __name__ == "__main__":
    main()
