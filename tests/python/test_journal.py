"""Durable runs: the journal a run writes, resuming a run from it, the response cache, and
reading runs back (runs(), inspect_run(), `quorvel runs`, `quorvel inspect`).

The model service is a PromptService on 127.0.0.1 (tests/support/standin.py). It tells requests
apart by the first word of their prompt, and every task's prompt here starts with the task's id;
its answer reads "{task} #{serial}", so a text names the one answer that carried it. The tests
read the journal with the sqlite3 module, read-only, while runs write it and after they end.
Command-line runs happen in child processes with time limits.
"""

from __future__ import annotations

import asyncio
import base64
import json
import os
import random
import re
import sqlite3
import subprocess
import sys
import time
from collections import Counter
from contextlib import closing
from pathlib import Path

import pytest

import quorvel
from conftest import clean_env

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from standin import PromptService, loopback_only_env  # noqa: E402

KEY = "sk-journal-key-5c7e1d"
# A limit for every child process and every awaited run: it is taken as hung past it.
CHILD_LIMIT = 60
DONE = ("completed", "cached")

CHAIN = """
local wf = quorvel.workflow({ name = "chain", model = "gpt-4o" })
wf.input("topic", { type = "string", required = true })
wf.task("a", { prompt = "a about {{topic}}" })
wf.task("b", { prompt = "b from {{a}}", depends_on = { "a" } })
wf.task("c", { prompt = "c from {{b}} on {{topic}}", depends_on = { "b" } })
wf.task("d", { prompt = "d from {{a}}", depends_on = { "a" } })
"""
CHAIN_PROMPTS = {"a": "a about {{topic}}", "b": "b from {{a}}", "c": "c from {{b}} on {{topic}}",
                 "d": "d from {{a}}"}
TOPIC = {"topic": "graphs"}


def fill(template: str, values: dict[str, str]) -> str:
    for name, value in values.items():
        template = template.replace("{{" + name + "}}", value)
    return template


def write(tmp_path: Path, text: str, name: str = "flow.quorvel") -> Path:
    path = tmp_path / name
    path.write_text(text)
    return path


def query(journal: Path, sql: str, *params) -> list[tuple]:
    """The rows of `sql` on the journal, read on a read-only connection of its own."""
    with closing(sqlite3.connect(journal.as_uri() + "?mode=ro", uri=True)) as db:
        return db.execute(sql, params).fetchall()


def integrity(journal: Path) -> list[tuple]:
    return query(journal, "PRAGMA integrity_check")


def task_rows(journal: Path, run_id: str) -> dict[str, tuple]:
    rows = query(journal, "SELECT task_id, status, text FROM tasks WHERE run_id = ?", run_id)
    return {task: (status, text) for task, status, text in rows}


def use_service(monkeypatch, service: PromptService) -> None:
    for name, value in {**loopback_only_env(), "OPENAI_BASE_URL": service.base_url,
                        "OPENAI_API_KEY": KEY}.items():
        monkeypatch.setenv(name, value)


@pytest.fixture(autouse=True)
def no_journal_variable(monkeypatch):
    monkeypatch.delenv("QUORVEL_JOURNAL", raising=False)


@pytest.fixture
def service(monkeypatch):
    with PromptService() as found:
        use_service(monkeypatch, found)
        yield found


def child_env(service: PromptService | None, **extra: str) -> dict[str, str]:
    env = clean_env(**loopback_only_env(), **extra)
    env.pop("QUORVEL_JOURNAL", None)
    if service is not None:
        env.update(OPENAI_BASE_URL=service.base_url, OPENAI_API_KEY=KEY)
    return env


def cli(*args: str, env: dict[str, str]) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "quorvel", *args], env=env,
                          capture_output=True, text=True, timeout=CHILD_LIMIT)


def bounded(awaitable):
    """Runs `awaitable` on a new event loop, failing it after CHILD_LIMIT seconds."""
    return asyncio.run(asyncio.wait_for(awaitable, CHILD_LIMIT))


async def _collect(run: quorvel.RunStream) -> list[quorvel.TaskResult]:
    return [record async for record in run]


def call(entry: str, source, inputs, **options) -> tuple[dict[str, str], str | None, list]:
    """Runs `source` through one of the package's entries: its outputs, its run id when the
    entry tells it, and its records when it streams them."""
    if entry == "run":
        return quorvel.run(source, inputs, **options), None, []
    if entry == "run_async":
        return bounded(quorvel.run_async(source, inputs, **options)), None, []
    if entry in ("run_workflow", "run_workflow_async"):
        flow = None if source is None else quorvel.load_workflow(source)
        if entry == "run_workflow":
            return quorvel.run_workflow(flow, inputs, **options), None, []
        return bounded(quorvel.run_workflow_async(flow, inputs, **options)), None, []
    if entry == "stream":
        run = quorvel.stream(source, inputs, **options)
        records = list(run)
    else:
        run = quorvel.astream(source, inputs, **options)
        records = bounded(_collect(run))
    return {r.task_id: r.text for r in records}, run.run_id, records


