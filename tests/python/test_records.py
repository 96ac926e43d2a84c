"""What a run tells about each task and about itself: TaskResult records, streamed in the
order tasks end, and the RunReport of the whole run.

Each protocol family has its own stand-in on 127.0.0.1 (tests/support/standin.py): "gpt-..."
models go to the OpenAI one, "claude-..." to the Anthropic one and every other name to Ollama,
so a test scripts each task's answer, delay or silence through the model the task names. Every
run is bounded: requests carry a time-out of a few seconds, awaited runs a limit of their own,
and a silent stand-in lets go of its connection when the test stops it.
"""

from __future__ import annotations

import asyncio
import json
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

import quorvel

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from standin import StandIn, Step, loopback_only_env  # noqa: E402

OPENAI, ANTHROPIC, OLLAMA = "gpt-4o", "claude-3-haiku", "llama3"
# The stand-ins' own answers read "{name}:{model}" with usage 3 in, 5 out.
TEXT = {OPENAI: "o:gpt-4o", ANTHROPIC: "a:claude-3-haiku", OLLAMA: "l:llama3"}
PROVIDER = {OPENAI: "openai", ANTHROPIC: "anthropic", OLLAMA: "ollama"}
RETRY_NOW = [("Retry-After", "0")]
# No awaited run of these tests may take longer.
LIMIT = 10
MOCK_ANSWER = "[Task completed by agent]"


@dataclass
class Services:
    openai: StandIn
    anthropic: StandIn
    ollama: StandIn

    def for_model(self, model: str) -> StandIn:
        if model.startswith("gpt-") or model.startswith("azure:"):
            return self.openai
        if model.startswith("claude-"):
            return self.anthropic
        return self.ollama


@pytest.fixture
def services(monkeypatch):
    found = Services(StandIn(name="o").start(), StandIn(name="a").start(),
                     StandIn(name="l").start())
    env = {**loopback_only_env(),
           "OPENAI_API_KEY": "sk-test", "OPENAI_BASE_URL": found.openai.base_url,
           "ANTHROPIC_API_KEY": "ak-test", "ANTHROPIC_BASE_URL": found.anthropic.base_url,
           "OLLAMA_HOST": found.ollama.base_url}
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    yield found
    for standin in (found.openai, found.anthropic, found.ollama):
        standin.stop()


def compiled_flow(tmp_path: Path, *tasks: tuple[str, str, tuple[str, ...]]) -> str:
    """A compiled workflow of `tasks` ((id, model, ids it depends on) each) in exactly this
    order: a script's tasks come in its table's traversal order, a compiled file's as listed."""
    record = {
        "name": "records", "version": None, "model": "mock", "workers": 4, "bus": "memory",
        "evolution": {"allow_mutations": True, "max_depth": 10, "speculative": False},
        "tasks": [{"id": task_id, "prompt": f"prompt of {task_id}", "model": model,
                   "can_mutate": False, "depends_on": list(after)}
                  for task_id, model, after in tasks],
        "plugins": [], "inputs": {},
    }
    path = tmp_path / "flow.bin"
    path.write_text(json.dumps(record, indent=2), encoding="utf-8")
    return str(path)


def drain(run: quorvel.RunStream) -> tuple[list[quorvel.TaskResult], Exception | None]:
    """The records a blocking stream yields, and the error that ended it, if any."""
    seen = []
    try:
        for record in run:
            seen.append(record)
    except quorvel.QuorvelError as error:
        return seen, error
    return seen, None


async def adrain(run: quorvel.RunStream) -> tuple[list[quorvel.TaskResult], Exception | None]:
    seen = []
    try:
        async for record in run:
            seen.append(record)
    except quorvel.QuorvelError as error:
        return seen, error
    return seen, None


def bounded(awaitable):
    return asyncio.run(asyncio.wait_for(awaitable, LIMIT))


def streamed(mode: str, source, **options):
    """Streams a run to its end, blocking ("sync") or on an event loop ("async"); returns the
    records seen, the error that ended the run (or None) and the stream's report."""
    if mode == "sync":
        run = quorvel.stream(source, **options)
        seen, error = drain(run)
    else:
        run = quorvel.astream(source, **options)
        seen, error = bounded(adrain(run))
    return seen, error, run.report


