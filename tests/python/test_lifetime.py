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