# Journalling

ENTRIES = ["run", "run_async", "run_workflow", "run_workflow_async", "stream", "astream"]


@pytest.mark.parametrize("entry", ENTRIES)
def test_a_journalled_run_stores_the_run_its_inputs_options_and_every_task(
    tmp_path, service, entry
):
    flow, journal = write(tmp_path, CHAIN), tmp_path / "runs.sqlite3"
    before = time.time()
    outputs, known_id, _ = call(entry, str(flow), TOPIC, journal=journal, timeout=30, retries=2,
                                max_concurrency=3)
    after = time.time()
    assert sorted(outputs) == ["a", "b", "c", "d"]

    [(run_id, started, ended, status, source_path, source_hash, workflow_json, options_json,
      task_count)] = query(journal, "SELECT run_id, started_at, ended_at, status, source_path, "
                           "source_hash, workflow_json, options_json, task_count FROM runs")
    assert known_id in (None, run_id)
    assert (status, task_count) == ("completed", 4)
    assert before <= started <= ended <= after
    from_file = not entry.startswith("run_workflow")
    assert source_path == (str(flow) if from_file else "")
    assert bool(source_hash) == from_file
    assert [t["id"] for t in json.loads(workflow_json)["tasks"]] == ["a", "b", "c", "d"]
    options = json.loads(options_json)
    assert (options["timeout"], options["retries"], options["max_concurrency"]) == (30, 2, 3)
    assert query(journal, "SELECT position, name, value FROM run_inputs WHERE run_id = ?",
                 run_id) == [(0, "topic", "graphs")]

    sent = {PromptService.tag_of(p): p for p in service.prompts}
    assert sent == {t: fill(CHAIN_PROMPTS[t], {**TOPIC, **outputs}) for t in "abcd"}
    rows = query(journal, "SELECT task_id, status, text, model, provider, input_tokens, "
                 "output_tokens, finish_reason, attempts, error FROM tasks WHERE run_id = ?",
                 run_id)
    assert {row[0]: row[1:] for row in rows} == {
        t: ("completed", outputs[t], "gpt-4o", "openai", len(sent[t].split()), 2, "stop", 1, None)
        for t in "abcd"
    }


ROW = "local wf = quorvel.workflow({ name = \"row\", model = \"gpt-4o\" })\n" + "\n".join(
    f'wf.task("r{i}", {{ prompt = "r{i} go" }})' for i in range(100)
)


@pytest.mark.parametrize("reader", ["stream", "astream"])
def test_each_streamed_record_is_in_the_journal_before_the_caller_gets_it(
    tmp_path, service, reader
):
    # Many quick tasks ending while the caller reads: each record is checked in the file the
    # moment the caller is given it, on a connection of the test's own.
    flow = write(tmp_path, ROW)
    unstored = []
    for trial in range(5):
        journal = tmp_path / f"runs{trial}.sqlite3"
        run = getattr(quorvel, reader)(str(flow), journal=journal, max_concurrency=8)

        def check(record: quorvel.TaskResult) -> None:
            stored = query(journal, "SELECT status, text FROM tasks WHERE run_id = ? AND "
                           "task_id = ?", run.run_id, record.task_id)
            if stored != [(record.status, record.text)]:
                unstored.append((trial, record.task_id, stored))

        if reader == "stream":
            for record in run:
                check(record)
        else:
            async def read() -> None:
                async for record in run:
                    check(record)

            bounded(read())
    assert unstored == []


def test_a_failed_run_is_stored_as_failed_with_each_record(tmp_path, service):
    flow, journal = write(tmp_path, CHAIN), tmp_path / "runs.sqlite3"
    service.failing["b"] = 400
    run = quorvel.stream(str(flow), TOPIC, journal=journal)
    records = []
    with pytest.raises(quorvel.TaskError, match="Task b failed: openai API error 400"):
        for record in run:
            records.append(record)
    told = {r.task_id: r for r in records}
    assert told["b"].status == "failed" and told["a"].status == "completed"
    [(status, ended)] = query(journal, "SELECT status, ended_at FROM runs WHERE run_id = ?",
                              run.run_id)
    assert status == "failed" and ended is not None
    stored = query(journal, "SELECT task_id, status, text, error FROM tasks WHERE run_id = ?",
                   run.run_id)
    # c never started: the run has no record of it.
    assert {row[0]: row[1:] for row in stored} == {
        t: (r.status, r.text, r.error) for t, r in told.items()
    }
    assert "c" not in told


