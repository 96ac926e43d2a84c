"""Workflow runs against model-service stand-ins on 127.0.0.1.

The providers are chosen through the environment, which a run reads when it starts: the
LM Studio variable makes that provider take every model, and "litellm:" models go to the
LiteLLM stand-in. Proxy variables point at a loopback port where nobody listens, so a request
that goes anywhere but the stand-ins fails locally instead of leaving the machine.
"""

from __future__ import annotations

import asyncio
import json
import os
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

import quorvel
from conftest import clean_env

SUPPORT = Path(__file__).resolve().parents[1] / "support"
sys.path.insert(0, str(SUPPORT))
from standin import StandIn, loopback_only_env, unused_port  # noqa: E402

MARKER = "\u2026[truncated]"


@pytest.fixture(autouse=True)
def loopback_only(monkeypatch):
    for name, value in loopback_only_env().items():
        monkeypatch.setenv(name, value)


@pytest.fixture(scope="module")
def standin_pool():
    # Stopping a recording stand-in takes half a second, so the tests of this file share a few.
    pool: list[StandIn] = []
    yield pool
    for s in pool:
        s.stop()


@pytest.fixture
def standins(standin_pool):
    """Hands out recording stand-ins configured afresh, each with no request recorded."""
    handed = 0

    def make(name: str, status: int = 200, body: bytes | None = None,
             delay: float = 0.0) -> StandIn:
        nonlocal handed
        if handed == len(standin_pool):
            standin_pool.append(StandIn().start())
        s = standin_pool[handed]
        handed += 1
        s.name, s.status, s.body, s.delay = name, status, body, delay
        s.requests.clear()
        return s

    return make


def write_flow(tmp_path, text: str, name: str = "flow.quorvel") -> str:
    path = tmp_path / name
    path.write_text(textwrap.dedent(text), encoding="utf-8")
    return str(path)


def chat_answer(content: str | None) -> bytes:
    """An OpenAI-style chat answer whose message content is `content`, in raw UTF-8."""
    return json.dumps({
        "choices": [{"message": {"role": "assistant", "content": content},
                     "finish_reason": "stop"}],
        "usage": {"prompt_tokens": 1, "completion_tokens": 1}, "model": "m",
    }, ensure_ascii=False).encode()


def sent(standin: StandIn) -> list[tuple[str, str]]:
    """(model, prompt) of every request the stand-in received, in arrival order."""
    return [(r.json()["model"], r.json()["messages"][0]["content"]) for r in standin.received()]


class FastStandIn:
    """OpenAI-style chat stand-in on one asyncio loop, for thousands of concurrent requests.

    Answers "echo:{prompt}" at once, except that a request for a model in `held` is answered
    only after release() (or stop()). Records each request body. (The recording stand-in runs
    a thread per connection behind a listen queue of five, far too slow for 10,000 requests.)
    """

    def __init__(self, held: tuple[str, ...] = ()):
        self.held = set(held)
        self.bodies: list[dict] = []
        self.held_arrived = threading.Event()
        self.held_connection_closed = threading.Event()
        self._loop = asyncio.new_event_loop()
        self._release: asyncio.Event | None = None
        self._transports: set[asyncio.Transport] = set()
        self._server = None
        self._thread: threading.Thread | None = None

    @property
    def base_url(self) -> str:
        return f"http://127.0.0.1:{self._server.sockets[0].getsockname()[1]}"

    def start(self) -> "FastStandIn":
        async def serve():
            self._release = asyncio.Event()
            self._server = await self._loop.create_server(
                lambda: _Connection(self), "127.0.0.1", 0, backlog=4096)

        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._thread.start()
        asyncio.run_coroutine_threadsafe(serve(), self._loop).result(10)
        return self

    def release(self) -> None:
        self._loop.call_soon_threadsafe(self._release.set)

    def stop(self) -> None:
        def shut():
            self._release.set()
            self._server.close()
            for transport in list(self._transports):
                transport.close()
            self._loop.call_later(0.05, self._loop.stop)

        self._loop.call_soon_threadsafe(shut)
        self._thread.join(10)
        self._loop.close()

    def __enter__(self) -> "FastStandIn":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def _answer(self, connection: "_Connection", body: bytes) -> None:
        request = json.loads(body)
        self.bodies.append(request)
        model = request["model"]
        payload = json.dumps({
            "choices": [{"message": {"content": "echo:" + request["messages"][-1]["content"]},
                         "finish_reason": "stop"}],
            "usage": {"prompt_tokens": 1, "completion_tokens": 1}, "model": model,
        }).encode()
        reply = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                 + str(len(payload)).encode() + b"\r\n\r\n" + payload)
        if model not in self.held:
            connection.transport.write(reply)
            return
        connection.holds_request = True
        self.held_arrived.set()

        async def later():
            await self._release.wait()
            if not connection.transport.is_closing():
                connection.transport.write(reply)

        self._loop.create_task(later())


