"""Runs every benchmark: `python bench/run.py [name ...]`."""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

BENCHES = {
    "chain": [sys.executable, os.path.join(HERE, "engine_bench.py"), "chain"],
    "fanout": [sys.executable, os.path.join(HERE, "engine_bench.py"), "fanout"],
    "load": [sys.executable, os.path.join(HERE, "engine_bench.py"), "load"],
}

if os.path.exists(os.path.join(HERE, "http", "run.py")):
    BENCHES["http"] = [sys.executable, os.path.join(HERE, "http", "run.py")]
if os.path.exists(os.path.join(HERE, "waves.py")):
    BENCHES["waves"] = [sys.executable, os.path.join(HERE, "waves.py")]
if os.path.exists(os.path.join(HERE, "checks.py")):
    BENCHES["checks"] = [sys.executable, os.path.join(HERE, "checks.py")]
if os.path.exists(os.path.join(HERE, "journal.py")):
    BENCHES["journal"] = [sys.executable, os.path.join(HERE, "journal.py")]
if os.path.exists(os.path.join(HERE, "soak.py")):
    BENCHES["soak"] = [sys.executable, os.path.join(HERE, "soak.py")]


def main(names):
    failed = False
    for name in names or BENCHES:
        print(f"== {name}", flush=True)
        failed |= subprocess.call(BENCHES[name]) != 0
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
