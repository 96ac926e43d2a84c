"""Soak: many sequential blocking and asynchronous spec runs in one process.

Resident memory after the last call must stay within 10 MB of after the 100th, and the
thread count must come back to its value before the first asynchronous call plus the shared
runtime's threads. Prints the figures; not a test.
"""

import asyncio
import os
import sys
import threading

import quorvel

CALLS = 1000


def rss_mb() -> float:
    with open("/proc/self/statm") as f:
        pages = int(f.read().split()[1])
    return pages * os.sysconf("SC_PAGE_SIZE") / 2**20


def os_threads() -> int:
    return len(os.listdir("/proc/self/task"))


def specs():
    a = quorvel.NodeSpec("a")
    return [a, quorvel.NodeSpec("b", depends_on=[a]), quorvel.NodeSpec("c")]


def soak_blocking():
    at_100 = None
    for i in range(1, CALLS + 1):
        batch = specs()
        out = quorvel.run_specs(batch)
        assert len(out) == 3
        if i == 100:
            at_100 = rss_mb()
    return at_100, rss_mb()


async def soak_async():
    at_100 = None
    for i in range(1, CALLS + 1):
        out = await quorvel.run_specs_async(specs())
        assert len(out) == 3
        if i == 100:
            at_100 = rss_mb()
    return at_100, rss_mb()


def main():
    threads_before = os_threads()
    b100, blast = soak_blocking()
    print(f"soak    blocking: RSS after call 100 {b100:.1f} MB, after call {CALLS} {blast:.1f} MB, "
          f"growth {blast - b100:+.1f} MB (limit 10)")
    threads_after_blocking = os_threads()
    a100, alast = asyncio.run(soak_async())
    print(f"soak    async:    RSS after call 100 {a100:.1f} MB, after call {CALLS} {alast:.1f} MB, "
          f"growth {alast - a100:+.1f} MB (limit 10)")
    threads_end = os_threads()
    cores = os.cpu_count() or 1
    print(f"soak    threads: before {threads_before}, after blocking runs {threads_after_blocking}, "
          f"after async runs {threads_end} (expected {threads_before} + {cores} shared runtime)")
    ok = (blast - b100 <= 10 and alast - a100 <= 10 and threads_after_blocking == threads_before
          and threads_end == threads_before + cores)
    print("soak    " + ("OK" if ok else "OUT OF BOUNDS"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