def test_no_key_or_header_value_reaches_the_journal_file(tmp_path, service, monkeypatch):
    user, password = "keyuser", "pw-journal-5d2a"
    monkeypatch.setenv("OPENAI_BASE_URL",
                       service.base_url.replace("://", f"://{user}:{password}@"))
    flow, journal = write(tmp_path, CHAIN), tmp_path / "runs.sqlite3"
    secrets = (KEY.encode(), password.encode(), base64.b64encode(f"{user}:{password}".encode()))

    def journal_bytes() -> bytes:
        return b"".join(p.read_bytes() for p in tmp_path.iterdir()
                        if p.name.startswith(journal.name))

    # The refusal quotes the Authorization header it was sent; the answers are cached too.
    service.failing["b"] = 401
    with pytest.raises(quorvel.TaskError):
        quorvel.run(str(flow), TOPIC, journal=journal, cache=True)
    data = journal_bytes()
    assert b"b refused for" in data  # the quoted refusal was stored
    assert not [s for s in secrets if s in data]
    [(run_id,)] = query(journal, "SELECT run_id FROM runs")
    service.failing.clear()
    quorvel.run(None, resume=run_id, journal=journal, cache=True)
    assert query(journal, "SELECT count(*) FROM responses") == [(4,)]
    assert not [s for s in secrets if s in journal_bytes()]


# Resume

RESUMERS = ["run", "run same file", "run_async", "run_workflow", "stream", "astream", "cli"]


def resume_with(how: str, flow: Path, journal: Path, run_id: str, service) -> tuple:
    """Resumes `run_id`: its outputs and, when the caller streams them, its records."""
    if how == "cli":
        proc = cli("run", "--resume", run_id, "--journal", str(journal), "--json",
                   env=child_env(service))
        assert proc.returncode == 0, proc.stderr
        return json.loads(proc.stdout), []
    source = str(flow) if how == "run same file" else None
    outputs, streamed_id, records = call(how.split()[0], source, None, journal=journal,
                                         resume=run_id)
    assert streamed_id in (None, run_id)
    return outputs, records


@pytest.mark.parametrize("how", RESUMERS)
def test_resume_runs_only_what_did_not_complete(tmp_path, service, how):
    flow, journal = write(tmp_path, CHAIN), tmp_path / "runs.sqlite3"
    service.failing["b"] = 400
    with pytest.raises(quorvel.TaskError):
        quorvel.run(str(flow), TOPIC, journal=journal)
    [(run_id, status)] = query(journal, "SELECT run_id, status FROM runs")
    assert status == "failed"
    stored = {t: text for t, (status, text) in task_rows(journal, run_id).items()
              if status == "completed"}
    assert "a" in stored and "b" not in stored and "c" not in stored

    service.failing.clear()
    service.clear()
    outputs, records = resume_with(how, flow, journal, run_id, service)

    # Only the failed, cancelled and never-started tasks were asked for, once each.
    assert Counter(service.tags()) == Counter(set("abcd") - set(stored))
    assert sorted(outputs) == ["a", "b", "c", "d"]
    assert {t: outputs[t] for t in stored} == stored
    # Their placeholders hold the stored texts and the journalled inputs.
    assert service.prompts and all(
        p == fill(CHAIN_PROMPTS[PromptService.tag_of(p)], {**TOPIC, **outputs})
        for p in service.prompts
    )
    assert query(journal, "SELECT run_id, status FROM runs") == [(run_id, "completed")]
    assert task_rows(journal, run_id) == {t: ("completed", outputs[t]) for t in "abcd"}
    if how in ("stream", "astream"):
        # The stored records are told again, as they were.
        told = {r.task_id: r for r in records}
        assert sorted(told) == ["a", "b", "c", "d"]
        assert all((told[t].status, told[t].text) == ("completed", stored[t]) for t in stored)


def test_an_async_reader_sees_the_end_of_every_resumed_run(tmp_path):
    # A resumed run whose tasks all completed ends within a millisecond of its start, while
    # its reader is still busy; each resume is bounded, far beyond what one takes.
    flow = write(tmp_path, 'quorvel.workflow({ name = "one" }).task("t", { prompt = "t" })')
    journal = tmp_path / "runs.sqlite3"
    first = quorvel.stream(str(flow), journal=journal)
    list(first)

    async def resume() -> list[str]:
        run = quorvel.astream(None, resume=first.run_id, journal=journal)
        return [record.status async for record in run]

    async def first_hang() -> int | None:
        for attempt in range(2000):
            try:
                statuses = await asyncio.wait_for(resume(), 5)
            except asyncio.TimeoutError:
                return attempt
            assert statuses == ["completed"]
        return None

    assert asyncio.run(first_hang()) is None