def wait_until(condition, seconds: float) -> bool:
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def connections_open(standin: StandIn) -> int:
    with standin._lock:
        return len(standin._connections)


def openai_answer(finish: str, prompt_tokens: int, completion_tokens: int) -> dict:
    return {"id": "chatcmpl-r", "object": "chat.completion", "model": OPENAI,
            "choices": [{"index": 0, "message": {"role": "assistant", "content": "answered"},
                         "finish_reason": finish}],
            "usage": {"prompt_tokens": prompt_tokens, "completion_tokens": completion_tokens,
                      "total_tokens": prompt_tokens + completion_tokens}}


def anthropic_answer(stop_reason: str, input_tokens: int, output_tokens: int) -> dict:
    return {"id": "msg_r", "type": "message", "model": ANTHROPIC,
            "content": [{"type": "text", "text": "answered"}], "stop_reason": stop_reason,
            "usage": {"input_tokens": input_tokens, "output_tokens": output_tokens}}


def ollama_answer(**fields) -> dict:
    return {"model": OLLAMA, "response": "answered", "done": True, **fields}


AZURE_ENV = {"AZURE_OPENAI_API_KEY": "azk", "AZURE_OPENAI_ENDPOINT": "{openai}",
             "AZURE_OPENAI_DEPLOYMENT": "dep"}
# Records


# model, the answer, extra variables, then what the record says: provider, input and output
# tokens, finish reason; and the model named in the request's body.
@pytest.mark.parametrize("model, answer, env, provider, tokens, finish, sent", [
    pytest.param(OPENAI, openai_answer("stop", 11, 7), {}, "openai", (11, 7), "stop", OPENAI,
                 id="openai-stop"),
    pytest.param(OPENAI, openai_answer("length", 12, 64), {}, "openai", (12, 64), "length",
                 OPENAI, id="openai-length"),
    pytest.param(OPENAI, openai_answer("tool_calls", 13, 9), {}, "openai", (13, 9),
                 "tool_calls", OPENAI, id="openai-tool_calls"),
    pytest.param("azure:gpt4o-dep", openai_answer("length", 14, 10), AZURE_ENV, "azure-openai",
                 (14, 10), "length", "dep", id="azure-openai-length"),
    pytest.param(ANTHROPIC, anthropic_answer("end_turn", 21, 8), {}, "anthropic", (21, 8),
                 "stop", ANTHROPIC, id="anthropic-end_turn"),
    pytest.param(ANTHROPIC, anthropic_answer("max_tokens", 22, 64), {}, "anthropic", (22, 64),
                 "length", ANTHROPIC, id="anthropic-max_tokens"),
    pytest.param(ANTHROPIC, anthropic_answer("tool_use", 23, 12), {}, "anthropic", (23, 12),
                 "tool_calls", ANTHROPIC, id="anthropic-tool_use"),
    pytest.param(OLLAMA, ollama_answer(prompt_eval_count=31, eval_count=14, done_reason="stop"),
                 {}, "ollama", (31, 14), "stop", OLLAMA, id="ollama-stop"),
    pytest.param(OLLAMA, ollama_answer(prompt_eval_count=32, eval_count=64,
                                       done_reason="length"),
                 {}, "ollama", (32, 64), "length", OLLAMA, id="ollama-length"),
    # The record names the model as the task did, as a TaskError would.
    pytest.param("ollama:llama3", ollama_answer(prompt_eval_count=33, eval_count=15), {},
                 "ollama", (33, 15), None, OLLAMA, id="ollama-prefixed-no-reason"),
    pytest.param(OLLAMA, ollama_answer(), {}, "ollama", (None, None), None, OLLAMA,
                 id="ollama-no-counts"),
    pytest.param(OLLAMA, ollama_answer(prompt_eval_count=34), {}, "ollama", (34, None), None,
                 OLLAMA, id="ollama-input-count-only"),
    pytest.param(OLLAMA, ollama_answer(eval_count=16, done_reason="stop"), {}, "ollama",
                 (None, 16), "stop", OLLAMA, id="ollama-output-count-only"),
])
def test_a_record_says_what_the_service_answered(tmp_path, services, monkeypatch, model, answer,
                                                 env, provider, tokens, finish, sent):
    standin = services.for_model(model)
    for name, value in env.items():
        monkeypatch.setenv(name, value.format(openai=services.openai.base_url))
    standin.script = [Step(body=answer)]

    before = time.time()
    seen, error, report = streamed("sync", compiled_flow(tmp_path, ("t", model, ())), timeout=5)
    after = time.time()

    assert error is None
    (record,) = seen
    assert (record.task_id, record.status, record.text, record.model, record.provider,
            (record.input_tokens, record.output_tokens), record.finish_reason, record.attempts,
            record.error) == ("t", "completed", "answered", model, provider, tokens, finish, 1,
                              None)
    assert before - 0.01 <= record.started_at <= after
    assert 0 < record.latency_s <= after - before
    assert report.status == "completed"
    assert dict(report.tasks) == {"t": record}
    assert dict(report.outputs) == {"t": "answered"}
    (request,) = standin.received()
    assert request.json()["model"] == sent