class _Connection(asyncio.Protocol):
    def __init__(self, owner: FastStandIn):
        self.owner = owner
        self.buffer = bytearray()
        self.holds_request = False
        self.transport: asyncio.Transport | None = None

    def connection_made(self, transport):
        self.transport = transport
        self.owner._transports.add(transport)

    def connection_lost(self, exc):
        self.owner._transports.discard(self.transport)
        if self.holds_request and not self.owner._release.is_set():
            self.owner.held_connection_closed.set()

    def data_received(self, data):
        self.buffer += data
        while (end := self.buffer.find(b"\r\n\r\n")) >= 0:
            length = 0
            for line in bytes(self.buffer[:end]).split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            if len(self.buffer) < end + 4 + length:
                return
            body = bytes(self.buffer[end + 4:end + 4 + length])
            del self.buffer[:end + 4 + length]
            self.owner._answer(self, body)


def test_outputs_and_inputs_fill_later_prompts(tmp_path, standins, monkeypatch):
    studio = standins(name="studio")
    monkeypatch.setenv("LMSTUDIO_BASE_URL", studio.base_url)
    flow = write_flow(tmp_path, """
        local wf = quorvel.workflow({ name = "p", model = "lmstudio:base" })
        wf.input("topic", { type = "string" })
        wf.task("a", { prompt = "about {{topic}} {{a}}", model = "lmstudio:alpha" })
        wf.task("b", { prompt = "after {{a}} on {{topic}}; {{nobody}} {{ a }} {{topic",
                       depends_on = { "a" } })
        wf.task("c", { prompt = "{{a}}+{{b}}={{topic}}{{topic}}", depends_on = { "a", "b" } })
    """)

    # An input named like a task fills prompts until that task's output replaces it.
    out = quorvel.run(flow, {"topic": "graphs", "a": "input a"})

    assert out == {"a": "studio:alpha", "b": "studio:base", "c": "studio:base"}
    # Each wave waits for the one before, so the stand-in sees the three in order.
    assert sent(studio) == [
        ("alpha", "about graphs input a"),
        ("base", "after studio:alpha on graphs; {{nobody}} {{ a }} {{topic"),
        ("base", "studio:alpha+studio:base=graphsgraphs"),
    ]