@pytest.mark.parametrize("entry", ["run_specs", "run_specs_async"])
def test_a_spec_run_resumes_its_failed_tasks(tmp_path, service, entry):
    journal = tmp_path / "runs.sqlite3"
    first = quorvel.NodeSpec("p first", model="gpt-4o")
    second = quorvel.NodeSpec("q second", model="gpt-4o")
    third = quorvel.NodeSpec("r third", model="gpt-4o", depends_on=[first])
    service.failing["q"] = 400
    with pytest.warns(RuntimeWarning, match="400"):
        outputs = quorvel.run_specs([first, second, third], journal=journal)
    assert outputs[second.id] == "" and outputs[first.id] and outputs[third.id]
    [report] = quorvel.runs(journal)
    assert (report.status, report.tasks[second.id].status) == ("failed", "failed")

    service.failing.clear()
    service.clear()
    resumed = getattr(quorvel, entry)(None, resume=report.run_id, journal=journal)
    if entry == "run_specs_async":
        resumed = bounded(resumed)
    assert service.tags() == ["q"]
    # The first run's three answers were #1 to #3.
    assert resumed == {first.id: outputs[first.id], second.id: "q #4",
                       third.id: outputs[third.id]}
    assert quorvel.inspect_run(report.run_id, journal).status == "completed"


@pytest.mark.parametrize("change", ["edited", "removed"])
def test_resume_refuses_a_changed_workflow_file_unless_forced(tmp_path, service, change):
    flow, journal = write(tmp_path, CHAIN), tmp_path / "runs.sqlite3"
    service.failing["b"] = 400
    with pytest.raises(quorvel.TaskError):
        quorvel.run(str(flow), TOPIC, journal=journal)
    [(run_id,)] = query(journal, "SELECT run_id FROM runs")
    left = sorted(t for t, (status, _) in task_rows(journal, run_id).items()
                  if status != "completed")
    service.failing.clear()
    service.clear()
    if change == "edited":
        flow.write_text(CHAIN.replace("c from {{b}}", "c changed {{b}}"))
        told = "has changed since run"
    else:
        flow.unlink()
        told = "is gone since run"
    message = f"The workflow file {flow} {told} {run_id} started"
    with pytest.raises(quorvel.WorkflowError, match=re.escape(message)):
        quorvel.run(None, resume=run_id, journal=journal)
    proc = cli("run", "--resume", run_id, "--journal", str(journal), env=child_env(service))
    assert (proc.returncode, proc.stdout) == (1, "")
    assert f"error: {message}" in proc.stderr
    assert service.prompts == []

    # Forced, the workflow runs as it was when the run started.
    outputs = quorvel.run(None, resume=run_id, journal=journal, force=True)
    assert sorted(service.tags()) == sorted({"c", *left})
    assert fill(CHAIN_PROMPTS["c"], {**TOPIC, **outputs}) in service.prompts


def test_resume_errors(tmp_path, service, monkeypatch):
    flow, journal = write(tmp_path, CHAIN), tmp_path / "runs.sqlite3"
    quorvel.run(str(flow), TOPIC, journal=journal)
    [(run_id,)] = query(journal, "SELECT run_id FROM runs")
    other = write(tmp_path, CHAIN, "other.quorvel")
    service.clear()
    cases = [
        (dict(resume="no-such-run", journal=journal), quorvel.QuorvelError,
         f"No run no-such-run in the journal {journal}"),
        (dict(resume=run_id), ValueError,
         "resume needs a journal: pass journal= or set QUORVEL_JOURNAL"),
        (dict(cache=True), ValueError,
         "cache=True needs a journal: pass journal= or set QUORVEL_JOURNAL"),
    ]
    for options, error, message in cases:
        source, inputs = (None, None) if "resume" in options else (str(flow), TOPIC)
        with pytest.raises(error, match=re.escape(message)):
            quorvel.run(source, inputs, **options)
    with pytest.raises(ValueError, match=f"run {run_id} ran {re.escape(str(flow))}, not "):
        quorvel.run(str(other), resume=run_id, journal=journal)
    assert service.prompts == []
    # The variable stands for journal= here too; a finished run resumes with no call at all.
    monkeypatch.setenv("QUORVEL_JOURNAL", str(journal))
    assert sorted(quorvel.run(None, resume=run_id)) == ["a", "b", "c", "d"]
    assert service.prompts == []


# The response cache

def one_task_flow(model="gpt-4o", system="Be brief.", temperature="0.5", max_tokens="64",
                  prompt="t say hi") -> str:
    settings = [f'model = "{model}"', f'system = "{system}"']
    if temperature is not None:
        settings.append(f"temperature = {temperature}")
    settings.append(f"max_tokens = {max_tokens}")
    return (f"local wf = quorvel.workflow({{ name = \"one\", {', '.join(settings)} }})\n"
            f'wf.task("t", {{ prompt = "{prompt}" }})\n')


def only_record(flow: Path, **options) -> quorvel.TaskResult:
    [record] = list(quorvel.stream(str(flow), **options))
    return record