def test_a_mock_record_carries_the_mock_estimates():
    # No service is configured, so every task goes to the mock: a quarter of the bytes each.
    spec = quorvel.NodeSpec("x" * 40, model="mock")
    before = time.time()
    seen, error, report = streamed("async", [spec])
    after = time.time()
    assert error is None
    (record,) = seen
    assert record == quorvel.TaskResult(
        spec.id, "completed", MOCK_ANSWER, "mock", "mock", 10, len(MOCK_ANSWER) // 4, "stop", 1,
        record.started_at, record.latency_s, None)
    assert before - 0.01 <= record.started_at <= after
    assert (report.status, dict(report.tasks)) == ("completed", {spec.id: record})


# model, the stand-in's script, retries, then the task's status and the requests sent
@pytest.mark.parametrize("model, script, retries, status, attempts", [
    pytest.param(OPENAI, [Step(status=429, headers=RETRY_NOW), Step()], 1, "completed", 2,
                 id="openai-429-then-answer"),
    pytest.param(ANTHROPIC, [Step(status=529, headers=[("retry-after-ms", "0")]), Step()], 3,
                 "completed", 2, id="anthropic-529-then-answer"),
    pytest.param(OLLAMA, [Step(status=503, headers=RETRY_NOW)] * 2 + [Step()], 2, "completed",
                 3, id="ollama-two-503s-then-answer"),
    pytest.param(OPENAI, [Step(status=503, headers=RETRY_NOW, body=b"busy")] * 2, 1, "failed", 2,
                 id="openai-retries-run-out"),
    pytest.param(ANTHROPIC, [Step(status=400, body=b"bad field")], 3, "failed", 1,
                 id="anthropic-lasting-failure"),
])
def test_attempts_count_every_request_sent(tmp_path, services, model, script, retries, status,
                                           attempts):
    standin = services.for_model(model)
    standin.script = list(script)
    seen, error, report = streamed("sync", compiled_flow(tmp_path, ("t", model, ())),
                                   timeout=5, retries=retries)
    (record,) = seen
    assert (record.status, record.attempts, record.model, record.provider) == (
        status, attempts, model, PROVIDER[model])
    assert len(standin.received()) == attempts
    assert report.tasks["t"] == record
    if status == "completed":
        assert error is None
        assert (record.text, record.input_tokens, record.output_tokens) == (TEXT[model], 3, 5)
    else:
        assert isinstance(error, quorvel.TaskError)
        assert str(error) == "Execution error: Task t failed: " + record.error
        assert (record.text, error.provider) == ("", PROVIDER[model])
        assert (record.input_tokens, record.output_tokens, record.finish_reason) == (
            None, None, None)
        assert error.report == report