@pytest.mark.parametrize("output, in_context", [
    pytest.param("x" * 1000, "x" * 400 + MARKER, id="ascii"),
    pytest.param("y" * 398 + "\u00e9", "y" * 398 + "\u00e9", id="exactly-400-bytes"),
    # Byte 400 falls inside a character: the whole character is left out.
    pytest.param("a" + "\u00e9" * 300, "a" + "\u00e9" * 199 + MARKER, id="two-byte-at-cut"),
    pytest.param("ab" + "\u20ac" * 200, "ab" + "\u20ac" * 132 + MARKER, id="three-byte-at-cut"),
    pytest.param("abc" + "\U0001F600" * 120, "abc" + "\U0001F600" * 99 + MARKER,
                 id="four-byte-at-cut"),
    # An inserted output is never scanned for placeholders again.
    pytest.param("see {{topic}} and {{a}}", "see {{topic}} and {{a}}", id="placeholders-in-output"),
    pytest.param(None, "", id="null-content"),
])
def test_long_outputs_reach_later_prompts_shortened(tmp_path, standins, monkeypatch,
                                                    output, in_context):
    writer = standins(name="writer", body=chat_answer(output))
    studio = standins(name="studio")
    monkeypatch.setenv("LITELLM_BASE_URL", writer.base_url)
    monkeypatch.setenv("LMSTUDIO_BASE_URL", studio.base_url)
    flow = write_flow(tmp_path, """
        local wf = quorvel.workflow({ name = "s", model = "lmstudio:next" })
        wf.task("a", { prompt = "write", model = "litellm:long" })
        wf.task("b", { prompt = "[{{a}}] {{topic}}", depends_on = { "a" } })
    """)

    out = quorvel.run(flow, {"topic": "graphs"})

    assert out == {"a": output or "", "b": "studio:next"}
    assert sent(writer) == [("long", "write")]
    assert sent(studio) == [("next", f"[{in_context}] graphs")]


@pytest.mark.parametrize("entry", ["run", "run_workflow of the compiled file"])
def test_tasks_without_a_model_use_the_workflows(tmp_path, standins, monkeypatch, entry):
    lite = standins(name="lite")
    studio = standins(name="studio")
    monkeypatch.setenv("LITELLM_BASE_URL", lite.base_url)
    # LM Studio takes every model LiteLLM does not, "mock" included: a task sent with the
    # wrong model would land here.
    monkeypatch.setenv("LMSTUDIO_BASE_URL", studio.base_url)
    with_model = write_flow(tmp_path, """
        local wf = quorvel.workflow({ name = "f", model = "litellm:wf" })
        wf.task("plain", { prompt = "p" })
        wf.task("own", { prompt = "o", model = "lmstudio:own" })
        wf.task("later", { prompt = "l {{plain}}", depends_on = { "plain" } })
    """, "with_model.quorvel")
    without_model = write_flow(tmp_path, """
        quorvel.workflow({ name = "d" }).task("t", { prompt = "q" })
    """, "without_model.quorvel")

    def run(path):
        if entry == "run":
            return quorvel.run(path)
        return quorvel.run_workflow(quorvel.load_workflow(quorvel.compile(path)))

    assert run(with_model) == {"plain": "lite:wf", "own": "studio:own", "later": "lite:wf"}
    assert sorted(sent(lite)) == [("wf", "l lite:wf"), ("wf", "p")]
    assert sent(studio) == [("own", "o")]

    assert run(without_model) == {"t": "studio:claude-sonnet-4-6"}
    assert sent(studio)[1:] == [("claude-sonnet-4-6", "q")]


FAILING_WAVE = """
    local wf = quorvel.workflow({ name = "fails", model = "lmstudio:quick" })
    wf.task("slow", { prompt = "s", model = "lmstudio:slow" })
    wf.task("quick", { prompt = "q" })
    wf.task("broken", { prompt = "b", model = "litellm:m" })
    wf.task("after", { prompt = "after {{quick}}", depends_on = { "quick" } })
"""


def run_entry(entry: str, path: str) -> dict[str, str]:
    if entry == "run":
        return quorvel.run(path)

    async def wait():
        return await quorvel.run_async(path)

    return asyncio.run(wait())