def test_an_identical_request_is_answered_from_the_journal(tmp_path, service):
    flow, journal = write(tmp_path, one_task_flow()), tmp_path / "runs.sqlite3"
    first = only_record(flow, journal=journal, cache=True)
    assert (first.status, first.attempts, service.count("t")) == ("completed", 1, 1)

    cached = only_record(flow, journal=journal, cache=True)
    assert service.count("t") == 1
    assert (cached.status, cached.text, cached.input_tokens, cached.output_tokens,
            cached.attempts, cached.model) == (
        "cached", first.text, first.input_tokens, first.output_tokens, 0, "gpt-4o")
    [(_, status, text)] = query(journal, "SELECT run_id, status, text FROM tasks "
                                "ORDER BY started_at DESC LIMIT 1")
    assert (status, text) == ("cached", first.text)
    assert quorvel.runs(journal)[0].status == "completed"

    # Without cache=True the same journal asks again; another journal has a cache of its own.
    assert only_record(flow, journal=journal).status == "completed"
    assert only_record(flow, journal=tmp_path / "other.sqlite3", cache=True).status == "completed"
    assert service.count("t") == 3


KEY_CHANGES = {
    "model": dict(model="gpt-4o-mini"),
    "system": dict(system="Be thorough."),
    "temperature": dict(temperature="0.7"),
    "no temperature": dict(temperature=None),
    "max_tokens": dict(max_tokens="65"),
    "prompt": dict(prompt="t say bye"),
    "endpoint": {},
}


@pytest.mark.parametrize("part", KEY_CHANGES)
def test_a_request_that_differs_in_any_part_misses_the_cache(tmp_path, service, monkeypatch,
                                                              part):
    journal = tmp_path / "runs.sqlite3"
    base, changed = (write(tmp_path, one_task_flow(), "base.quorvel"),
                     write(tmp_path, one_task_flow(**KEY_CHANGES[part]), "changed.quorvel"))
    assert only_record(base, journal=journal, cache=True).status == "completed"
    asked = service
    if part == "endpoint":
        asked = PromptService().start()
        monkeypatch.setenv("OPENAI_BASE_URL", asked.base_url)
    try:
        before = len(asked.prompts)
        assert only_record(changed, journal=journal, cache=True).status == "completed"
        assert len(asked.prompts) == before + 1
        # Now stored under its own key.
        assert only_record(changed, journal=journal, cache=True).status == "cached"
        assert len(asked.prompts) == before + 1
    finally:
        if asked is not service:
            asked.stop()


def test_a_failed_answer_is_not_cached(tmp_path, service):
    flow, journal = write(tmp_path, one_task_flow()), tmp_path / "runs.sqlite3"
    service.failing["t"] = 500
    with pytest.raises(quorvel.TaskError, match="500"):
        quorvel.run(str(flow), journal=journal, cache=True)
    assert query(journal, "SELECT count(*) FROM responses") == [(0,)]
    service.failing.clear()
    assert [only_record(flow, journal=journal, cache=True).status for _ in range(2)] == [
        "completed", "cached"]
    assert service.count("t") == 2


# Reading runs back

@pytest.fixture
def two_runs(tmp_path, service):
    """A journal with a completed run and, after it, a failed one: (journal, flow, ids)."""
    flow, journal = write(tmp_path, CHAIN), tmp_path / "runs.sqlite3"
    completed = quorvel.stream(str(flow), TOPIC, journal=journal)
    list(completed)
    service.failing["b"] = 400
    failed = quorvel.stream(str(flow), TOPIC, journal=journal)
    with pytest.raises(quorvel.TaskError):
        list(failed)
    service.failing.clear()
    return journal, flow, [failed.run_id, completed.run_id]


def test_runs_and_inspect_run_report_the_journal(two_runs, tmp_path, monkeypatch):
    journal, flow, (failed_id, completed_id) = two_runs
    reports = quorvel.runs(journal)
    assert [(r.run_id, r.status) for r in reports] == [(failed_id, "failed"),
                                                      (completed_id, "completed")]
    assert [r.run_id for r in quorvel.runs(journal, limit=1)] == [failed_id]
    assert quorvel.runs(tmp_path / "missing.sqlite3") == []
    monkeypatch.setenv("QUORVEL_JOURNAL", str(journal))
    assert [r.run_id for r in quorvel.runs()] == [failed_id, completed_id]

    done = quorvel.inspect_run(completed_id, journal)
    assert done == reports[1]
    assert (done.workflow, list(done.tasks)) == (str(flow), ["a", "b", "c", "d"])
    assert {t.status for t in done.tasks.values()} == {"completed"}
    assert done.outputs == {t: r.text for t, r in done.tasks.items()}
    assert (done.input_tokens, done.output_tokens) == (
        sum(t.input_tokens for t in done.tasks.values()), 8)
    assert 0 < done.started_at <= reports[0].started_at and done.elapsed_s > 0
    failed = quorvel.inspect_run(failed_id)
    assert (failed.tasks["a"].status, failed.tasks["b"].status, failed.tasks["c"].status) == (
        "completed", "failed", "skipped")
    assert "400" in failed.tasks["b"].error
    with pytest.raises(quorvel.QuorvelError,
                       match=re.escape(f"No run nope in the journal {journal}")):
        quorvel.inspect_run("nope", journal)


