"""Process lifetime: leaving the interpreter while runs wait on a model service, and the one
HTTP engine that every run of a process shares.

Each case runs in a fresh interpreter (the exit itself is what is tested) against a stand-in
on 127.0.0.1 (tests/support/standin.py) that answers late.
"""

from __future__ import annotations

import json
import os
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from standin import StandIn  # noqa: E402

from conftest import clean_env  # noqa: E402

# Generous: a clean exit takes well under a second; a hang or a crash is what this catches.
EXIT_TIMEOUT = 30


def unused_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def child_env(standin: StandIn) -> dict[str, str]:
    """Every model goes to `standin`; any other address fails locally."""
    nowhere = f"http://127.0.0.1:{unused_port()}"
    return clean_env(LMSTUDIO_BASE_URL=standin.base_url, http_proxy=nowhere,
                     https_proxy=nowhere, no_proxy="127.0.0.1")


def wait_for_requests(standin: StandIn, count: int, timeout: float = 20) -> None:
    deadline = time.monotonic() + timeout
    while len(standin.received()) < count:
        assert time.monotonic() < deadline, f"{len(standin.received())} of {count} requests arrived"
        time.sleep(0.02)


# Starts one run whose model call the stand-in answers only after 30 s, then waits for a line
# on stdin and leaves the interpreter with the run still waiting (or cancelled first).
LEAVE_DURING_A_CALL = """
import asyncio, sys, threading, time
from quorvel import _core

kind, flow = sys.argv[1], sys.argv[2]

class SlowTeardown:
    # Finalisation that takes a while, as in a real program, gives the waiting thread time
    # to find the interpreter finalising.
    def __del__(self, sleep=time.sleep):
        sleep(0.5)

sys.modules["_slow_teardown"] = SlowTeardown()  # dropped while the interpreter finalises

def blocking():
    if kind == "run_specs":
        _core.run_specs([_core.NodeSpec("slow", "m")])
    else:
        _core.run(flow)

async def start():
    if kind == "run_specs_async":
        return _core.run_specs_async([_core.NodeSpec("slow", "m")])
    return _core.run_async(flow)

async def cancelled():
    fut = await start()
    sys.stdin.readline()
    fut.cancel()
    try:
        await fut
    except asyncio.CancelledError:
        print("cancelled", flush=True)

if kind in ("run_specs", "run"):
    threading.Thread(target=blocking, daemon=True).start()
    sys.stdin.readline()
elif sys.argv[3] == "cancel":
    asyncio.run(cancelled())
else:
    loop = asyncio.new_event_loop()
    fut = loop.run_until_complete(start())
    sys.stdin.readline()
print("leaving", flush=True)
"""


@pytest.mark.parametrize(
    "kind, how",
    [
        # A daemon thread blocked in a run when the interpreter exits.
        ("run_specs", "daemon"),
        ("run", "daemon"),
        # An asynchronous run cancelled during its call, then the interpreter exits.
        ("run_specs_async", "cancel"),
        ("run_async", "cancel"),
        # An asynchronous run still waiting on its call when the interpreter exits.
        ("run_specs_async", "leave"),
        ("run_async", "leave"),
    ],
)
def test_leaving_the_interpreter_during_a_model_call_exits_cleanly(tmp_path, kind, how):
    flow = tmp_path / "slow.quorvel"
    flow.write_text('quorvel.workflow({ model = "m" }).task("t", { prompt = "p" })')
    with StandIn(name="slow", delay=30) as standin:
        proc = subprocess.Popen(
            [sys.executable, "-c", LEAVE_DURING_A_CALL, kind, str(flow), how],
            env=child_env(standin), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True,
        )
        try:
            wait_for_requests(standin, 1)
            out, err = proc.communicate("go\n", timeout=EXIT_TIMEOUT)
        except subprocess.TimeoutExpired:
            pytest.fail(f"the interpreter did not exit within {EXIT_TIMEOUT} s")
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
    assert proc.returncode == 0, err
    expected = "cancelled\nleaving\n" if how == "cancel" else "leaving\n"
    assert out == expected
    assert "FATAL" not in err and "Traceback" not in err, err


# Runs BLOCKING run_specs calls in threads and ASYNC run_specs_async calls on one loop, all at
# once, while sampling the process's threads; prints what it saw as JSON.
MANY_RUNS = """
import asyncio, json, os, sys, threading, time
from quorvel import _core

blocking, concurrent = int(sys.argv[1]), int(sys.argv[2])

def threads():
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except FileNotFoundError:
            pass  # ended meanwhile
    return names

before = threads()
peak = {"threads": 0, "http": 0}
stop = threading.Event()

def sample():
    while not stop.is_set():
        names = threads()
        peak["threads"] = max(peak["threads"], len(names))
        peak["http"] = max(peak["http"], names.count("quorvel-http"))
        time.sleep(0.01)

outputs = []
lock = threading.Lock()

def one_blocking(i):
    spec = _core.NodeSpec(f"blocking {i}", "m")
    out = _core.run_specs([spec])
    with lock:
        outputs.append(out[spec.id])

async def all_async():
    specs = [_core.NodeSpec(f"async {i}", "m") for i in range(concurrent)]
    results = await asyncio.gather(*(_core.run_specs_async([s]) for s in specs))
    with lock:
        outputs.extend(r[s.id] for s, r in zip(specs, results))

sampler = threading.Thread(target=sample)
sampler.start()
workers = [threading.Thread(target=one_blocking, args=(i,)) for i in range(blocking)]
for w in workers:
    w.start()
asyncio.run(all_async())
for w in workers:
    w.join()
stop.set()
sampler.join()
# The last run lets go of the engine just after it returns; its thread then ends.
deadline = time.monotonic() + 5
while "quorvel-http" in threads() and time.monotonic() < deadline:
    time.sleep(0.01)
print(json.dumps({"before": len(before), "peak": peak, "outputs": outputs,
                  "http_after": threads().count("quorvel-http"), "cores": os.cpu_count()}))
"""


def test_concurrent_blocking_and_async_runs_share_one_http_thread():
    blocking, concurrent = 40, 40
    with StandIn(name="slow", delay=1.0) as standin:
        proc = subprocess.run(
            [sys.executable, "-c", MANY_RUNS, str(blocking), str(concurrent)],
            env=child_env(standin), capture_output=True, text=True, timeout=120,
        )
        assert proc.returncode == 0, proc.stderr
        assert len(standin.received()) == blocking + concurrent
    seen = json.loads(proc.stdout)
    assert seen["outputs"] == ["slow:m"] * (blocking + concurrent)
    assert seen["peak"]["http"] == 1
    # Once no run uses it, the engine's thread is gone too.
    assert seen["http_after"] == 0
    # The calling threads, each blocking run's own runtime (one thread per core), the shared
    # runtime, the HTTP thread and the sampler, and a few to spare (a name lookup of libcurl,
    # say): nothing else grows with the number of runs.
    cores = seen["cores"]
    bound = seen["before"] + blocking * (1 + cores) + cores + 1 + 1 + 4
    assert seen["peak"]["threads"] <= bound, seen