def test_latency_covers_a_late_answer(tmp_path, services):
    services.anthropic.script = [Step(delay=0.5)]
    before = time.time()
    seen, error, report = streamed("sync", compiled_flow(tmp_path, ("t", ANTHROPIC, ())),
                                   timeout=5)
    after = time.time()
    (record,) = seen
    assert error is None and record.status == "completed"
    assert before - 0.01 <= record.started_at <= after - 0.5
    assert 0.5 <= record.latency_s <= after - before
    assert 0.4 < report.elapsed_s <= after - before


# Runs that fail

# "first" completes; "bad" fails fast in the next wave beside the silent "slow", whose request
# is still out when the run fails; "after" waits for "bad" and never starts.
FAILING = (("first", OPENAI, ()), ("bad", ANTHROPIC, ("first",)), ("slow", OLLAMA, ("first",)),
           ("after", OPENAI, ("bad",)))


def failed_run(entry: str, flow: str, **options):
    """The error, streamed records (None for the run functions) and report of a failing run."""
    if entry in ("stream", "astream"):
        seen, error, report = streamed("sync" if entry == "stream" else "async", flow, **options)
        assert error is not None, "the run did not fail"
        assert error.report is report
        return error, seen, report
    source = quorvel.load_workflow(flow) if entry.startswith("run_workflow") else flow
    fn = getattr(quorvel, entry)
    with pytest.raises(quorvel.TaskError) as raised:
        if entry.endswith("_async"):
            bounded(fn(source, **options))
        else:
            fn(source, **options)
    return raised.value, None, raised.value.report


@pytest.mark.parametrize("entry", ["run", "run_async", "run_workflow", "run_workflow_async",
                                   "stream", "astream"])
def test_a_failed_workflow_raises_with_the_report_of_every_task(tmp_path, services, entry):
    services.anthropic.script = [Step(status=400, body=b"refused", delay=0.3)]
    services.ollama.script = [Step(silence=True)]

    error, seen, report = failed_run(entry, compiled_flow(tmp_path, *FAILING), timeout=10)

    assert type(error) is quorvel.TaskError
    assert (error.task_id, error.model, error.provider, error.status) == (
        "bad", ANTHROPIC, "anthropic", 400)
    assert report.status == "failed"
    assert list(report.tasks) == ["first", "bad", "slow", "after"]
    assert {i: (t.status, t.text) for i, t in report.tasks.items()} == {
        "first": ("completed", TEXT[OPENAI]), "bad": ("failed", ""),
        "slow": ("cancelled", ""), "after": ("skipped", "")}
    assert dict(report.outputs) == {"first": TEXT[OPENAI]}
    bad = report.tasks["bad"]
    assert str(error) == "Execution error: Task bad failed: " + bad.error
    assert bad.error == "Anthropic API error 400 Bad Request: refused"
    assert (bad.model, bad.provider, bad.attempts) == (ANTHROPIC, "anthropic", 1)
    assert bad.latency_s >= 0.3
    first = report.tasks["first"]
    assert (first.provider, first.input_tokens, first.output_tokens) == ("openai", 3, 5)
    assert (report.input_tokens, report.output_tokens) == (3, 5)
    if seen is not None:
        # The stream told each task as it ended, the failure last but for the members the
        # failure cancelled.
        assert [r.task_id for r in seen][:2] == ["first", "bad"]
        assert all(report.tasks[r.task_id] == r for r in seen)
        assert {r.task_id for r in seen[2:]} <= {"slow"}
    # The silent member's request is given up at once, long before its time-out.
    assert len(services.ollama.received()) == 1
    assert wait_until(lambda: connections_open(services.ollama) == 0, 3)
    assert len(services.openai.received()) == 1


def test_a_cancelled_wave_member_still_says_when_it_started_and_what_it_asked(tmp_path,
                                                                                services):
    services.anthropic.script = [Step(status=400, body=b"refused", delay=0.3)]
    services.ollama.script = [Step(silence=True)]
    before = time.time()
    error, _, report = failed_run("stream", compiled_flow(tmp_path, *FAILING), timeout=10)
    slow = report.tasks["slow"]
    assert slow.status == "cancelled"
    assert (slow.model, slow.attempts) == (OLLAMA, 1)
    assert before - 0.01 <= slow.started_at <= time.time()


