"""The checks a workflow run makes before its first model call, on 10,000-task workflows.

Builds the C++ part (target bench_workflow_checks) in build/bench with cmake from PATH, as
bench/http/run.py does, and runs it: one line per workflow shape with the check time beside
the time to read the same workflow from its compiled file. Run through
`python bench/run.py checks`; not a test.
"""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def build() -> Path:
    out = ROOT / "build" / "bench"
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(out), "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release", "-DQUORVEL_BUILD_BENCH=ON"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(out), "--target", "bench_workflow_checks"],
                   check=True, stdout=subprocess.DEVNULL)
    return out / "bench_workflow_checks"


def main() -> int:
    return subprocess.call([str(build())])


if __name__ == "__main__":
    sys.exit(main())
