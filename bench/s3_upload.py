"""Upload of a tree of small files: uploadAllFiles against a plain boto3 loop.

Starts its own AWS emulator (moto server on loopback), makes a tree of 500
small files, and uploads it alternately through ``uploadAllFiles`` and through
a plain ``os.walk`` + ``upload_file`` loop with the same client, emptying the
emulator before every round.  Prints the median wall time of each and their
ratio (target: at most 1.10).  Logging is left unconfigured, so the INFO lines
of uploadAllFiles are dropped by the logging library as in any program that
does not ask for them.

    .venv/bin/python bench/s3_upload.py [rounds]
"""
import os
import pathlib
import statistics
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from lab.aws import MotoServer, aws_environment  # noqa: E402

BUCKET = "bench-uploads"
FILES = 500
FOLDERS = 10


def make_tree(base):
    for i in range(FILES):
        folder = base / "tree" / f"d{i % FOLDERS:02d}"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / f"f{i:03d}.txt").write_text(f"file {i}\n")


def plain_loop(client, base, relative_path, bucket):
    top = f"{base}/{relative_path}"
    for root, _dirs, files in os.walk(top):
        for name in files:
            path = f"{root}/{name}"
            client.upload_file(path, bucket, path[len(base) + 1:])


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    with tempfile.TemporaryDirectory(prefix="bench-s3-") as tmp:
        server = MotoServer(tmp)
        try:
            os.environ.update(aws_environment(tmp, server.url))
            import boto3
            from ulvena_testlibs.bin.core.Globals import Globals
            from ulvena_testlibs.bin.lib.s3 import uploadAllFiles

            Globals.dry_run = False
            base = pathlib.Path(tmp) / "data"
            make_tree(base)
            client = boto3.client("s3")

            def fresh_bucket():
                server.reset()
                client.create_bucket(Bucket=BUCKET)

            def check():
                listed = sum(len(p.get("Contents", [])) for p in
                             client.get_paginator("list_objects_v2").paginate(Bucket=BUCKET))
                if listed != FILES:
                    raise SystemExit(f"expected {FILES} objects, found {listed}")

            timings = {"uploadAllFiles": [], "boto3 loop": []}
            runners = {"uploadAllFiles": uploadAllFiles, "boto3 loop": plain_loop}
            for _ in range(rounds):
                for name, run in runners.items():
                    fresh_bucket()
                    start = time.perf_counter()
                    run(client, str(base), "tree", BUCKET)
                    timings[name].append(time.perf_counter() - start)
                    check()
        finally:
            server.stop()

    ours = statistics.median(timings["uploadAllFiles"])
    plain = statistics.median(timings["boto3 loop"])
    print(f"files per round:        {FILES}")
    print(f"rounds:                 {rounds}")
    print(f"uploadAllFiles median:  {ours:.3f} s")
    print(f"boto3 loop median:      {plain:.3f} s")
    print(f"ratio:                  {ours / plain:.3f} (target <= 1.10)")


if __name__ == "__main__":
    main()