def test_a_failed_spec_run_streams_the_failure_and_reports_failed(services):
    services.anthropic.script = [Step(status=400, body=b"refused")]
    first = quorvel.NodeSpec("p1", model=OPENAI)
    bad = quorvel.NodeSpec("p2", model=ANTHROPIC, depends_on=[first])
    other = quorvel.NodeSpec("p3", model=OLLAMA, depends_on=[first])
    after = quorvel.NodeSpec("p4", model=OPENAI, depends_on=[bad])
    specs = [first, bad, other, after]

    with pytest.warns(RuntimeWarning):
        seen, error, report = streamed("sync", specs, timeout=5)

    # A spec run goes on past a failed task, and does not raise for it.
    assert error is None
    assert report.status == "failed"
    assert list(report.tasks) == [s.id for s in specs]
    assert [(t.status, t.text) for t in report.tasks.values()] == [
        ("completed", TEXT[OPENAI]), ("failed", ""), ("completed", TEXT[OLLAMA]),
        ("skipped", "")]
    assert dict(report.outputs) == {first.id: TEXT[OPENAI], other.id: TEXT[OLLAMA]}
    failed = [r for r in seen if r.status == "failed"]
    assert failed == [report.tasks[bad.id]]
    assert (failed[0].provider, failed[0].error) == (
        "anthropic", "Anthropic API error 400 Bad Request: refused")
    assert all(report.tasks[r.task_id] == r for r in seen)
    assert len(services.openai.received()) == 1


# Streaming order


@pytest.mark.parametrize("source, mode", [
    ("path", "sync"), ("pathlike", "async"), ("workflow-ir", "sync"), ("workflow-ir", "async"),
    ("specs", "sync"), ("specs", "async"),
])
def test_records_arrive_as_tasks_end_and_the_report_keeps_the_given_order(tmp_path, services,
                                                                          source, mode):
    # Given a, b, c; they end c, a, b.
    services.openai.delay = 0.4
    services.anthropic.delay = 0.8
    models = {"a": OPENAI, "b": ANTHROPIC, "c": OLLAMA}
    if source == "specs":
        specs = [quorvel.NodeSpec(f"prompt of {name}", model=model)
                 for name, model in models.items()]
        subject = specs
        ids = dict(zip(models, (s.id for s in specs)))
    else:
        flow = compiled_flow(tmp_path, *((name, model, ()) for name, model in models.items()))
        subject = {"path": flow, "pathlike": Path(flow),
                   "workflow-ir": quorvel.load_workflow(flow)}[source]
        ids = {name: name for name in models}

    before = time.time()
    seen, error, report = streamed(mode, subject, timeout=5)

    assert error is None
    assert [r.task_id for r in seen] == [ids["c"], ids["a"], ids["b"]]
    assert report.status == "completed"
    assert list(report.tasks) == [ids["a"], ids["b"], ids["c"]]
    assert list(report.outputs.items()) == [(ids[name], TEXT[model])
                                            for name, model in models.items()]
    assert all(report.tasks[r.task_id] == r for r in seen)
    # Each took at least its answer's delay, and all three started before "a" ended.
    records = {name: report.tasks[ids[name]] for name in models}
    assert records["a"].latency_s >= 0.4 and records["b"].latency_s >= 0.8
    a_ended = records["a"].started_at + records["a"].latency_s
    assert all(before - 0.01 <= r.started_at <= a_ended for r in seen)


# Cancellation

# A slow request's time-out; a retry would follow it, and the slow task's dependent after it,
# if the run went on.
SLOW_TIME_OUT = 1.5


def cancellable(tmp_path: Path, kind: str):
    """A run whose "quick" task ends at once and "tick" a moment later, while "slow" waits on a
    silent service and "after" waits for "slow": the source and the id of "quick"."""
    if kind == "specs":
        quick = quorvel.NodeSpec("quick", model=OPENAI)
        tick = quorvel.NodeSpec("tick", model=ANTHROPIC)
        slow = quorvel.NodeSpec("slow", model=OLLAMA)
        after = quorvel.NodeSpec("after", model=OPENAI, depends_on=[slow])
        return [quick, tick, slow, after], quick.id
    flow = compiled_flow(tmp_path, ("quick", OPENAI, ()), ("tick", ANTHROPIC, ()),
                         ("slow", OLLAMA, ()), ("after", OPENAI, ("slow",)))
    return flow, "quick"