@pytest.mark.parametrize("entry", ["run", "run_async"])
def test_a_failing_task_ends_the_run_at_once(tmp_path, standins, monkeypatch, entry):
    flow = write_flow(tmp_path, FAILING_WAVE)
    # The short delay lets the other requests of the wave reach their stand-in first.
    broken = standins(name="broken", status=500, body=b"overloaded", delay=0.5)
    monkeypatch.setenv("LITELLM_BASE_URL", broken.base_url)
    with FastStandIn(held=("slow",)) as studio:
        monkeypatch.setenv("LMSTUDIO_BASE_URL", studio.base_url)
        # Only this timer answers "slow", long after a prompt failure would have ended the run.
        hold = threading.Timer(30, studio.release)
        hold.start()
        try:
            start = time.monotonic()
            with pytest.raises(RuntimeError) as err:
                run_entry(entry, flow)
            elapsed = time.monotonic() - start
            withdrawn = studio.held_connection_closed.wait(10)
        finally:
            hold.cancel()

        assert str(err.value) == ("Execution error: Task broken failed: "
                                  "litellm API error 500 Internal Server Error: overloaded")
        assert elapsed < 15, "the failure waited for the slow task of its wave"
        assert studio.held_arrived.is_set(), "the slow task was not running beside the failure"
        assert withdrawn, "the slow request was left running after the run gave up"
        # The next wave never started.
        assert sorted(b["messages"][0]["content"] for b in studio.bodies) == ["q", "s"]


@pytest.mark.parametrize("failure, message", [
    pytest.param({"body": b'{"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":1},'
                          b'"model":"m"}'},
                 "No choices in response", id="no-choices"),
    pytest.param({"status": 404, "body": "no model ✗".encode()},
                 "litellm API error 404 Not Found: no model ✗", id="status-404"),
    pytest.param(None, "error sending request to http://127.0.0.1:{port}/v1/chat/completions",
                 id="connection-refused"),
])
def test_provider_failures_reach_python_with_their_message(tmp_path, standins, monkeypatch,
                                                           failure, message):
    if failure is None:
        port = unused_port()
        monkeypatch.setenv("LITELLM_BASE_URL", f"http://127.0.0.1:{port}")
        message = message.format(port=port)
    else:
        monkeypatch.setenv("LITELLM_BASE_URL", standins(name="broken", **failure).base_url)
    flow = write_flow(tmp_path, """
        local wf = quorvel.workflow({ name = "fails", model = "litellm:m" })
        wf.task("broken", { prompt = "b" })
        wf.task("after", { prompt = "{{broken}}", depends_on = { "broken" } })
    """)

    with pytest.raises(RuntimeError) as err:
        quorvel.run(flow)

    assert str(err.value).startswith(f"Execution error: Task broken failed: {message}")
    if failure is not None:
        assert str(err.value) == f"Execution error: Task broken failed: {message}"


# Runs in a child process (argv: workflow path) so that a client opening a connection per task
# meets the descriptor limit instead of the machine's; prints what the run and stand-in saw.
TEN_THOUSAND = """
import json, os, resource, sys
sys.path.insert(0, {tests!r})
from test_waves_standin import FastStandIn
import quorvel

_, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(1024, hard), hard))
with FastStandIn() as standin:
    os.environ["LMSTUDIO_BASE_URL"] = standin.base_url
    out = quorvel.run(sys.argv[1], {{"topic": "waves"}})
    print(json.dumps({{"out": out, "requests": len(standin.bodies)}}))
"""


def test_a_ten_thousand_task_wave_completes(tmp_path):
    flow = write_flow(tmp_path, """
        local wf = quorvel.workflow({ name = "wide", model = "lmstudio:m" })
        for i = 1, 10000 do wf.task("t" .. i, { prompt = "task " .. i .. " on {{topic}}" }) end
    """)
    code = TEN_THOUSAND.format(tests=str(Path(__file__).resolve().parent))
    env = clean_env(**loopback_only_env())
    done = subprocess.run([sys.executable, "-c", code, flow], env=env, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout.strip().splitlines()[-1])

    assert seen["out"] == {f"t{i}": f"echo:task {i} on waves" for i in range(1, 10001)}
    assert seen["requests"] == 10000