def test_the_runs_and_inspect_commands(two_runs):
    journal, flow, (failed_id, completed_id) = two_runs
    env = child_env(None)
    listed = cli("runs", "--json", "--journal", str(journal), env=env)
    assert listed.returncode == 0, listed.stderr
    assert json.loads(listed.stdout) == [
        {"run_id": r.run_id, "workflow": str(flow), "status": r.status, "done": len(r.outputs),
         "total": 4, "input_tokens": r.input_tokens, "output_tokens": r.output_tokens,
         "started_at": r.started_at}
        for r in quorvel.runs(journal)
    ]
    assert [r["run_id"] for r in json.loads(
        cli("runs", "--json", "--limit", "1", "--journal", str(journal), env=env).stdout)] == [
        failed_id]

    table = cli("runs", "--journal", str(journal), env=env)
    assert table.returncode == 0, table.stderr
    lines = table.stdout.splitlines()
    assert lines[0].split() == ["run", "workflow", "status", "tasks", "tokens", "started"]
    done = len(quorvel.inspect_run(failed_id, journal).outputs)
    assert [line.split()[:4] for line in lines[1:]] == [
        [failed_id, str(flow), "failed", f"{done}/4"],
        [completed_id, str(flow), "completed", "4/4"],
    ]

    for run_id in (failed_id, completed_id):
        shown = cli("inspect", run_id, "--json", "--journal", str(journal), env=env)
        assert shown.returncode == 0, shown.stderr
        assert json.loads(shown.stdout) == json.loads(
            quorvel.inspect_run(run_id, journal).to_json())
    table = cli("inspect", failed_id, "--journal", str(journal), env=env)
    assert table.returncode == 0, table.stderr
    lines = table.stdout.splitlines()
    assert lines[0].startswith(f"run {failed_id} \u00b7 failed \u00b7 {flow} \u00b7 started ")
    assert lines[1].split() == ["task", "status", "model", "tokens", "latency", "error"]
    statuses = {line.split()[0]: line.split()[1] for line in lines[2:-1]}
    assert {t: statuses[t] for t in "abc"} == {"a": "completed", "b": "failed", "c": "skipped"}

    missing = cli("inspect", "nope", "--journal", str(journal), env=env)
    assert (missing.returncode, missing.stdout, missing.stderr) == (
        1, "", f"error: No run nope in the journal {journal}\n")


def test_the_run_command_journals_by_default_and_tells_how_to_resume(tmp_path, service):
    flow = write(tmp_path, CHAIN)
    state = tmp_path / "state"
    default = state / "quorvel" / "journal.sqlite3"
    env = child_env(service, XDG_STATE_HOME=str(state))
    assert cli("run", str(flow), "-i", "topic=graphs", "--no-journal", env=env).returncode == 0
    assert not state.exists()
    assert cli("run", str(flow), "-i", "topic=graphs", env=env).returncode == 0
    assert [r.status for r in quorvel.runs(default)] == ["completed"]
    env_journal = tmp_path / "variable.sqlite3"
    proc = cli("run", str(flow), "-i", "topic=graphs",
               env={**env, "QUORVEL_JOURNAL": str(env_journal)})
    assert proc.returncode == 0, proc.stderr
    assert len(quorvel.runs(env_journal)) == 1 and len(quorvel.runs(default)) == 1

    journal = tmp_path / "runs.sqlite3"
    service.failing["b"] = 400
    failed = cli("run", str(flow), "-i", "topic=graphs", "--journal", str(journal), env=env)
    [report] = quorvel.runs(journal)
    command = f"quorvel run --resume {report.run_id} --journal {journal}"
    assert failed.returncode == 1
    assert failed.stderr.startswith("error: Execution error: Task b failed: ")
    assert failed.stderr.endswith(f"\nresume it with: {command}\n")
    service.failing.clear()
    service.clear()
    resumed = cli(*command.split()[1:], "--json", env=env)
    assert resumed.returncode == 0, resumed.stderr
    assert sorted(json.loads(resumed.stdout)) == ["a", "b", "c", "d"]
    assert "a" not in service.tags()
    unknown = cli("run", "--resume", "nope", "--journal", str(journal), env=env)
    assert (unknown.returncode, unknown.stdout, unknown.stderr) == (
        1, "", f"error: No run nope in the journal {journal}\n")

    # --cache: a second identical run calls nothing.
    service.clear()
    cached = [cli("run", str(flow), "-i", "topic=graphs", "--journal", str(journal), "--cache",
                  "--report", env=env) for _ in range(2)]
    assert [c.returncode for c in cached] == [0, 0]
    assert len(service.prompts) == 4
    report = json.loads(cached[1].stdout)
    assert {t["status"] for t in report["tasks"].values()} == {"cached"}
    assert report["outputs"] == json.loads(cached[0].stdout)["outputs"]