def silence_the_slow_task(services: Services) -> None:
    services.ollama.script = [Step(silence=True)]
    # "tick" ends a moment after "quick", so a record arrives while "slow" still waits.
    services.anthropic.delay = 0.3


async def slow_request_out(standin: StandIn) -> None:
    deadline = time.monotonic() + LIMIT
    while not standin.received():
        assert time.monotonic() < deadline, "the slow request never arrived"
        await asyncio.sleep(0.01)


def slow_request_out_blocking(standin: StandIn) -> None:
    assert wait_until(standin.received, LIMIT), "the slow request never arrived"


# Each stops a run after its first record and returns the records seen and the stream, kept
# alive where dropping it is not the point.

async def break_and_drop(source, options, slow):
    seen = []
    async for record in quorvel.astream(source, **options):
        seen.append(record)
        await slow_request_out(slow)
        break
    return seen, None


async def break_and_aclose(source, options, slow):
    seen = []
    run = quorvel.astream(source, **options)
    async for record in run:
        seen.append(record)
        await slow_request_out(slow)
        break
    await run.aclose()
    return seen, run


async def break_out_of_async_with(source, options, slow):
    seen = []
    async with quorvel.astream(source, **options) as run:
        async for record in run:
            seen.append(record)
            await slow_request_out(slow)
            break
    return seen, run


async def cancel_the_consumer(source, options, slow):
    seen = []
    first = asyncio.Event()
    run = quorvel.astream(source, **options)

    async def consume():
        async for record in run:
            seen.append(record)
            first.set()

    consumer = asyncio.ensure_future(consume())
    await asyncio.wait_for(first.wait(), LIMIT)
    await slow_request_out(slow)
    consumer.cancel()
    with pytest.raises(asyncio.CancelledError):
        await consumer
    return seen, run


def leave_a_with_block(source, options, slow):
    seen = []
    with quorvel.stream(source, **options) as run:
        for record in run:
            seen.append(record)
            slow_request_out_blocking(slow)
            break
    return seen, run


def break_and_drop_blocking(source, options, slow):
    seen = []
    for record in quorvel.stream(source, **options):
        seen.append(record)
        slow_request_out_blocking(slow)
        break
    return seen, None


@pytest.mark.parametrize("stop, kind", [
    (break_and_drop, "workflow"), (break_and_aclose, "workflow"),
    (break_out_of_async_with, "workflow"), (cancel_the_consumer, "workflow"),
    (leave_a_with_block, "workflow"), (break_and_drop_blocking, "workflow"),
    (break_out_of_async_with, "specs"), (leave_a_with_block, "specs"),
], ids=lambda value: getattr(value, "__name__", value))
def test_stopping_a_stream_early_cancels_the_run(tmp_path, services, stop, kind):
    silence_the_slow_task(services)
    source, quick = cancellable(tmp_path, kind)
    options = {"timeout": SLOW_TIME_OUT, "retries": 1}
    if asyncio.iscoroutinefunction(stop):
        seen, run = bounded(stop(source, options, services.ollama))
    else:
        seen, run = stop(source, options, services.ollama)

    assert [r.task_id for r in seen] == [quick]
    (slow,) = services.ollama.received()
    # The silent request is given up well before its time-out could end it...
    assert wait_until(lambda: connections_open(services.ollama) == 0,
                      slow.received_at + SLOW_TIME_OUT - 0.5 - time.monotonic())
    # ...and nothing follows: no retry after the time-out (and its back-off under half a
    # second), no start of the task that waits for it.
    time.sleep(max(0.0, slow.received_at + SLOW_TIME_OUT + 1.0 - time.monotonic()))
    assert len(services.ollama.received()) == 1
    assert len(services.openai.received()) == 1
    del run


