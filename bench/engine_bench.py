"""Engine overhead benchmarks on the mock provider: chain, fan-out and loading.

Each case prints one line: our figure, the same shape in plain Python measured in the same
run, and the ratio. Run through `make bench`; not a test.
"""

from __future__ import annotations

import asyncio
import json
import os
import subprocess
import sys
import tempfile
import textwrap
import time

import quorvel

MOCK_ANSWER = "[Task completed by agent]"


def best_of(n, fn):
    times = []
    for _ in range(n):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


# --- plain-asyncio baselines: the same shapes, a mock answer per task -------------------

async def _mock_call(prompt: str) -> dict:
    await asyncio.sleep(0)
    return {"content": MOCK_ANSWER, "tokens": len(prompt) // 4}


async def asyncio_chain(n: int) -> dict:
    out = {}
    prev = None
    for i in range(n):
        prompt = f"step {i} after {prev}"
        out[i] = (await asyncio.create_task(_mock_call(prompt)))["content"]
        prev = i
    return out


async def asyncio_fanout(n: int, workers: int = 4) -> dict:
    sem = asyncio.Semaphore(workers)
    out = {}

    async def one(i):
        async with sem:
            out[i] = (await _mock_call(f"task {i}"))["content"]

    await asyncio.gather(*(one(i) for i in range(n)))
    return out


def chain_specs(n):
    specs = []
    for i in range(n):
        specs.append(quorvel.NodeSpec(f"step {i}", depends_on=specs[-1:] or None))
    return specs


def bench_chain(n=200):
    specs = chain_specs(n)
    ours = best_of(3, lambda: quorvel.run_specs(specs))
    base = best_of(3, lambda: asyncio.run(asyncio_chain(n)))
    per_step = ours / n * 1e6
    print(f"chain   {n} mock tasks: {per_step:8.1f} us/step (target <= 100)   "
          f"asyncio {base / n * 1e6:6.1f} us/step   ratio {ours / base:6.2f}")


def bench_fanout():
    times = {}
    for n in (1000, 10000):
        specs = [quorvel.NodeSpec(f"task {i}") for i in range(n)]
        times[n] = best_of(3, lambda: quorvel.run_specs(specs))
    base = best_of(3, lambda: asyncio.run(asyncio_fanout(10000)))
    print(f"fanout  10000 mock tasks: {times[10000] / 10000 * 1e6:8.1f} us/task (target <= 20)   "
          f"asyncio {base / 10000 * 1e6:6.1f} us/task   ratio {times[10000] / base:6.2f}")
    print(f"fanout  growth 1k -> 10k: time ratio {times[10000] / times[1000]:.1f} (target <= 12)")
    code = textwrap.dedent(
        """
        import quorvel

        def peak_kb():
            # VmHWM starts afresh with this process, unlike ru_maxrss after fork and exec.
            with open("/proc/self/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        return int(line.split()[1])

        specs = [quorvel.NodeSpec(f"task {i}") for i in range(10000)]
        before = peak_kb()
        quorvel.run_specs(specs)
        print((peak_kb() - before) / 1024)
        """
    )
    grown = float(subprocess.check_output([sys.executable, "-c", code], text=True))
    print(f"fanout  10000 mock tasks: peak memory +{grown:.1f} MB over the interpreter (target <= 100)")


def workflow_script(n: int) -> str:
    lines = ['local wf = quorvel.workflow({ name = "big", model = "mock" })']
    lines.append("for i = 1, %d do" % n)
    lines.append('  wf.task("t" .. i, { prompt = "task " .. i .. " uses {{t" .. (i - 1) .. "}}",'
                 ' depends_on = i > 1 and { "t" .. (i - 1) } or {} })')
    lines.append("end")
    return "\n".join(lines)


def bench_load():
    with tempfile.TemporaryDirectory() as tmp:
        results = {}
        for n in (1000, 10000):
            script = os.path.join(tmp, f"w{n}.quorvel")
            with open(script, "w") as f:
                f.write(workflow_script(n))
            compiled = quorvel.compile(script)
            results[n] = (
                best_of(5, lambda: quorvel.load_workflow(script)),
                best_of(5, lambda: quorvel.load_workflow(compiled)),
            )
        with open(compiled, "rb") as f:
            data = f.read()
        base = best_of(5, lambda: json.loads(data))
        script_t, compiled_t = results[10000]
        print(f"load    10000-task script:   {script_t * 1e3:7.1f} ms (target <= 100)   "
              f"json.loads {base * 1e3:6.1f} ms   ratio {script_t / base:6.2f}")
        print(f"load    10000-task compiled: {compiled_t * 1e3:7.1f} ms (target <= 20)    "
              f"json.loads {base * 1e3:6.1f} ms   ratio {compiled_t / base:6.2f}")
        print(f"load    growth 1k -> 10k: script x{script_t / results[1000][0]:.1f}, "
              f"compiled x{compiled_t / results[1000][1]:.1f} (linear is ~10)")


def main(argv):
    cases = {"chain": bench_chain, "fanout": bench_fanout, "load": bench_load}
    for name in argv or cases:
        cases[name]()


if __name__ == "__main__":
    main(sys.argv[1:])