@pytest.mark.parametrize("problem", ["missing file", "missing input", "script error"])
def test_a_run_refused_before_it_starts_keeps_its_own_error(tmp_path, service, problem):
    journal = tmp_path / "runs.sqlite3"
    flow = tmp_path / "flow.quorvel"
    inputs: dict[str, str] | None = TOPIC
    if problem == "missing input":
        flow.write_text(CHAIN)
        inputs = None
        message = "Missing required input: topic"
    elif problem == "script error":
        flow.write_text("error('broken')")
        message = "Failed to load workflow: "
    else:
        message = f"Failed to load workflow: Cannot read {flow}"
    with pytest.raises(quorvel.WorkflowError, match=re.escape(message)):
        quorvel.run(str(flow), inputs, journal=journal)
    args = ["run", str(flow), "--journal", str(journal)]
    proc = cli(*args, *([] if inputs is None else ["-i", "topic=graphs"]), env=child_env(service))
    # Nothing was journalled, so there is nothing to resume.
    assert proc.returncode == 1
    assert proc.stderr.startswith(f"error: {message}"), proc.stderr
    assert quorvel.runs(journal) == []


# Journals that cannot be used

def immutable(path: Path) -> bool:
    """Makes `path` immutable (for root, whom file modes do not stop); False when it cannot."""
    return subprocess.run(["chattr", "+i", str(path)], capture_output=True).returncode == 0


def mutable(path: Path) -> None:
    subprocess.run(["chattr", "-i", str(path)], capture_output=True)


def valid_journal(path: Path) -> None:
    with closing(sqlite3.connect(path)) as db:
        db.execute("CREATE TABLE unrelated (x)")
        db.commit()


BAD_JOURNALS = {
    "read-only file": "cannot write: the file is read-only",
    "folder not writable": "(the journal needs its file and its folder writable)",
    "folder is a file": "(the journal needs its file and its folder writable)",
    "a folder": "(the journal needs its file and its folder writable)",
    "corrupt file": "cannot read the file: file is not a database",
}
@pytest.mark.parametrize("case", list(BAD_JOURNALS))
def test_a_journal_that_cannot_be_used_stops_the_run_before_any_call(tmp_path, service, case):
    flow = write(tmp_path, CHAIN)
    place = tmp_path / "place"
    place.mkdir()
    journal = place / "runs.sqlite3"
    locked: Path | None = None
    root = os.geteuid() == 0
    if case == "read-only file":
        valid_journal(journal)
        if root:
            if not immutable(journal):
                pytest.skip("running as root, and chattr +i does not work here")
            locked = journal
        else:
            journal.chmod(0o444)
    elif case == "folder not writable":
        if root:
            if not immutable(place):
                pytest.skip("running as root, and chattr +i does not work here")
            locked = place
        else:
            place.chmod(0o555)
    elif case == "folder is a file":
        (place / "file").write_text("x")
        journal = place / "file" / "runs.sqlite3"
    elif case == "a folder":
        journal = place
    else:
        journal.write_bytes(random.Random(7).randbytes(8192))
    before = {p.name: p.read_bytes() for p in place.iterdir() if p.is_file()}
    try:
        message = f"journal {journal}: "
        with pytest.raises(quorvel.QuorvelError, match=re.escape(message)) as raised:
            quorvel.run(str(flow), TOPIC, journal=journal)
        assert BAD_JOURNALS[case] in str(raised.value)
        with pytest.raises(quorvel.QuorvelError, match=re.escape(message)):
            quorvel.stream(str(flow), TOPIC, journal=journal)
        proc = cli("run", str(flow), "-i", "topic=graphs", "--journal", str(journal),
                   env=child_env(service))
        assert (proc.returncode, proc.stdout) == (1, "")
        assert service.prompts == []
        assert {p.name: p.read_bytes() for p in place.iterdir() if p.is_file()} == before
        assert proc.stderr.startswith(f"error: {message}"), proc.stderr
        assert "resume" not in proc.stderr
    finally:
        if locked is not None:
            mutable(locked)
        place.chmod(0o755)
        if journal.exists() and journal.is_file():
            journal.chmod(0o644)


# Several writers, and crashes