def test_an_async_stream_yields_a_record_as_soon_as_its_task_ends(services):
    services.ollama.script = [Step(silence=True)]
    quick = quorvel.NodeSpec("quick", model=OPENAI)
    slow = quorvel.NodeSpec("slow", model=OLLAMA)

    async def first_record():
        async with quorvel.astream([quick, slow], timeout=LIMIT) as run:
            async for record in run:
                return record

    # Nothing else happens in the run until the silent request's time-out.
    record = asyncio.run(asyncio.wait_for(first_record(), LIMIT / 2))
    assert (record.task_id, record.status) == (quick.id, "completed")


def test_a_cancelled_run_reports_started_tasks_cancelled_and_the_rest_skipped(tmp_path,
                                                                               services):
    silence_the_slow_task(services)
    source, quick = cancellable(tmp_path, "workflow")
    run = quorvel.stream(source, timeout=5)
    seen = [next(run), next(run)]
    slow_request_out_blocking(services.ollama)
    run.cancel()
    seen_after, error = drain(run)

    assert [r.task_id for r in seen + seen_after] == [quick, "tick"]
    assert type(error) is quorvel.QuorvelError and str(error) == "the run was cancelled"
    report = error.report
    assert report is run.report and report.status == "cancelled"
    assert dict(report.outputs) == {"quick": TEXT[OPENAI], "tick": TEXT[ANTHROPIC]}
    assert {i: t.status for i, t in report.tasks.items()} == {
        "quick": "completed", "tick": "completed", "slow": "cancelled", "after": "skipped"}


# Sums


@pytest.mark.parametrize("engine", ["workflow", "specs"])
def test_the_report_sums_the_counts_that_are_known(tmp_path, services, engine):
    services.openai.script = [Step(body=openai_answer("stop", 11, 7))]
    services.anthropic.script = [Step(body=anthropic_answer("end_turn", 19, 29))]
    # The Ollama answer leaves its counts out; in a spec run, a task after it fails.
    services.ollama.script = [Step(body=ollama_answer()), Step(status=400, body=b"no")]
    if engine == "specs":
        unknown = quorvel.NodeSpec("p3", model=OLLAMA)
        specs = [quorvel.NodeSpec("p1", model=OPENAI), quorvel.NodeSpec("p2", model=ANTHROPIC),
                 unknown, quorvel.NodeSpec("p4", model=OLLAMA, depends_on=[unknown])]
        with pytest.warns(RuntimeWarning):
            seen, error, report = streamed("async", specs, timeout=5)
        assert [t.status for t in report.tasks.values()] == [
            "completed", "completed", "completed", "failed"]
    else:
        flow = compiled_flow(tmp_path, ("o", OPENAI, ()), ("a", ANTHROPIC, ()),
                             ("l", OLLAMA, ()))
        seen, error, report = streamed("sync", flow, timeout=5)
        assert report.status == "completed"
    assert error is None
    tokens = [(t.input_tokens, t.output_tokens) for t in report.tasks.values()]
    assert tokens[:3] == [(11, 7), (19, 29), (None, None)]
    assert (report.input_tokens, report.output_tokens) == (30, 36)
    assert report.input_tokens == sum(i for i, _ in tokens if i is not None)
    assert report.output_tokens == sum(o for _, o in tokens if o is not None)


@pytest.mark.parametrize("kind", ["path", "record", "specs"])
def test_a_blocking_run_cancelled_as_it_starts_still_ends(tmp_path, kind):
    # Cancelled before its coroutine first ran, the run's frame went without the guard that
    # tells the end: `done` stayed False and a reader waiting for the end waited forever.
    flow = tmp_path / "w.quorvel"
    flow.write_text('quorvel.workflow({ name = "w" }).task("t", { prompt = "p" })')
    for _ in range(20):
        if kind == "path":
            source = str(flow)
        elif kind == "record":
            source = quorvel.load_workflow(flow)
        else:
            source = [quorvel.NodeSpec("p")]
        handle = quorvel._core._start(source, blocking=True)
        handle.cancel()
        deadline = time.monotonic() + 10
        while not handle.done and time.monotonic() < deadline:
            handle.wait(0.05)
        assert handle.done