def test_two_processes_write_one_journal_at_once(tmp_path):
    # Ten chains of ten mock tasks each: a commit per wave, interleaved with the other run's.
    lines = ['local wf = quorvel.workflow({ name = "chains" })']
    for chain in range(10):
        for step in range(10):
            after = f', depends_on = {{ "c{chain}s{step - 1}" }}' if step else ""
            lines.append(f'wf.task("c{chain}s{step}", {{ prompt = "p"{after} }})')
    flow = write(tmp_path, "\n".join(lines))
    journal = tmp_path / "shared.sqlite3"
    env = clean_env()
    env.pop("QUORVEL_JOURNAL", None)
    procs = [subprocess.Popen([sys.executable, "-m", "quorvel", "run", str(flow), "--json",
                               "--journal", str(journal)], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True) for _ in range(2)]
    try:
        ended = [p.communicate(timeout=CHILD_LIMIT) for p in procs]
    finally:
        for p in procs:
            p.kill()
            p.wait()
    for proc, (out, err) in zip(procs, ended):
        assert proc.returncode == 0, err
        assert len(json.loads(out)) == 100
    rows = query(journal, "SELECT r.status, count(t.task_id) FROM runs r JOIN tasks t "
                 "ON t.run_id = r.run_id AND t.status = 'completed' GROUP BY r.run_id")
    assert rows == [("completed", 100), ("completed", 100)]
    assert integrity(journal) == [("ok",)]


def wide_dependencies() -> dict[str, list[str]]:
    """200 tasks: one root, a fan-out of 159 after it, then two narrower levels."""
    deps: dict[str, list[str]] = {"t0": []}
    for i in range(1, 160):
        deps[f"t{i}"] = ["t0"]
    for i in range(160, 190):
        deps[f"t{i}"] = [f"t{i - 159}", f"t{i - 100}"]
    for i in range(190, 200):
        deps[f"t{i}"] = [f"t{i - 30}"]
    return deps


def wide_prompt(task: str, deps: list[str]) -> str:
    return " ".join([task, "after", *("{{" + d + "}}" for d in deps)])


def test_a_run_killed_at_any_moment_resumes_without_repeating_completed_tasks(
    tmp_path, monkeypatch
):
    deps = wide_dependencies()
    lines = ['local wf = quorvel.workflow({ name = "wide", model = "gpt-4o" })']
    for task, after in deps.items():
        needs = ", ".join(f'"{d}"' for d in after)
        lines.append(f'wf.task("{task}", {{ prompt = "{wide_prompt(task, after)}", '
                     f"depends_on = {{ {needs} }} }})")
    flow = write(tmp_path, "\n".join(lines))
    journal = tmp_path / "runs.sqlite3"
    rng = random.Random(20261213)
    # The killed runs call `first`; the resumed ones `again`, which the killed processes'
    # last requests can never reach.
    with PromptService(delay=0.15) as first, PromptService() as again:
        run_args = [sys.executable, "-m", "quorvel", "run", str(flow), "--json",
                    "--journal", str(journal)]
        # One run to the end, to learn how long a run takes here.
        started = time.monotonic()
        whole = subprocess.run(run_args, env=child_env(first), capture_output=True, text=True,
                               timeout=CHILD_LIMIT)
        run_time = time.monotonic() - started
        assert whole.returncode == 0, whole.stderr
        assert Counter(first.tags()) == Counter(list(deps))
        known = {r[0] for r in query(journal, "SELECT run_id FROM runs")}
        interrupted = 0
        for trial in range(24):
            proc = subprocess.Popen(run_args, env=child_env(first), stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            try:
                time.sleep(rng.uniform(0, run_time))
            finally:
                proc.kill()
                proc.wait(timeout=CHILD_LIMIT)
            assert integrity(journal) == [("ok",)], trial
            new = {r[0] for r in query(journal, "SELECT run_id FROM runs")} - known
            if not new:
                continue  # killed before its run was journalled
            [run_id] = new
            known.add(run_id)
            at_kill = task_rows(journal, run_id)
            completed = {t: text for t, (status, text) in at_kill.items() if status == "completed"}
            # Only answers the service gave are stored.
            assert all(re.fullmatch(rf"{t} #\d+", text) for t, text in completed.items())
            [report] = [r for r in quorvel.runs(journal, limit=100) if r.run_id == run_id]
            if len(completed) < len(deps):
                assert report.status == "running", trial
                interrupted += 1

            again.clear()
            proc = subprocess.run([sys.executable, "-m", "quorvel", "run", "--resume", run_id,
                                   "--journal", str(journal), "--json"],
                                  env=child_env(again), capture_output=True, text=True,
                                  timeout=CHILD_LIMIT)
            assert proc.returncode == 0, (trial, proc.stderr)
            outputs = json.loads(proc.stdout)
            assert integrity(journal) == [("ok",)], trial
            final = task_rows(journal, run_id)
            assert final == {t: ("completed", outputs[t]) for t in deps}, trial
            assert {t: outputs[t] for t in completed} == completed, trial
            # What was completed at the kill was not asked for again; the rest once each.
            assert Counter(again.tags()) == Counter(set(deps) - set(completed)), trial
            for prompt in again.prompts:
                task = PromptService.tag_of(prompt)
                assert prompt == fill(wide_prompt(task, deps[task]), outputs), (trial, prompt)
            assert query(journal, "SELECT status FROM runs WHERE run_id = ?", run_id) == [
                ("completed",)]
        # The trials are only worth something if some of them stopped a run part way.
        assert interrupted > 0
