"""Model calls a user can depend on: time-outs, retries, a cap on the calls in flight, call
parameters per task, and exceptions that say which task, model and service failed.

Runs that could wait on a stalled service happen in a child process with a time limit. The
stand-ins (tests/support/standin.py) play the services on 127.0.0.1, answer by script and record
what arrived and when; every other address goes to a proxy port on loopback where nobody listens.
"""

from __future__ import annotations

import asyncio
import email.utils
import json
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

import quorvel
from conftest import clean_env

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from standin import StandIn, Step, loopback_only_env  # noqa: E402

# A child run still going after this many seconds is taken as hung.
CHILD_LIMIT = 20
FAILED = "Execution error: Task t failed: "
RETRY_NOW = [("Retry-After", "0")]
# provider name -> (model as a task names it, path its requests go to)
PROVIDERS = {
    "openai": ("gpt-4o", "/v1/chat/completions"),
    "anthropic": ("claude-3-haiku", "/v1/messages"),
    "ollama": ("ollama:llama3", "/api/generate"),
}

# Makes one call of the package in a fresh interpreter and prints its outcome as JSON: the
# outputs (for spec runs a list in the order of the specs, and their ids), or the exception's
# classes, message and attributes; and the RuntimeWarning texts. argv[1] is a JSON object:
# "entry" (a function name), "options" (its keyword arguments), and "flow" (a path; "pathlike"
# passes it as a Path) or "specs" ([prompt, model, index of the spec it depends on or null]);
# "core" calls quorvel._core's function instead.
CALL = r"""
import asyncio, json, pathlib, sys, warnings
import quorvel
from quorvel import _core

request = json.loads(sys.argv[1])
entry, options = request["entry"], request.get("options", {})


def call():
    fn = getattr(_core if request.get("core") else quorvel, entry)
    specs = None
    if "specs" in request:
        specs = []
        for prompt, model, after in request["specs"]:
            depends = [] if after is None else [specs[after]]
            specs.append(quorvel.NodeSpec(prompt, model=model, depends_on=depends))
        subject = specs
    else:
        subject = request["flow"]
        if request.get("pathlike"):
            subject = pathlib.Path(subject)
        if entry.startswith("run_workflow"):
            subject = quorvel.load_workflow(subject)
    if entry.endswith("_async"):
        result = asyncio.run(fn(subject, **options))
    else:
        result = fn(subject, **options)
    if specs is None:
        return {"outputs": result}
    return {"outputs": [result[s.id] for s in specs], "ids": [s.id for s in specs]}


with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    try:
        report = call()
    except Exception as error:
        described = {"classes": [c.__name__ for c in type(error).__mro__
                                 if c not in (Exception, BaseException, object)],
                     "message": str(error)}
        for name in ("task_id", "model", "provider", "status", "retry_after"):
            if hasattr(error, name):
                described[name] = getattr(error, name)
        report = {"error": described}
report["warnings"] = [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
print(json.dumps(report))
"""


def service_env(standin: StandIn) -> dict[str, str]:
    """Points OpenAI ("gpt-..."), Anthropic ("claude-...") and Ollama (everything else) at
    `standin`; the path of each request tells which protocol sent it."""
    return {"OPENAI_API_KEY": "sk-test", "OPENAI_BASE_URL": standin.base_url,
            "ANTHROPIC_API_KEY": "ak-test", "ANTHROPIC_BASE_URL": standin.base_url,
            "OLLAMA_HOST": standin.base_url}


def child_env(standin: StandIn | None, env: dict[str, str] | None = None) -> dict[str, str]:
    return clean_env(**loopback_only_env(), **(service_env(standin) if standin else {}),
                     **(env or {}))


def call(entry: str, standin: StandIn, *, flow: str | None = None, specs=None,
         options: dict | None = None, env: dict[str, str] | None = None, core: bool = False,
         pathlike: bool = False) -> dict:
    """The outcome of one call in a child process (see CALL)."""
    request = {"entry": entry, "options": options or {}, "core": core, "pathlike": pathlike}
    if specs is not None:
        request["specs"] = specs
    else:
        request["flow"] = flow
    try:
        done = subprocess.run([sys.executable, "-c", CALL, json.dumps(request)],
                              env=child_env(standin, env), capture_output=True, text=True,
                              timeout=CHILD_LIMIT)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{entry} did not end within {CHILD_LIMIT} s")
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def error_of(outcome: dict) -> dict:
    assert "error" in outcome, f"the call did not fail: {outcome}"
    return outcome["error"]


def write_flow(tmp_path: Path, text: str, name: str = "flow.quorvel") -> str:
    path = tmp_path / name
    path.write_text(textwrap.dedent(text), encoding="utf-8")
    return str(path)


def one_task_flow(tmp_path: Path, model: str = "gpt-4o", task: str = "",
                  workflow: str = "") -> str:
    """A workflow of the single task "t" asking `model` for "p"; `task` and `workflow` add
    fields to the task's and the workflow's table."""
    return write_flow(tmp_path, f"""
        local wf = quorvel.workflow({{ name = "one", {workflow} }})
        wf.task("t", {{ prompt = "p", model = "{model}", {task} }})
    """)


def wave_flow(tmp_path: Path, size: int) -> str:
    return write_flow(tmp_path, f"""
        local wf = quorvel.workflow({{ name = "wave", model = "gpt-4o" }})
        for i = 1, {size} do wf.task("t" .. i, {{ prompt = "p" .. i }}) end
    """)


@pytest.fixture
def standin():
    s = StandIn(name="s").start()
    yield s
    s.stop()


# Time-outs


@pytest.mark.parametrize("provider, step, flow_fields, env, options, shown", [
    # None leaves the choice to the variable.
    pytest.param("openai", Step(silence=True), {}, {"QUORVEL_TIMEOUT": "0.5"}, {"timeout": None},
                 "0.5", id="silent-variable"),
    # Bytes keep coming, only too slowly: the limit is on the whole exchange.
    pytest.param("anthropic", Step(drip=0.2), {}, {}, {"timeout": 1}, "1",
                 id="dripping-argument"),
    pytest.param("ollama", Step(silence=True), {}, {"QUORVEL_TIMEOUT": "600"},
                 {"timeout": 0.25}, "0.25", id="argument-over-variable"),
    pytest.param("openai", Step(silence=True),
                 {"workflow": "timeout = 30", "task": "timeout = 0.5"}, {}, {}, "0.5",
                 id="task-over-workflow"),
    pytest.param("anthropic", Step(drip=0.2), {"workflow": "timeout = 0.75"}, {}, {}, "0.75",
                 id="workflow-default"),
])
def test_a_stalled_service_times_the_task_out(tmp_path, standin, provider, step, flow_fields,
                                              env, options, shown):
    model, path = PROVIDERS[provider]
    standin.script = [step]
    flow = one_task_flow(tmp_path, model, **flow_fields)

    error = error_of(call("run", standin, flow=flow, env=env, options=options))

    assert error["classes"][:4] == ["RequestTimeout", "TaskError", "QuorvelError",
                                    "RuntimeError"]
    assert error["message"].startswith(FAILED)
    assert f"Request to {standin.base_url}{path} timed out after {shown} s" in error["message"]
    assert (error["task_id"], error["model"], error["provider"], error["status"]) == (
        "t", model, provider, None)


@pytest.mark.parametrize("env, options", [
    pytest.param({"QUORVEL_TIMEOUT": "0", "QUORVEL_CONNECT_TIMEOUT": "0"}, {}, id="variables"),
    pytest.param({"QUORVEL_TIMEOUT": "0.2"}, {"timeout": 0}, id="argument-over-variable"),
])
def test_zero_seconds_means_no_time_limit(tmp_path, standin, env, options):
    standin.delay = 0.6
    outcome = call("run", standin, flow=one_task_flow(tmp_path), env=env, options=options)
    assert outcome == {"outputs": {"t": "s:gpt-4o"}, "warnings": []}


# Retries


@pytest.mark.parametrize("first", [
    *(pytest.param(Step(status=status, headers=RETRY_NOW), id=str(status))
      for status in (408, 409, 429, 500, 502, 503, 504, 529)),
    pytest.param(Step(reset=True), id="connection-reset"),
    pytest.param(Step(silence=True), id="time-out"),
])
def test_a_failure_another_try_can_cure_is_sent_again(tmp_path, standin, first):
    standin.script = [first]
    outcome = call("run", standin, flow=one_task_flow(tmp_path),
                   options={"retries": 1, "timeout": 0.5})
    assert outcome.get("outputs") == {"t": "s:gpt-4o"}, outcome
    tried, again = standin.received()
    assert (again.path, again.body) == (tried.path, tried.body)


@pytest.mark.parametrize("answer, message", [
    (Step(status=400, body=b"bad field"), "openai API error 400 Bad Request: bad field"),
    (Step(status=401, body=b"no key"), "openai API error 401 Unauthorized: no key"),
    (Step(status=404, body=b"no model"), "openai API error 404 Not Found: no model"),
    (Step(status=422, body=b"bad value"),
     "openai API error 422 Unprocessable Entity: bad value"),
    (Step(status=200, body=b"not json"), None),
], ids=["400", "401", "404", "422", "undecodable-200"])
def test_a_lasting_failure_is_not_sent_again(tmp_path, standin, answer, message):
    standin.script = [answer]
    error = error_of(call("run", standin, flow=one_task_flow(tmp_path), options={"retries": 3}))
    assert len(standin.received()) == 1
    assert error["classes"][:3] == ["TaskError", "QuorvelError", "RuntimeError"]
    assert error["message"].startswith(FAILED) and "attempts)" not in error["message"]
    if message is not None:
        assert error["message"] == FAILED + message
        assert error["status"] == answer.status


@pytest.mark.parametrize("entry, env, options, pathlike", [
    pytest.param("run", {}, {"retries": 2}, False, id="run-argument"),
    pytest.param("run_async", {"QUORVEL_MAX_RETRIES": "2"}, {"retries": None}, True,
                 id="run_async-variable-path"),
    pytest.param("run_workflow", {"QUORVEL_MAX_RETRIES": "9"}, {"retries": 2}, False,
                 id="run_workflow-argument-over-variable"),
    pytest.param("run_workflow_async", {}, {"retries": 2}, False,
                 id="run_workflow_async-argument"),
])
def test_retries_that_run_out_say_how_many_attempts_were_made(tmp_path, standin, entry, env,
                                                              options, pathlike):
    # A fourth attempt would have succeeded.
    standin.script = [Step(status=503, headers=RETRY_NOW, body=b"busy")] * 3
    outcome = call(entry, standin, flow=one_task_flow(tmp_path), env=env, options=options,
                   pathlike=pathlike)
    error = error_of(outcome)
    assert error["message"] == (
        FAILED + "openai API error 503 Service Unavailable: busy (after 3 attempts)")
    assert error["classes"][0] == "TaskError"
    assert (error["task_id"], error["model"], error["provider"], error["status"]) == (
        "t", "gpt-4o", "openai", 503)
    assert len(standin.received()) == 3


def http_date(seconds_from_now: float) -> str:
    return email.utils.formatdate(time.time() + seconds_from_now, usegmt=True)


@pytest.mark.parametrize("headers, least", [
    pytest.param(lambda: [("Retry-After", "1")], 0.95, id="retry-after-seconds"),
    pytest.param(lambda: [("retry-after-ms", "1500")], 1.45, id="retry-after-ms"),
    # An HTTP date has whole seconds, and the request comes a little after this one is made.
    pytest.param(lambda: [("Retry-After", http_date(3))], 1.0, id="retry-after-date"),
])
def test_the_wait_a_service_asks_for_is_kept(tmp_path, standin, headers, least):
    standin.script = [Step(status=503, headers=headers())]
    outcome = call("run", standin, flow=one_task_flow(tmp_path), options={"retries": 1})
    assert outcome.get("outputs") == {"t": "s:gpt-4o"}, outcome
    tried, again = standin.received()
    assert again.received_at - tried.received_at >= least


@pytest.mark.parametrize("provider, status, headers, retries, retry_after", [
    pytest.param("openai", 429, lambda: [("Retry-After", "7")], 0, 7.0, id="429-seconds"),
    pytest.param("openai", 429, lambda: [], 0, None, id="429-unsaid"),
    pytest.param("anthropic", 529, lambda: [("retry-after-ms", "2500")], 0, 2.5,
                 id="anthropic-529-ms"),
    # A service asking for more than a minute fails the task at once, whatever the retries.
    pytest.param("openai", 429, lambda: [("Retry-After", "120")], 3, 120.0, id="too-long"),
    pytest.param("anthropic", 529, lambda: [("retry-after-ms", "90000")], 3, 90.0,
                 id="too-long-ms"),
    pytest.param("ollama", 429, lambda: [("Retry-After", http_date(600))], 3,
                 pytest.approx(600, abs=10), id="too-long-date"),
])
def test_a_rate_limit_says_how_long_to_wait(tmp_path, standin, provider, status, headers,
                                            retries, retry_after):
    model, _ = PROVIDERS[provider]
    standin.script = [Step(status=status, headers=headers())]
    outcome = call("run", standin, flow=one_task_flow(tmp_path, model),
                   options={"retries": retries})
    error = error_of(outcome)
    assert error["classes"][:4] == ["RateLimitError", "TaskError", "QuorvelError",
                                    "RuntimeError"]
    assert (error["task_id"], error["model"], error["provider"], error["status"]) == (
        "t", model, provider, status)
    assert error["retry_after"] == retry_after
    assert error["message"].startswith(FAILED) and "attempts)" not in error["message"]
    assert len(standin.received()) == 1


@pytest.mark.asyncio
async def test_cancelling_a_run_during_its_back_off_ends_it(tmp_path, standin, monkeypatch):
    for name, value in {**loopback_only_env(), **service_env(standin)}.items():
        monkeypatch.setenv(name, value)
    standin.script = [Step(status=503, headers=[("Retry-After", "2")])]
    run = asyncio.ensure_future(quorvel.run_async(one_task_flow(tmp_path), retries=1))
    deadline = time.monotonic() + 10
    while not standin.received():
        if run.done():
            run.result()  # shows why the run ended
        assert time.monotonic() < deadline, "the request never arrived"
        await asyncio.sleep(0.02)
    # Long enough for the answer to have come: the run is waiting to try again.
    await asyncio.sleep(0.3)
    assert not run.done()

    run.cancel()
    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(run, 5)
    # Past the moment the second attempt was due, it has not come.
    await asyncio.sleep(standin.received()[0].received_at + 3 - time.monotonic())
    assert len(standin.received()) == 1


# Concurrency


@pytest.mark.parametrize("entry, env, options, cap", [
    pytest.param("run", {}, {"max_concurrency": 8}, 8, id="run-argument"),
    pytest.param("run_async", {"QUORVEL_MAX_CONCURRENCY": "8"}, {"max_concurrency": None}, 8,
                 id="run_async-variable"),
    pytest.param("run_workflow_async", {"QUORVEL_MAX_CONCURRENCY": "64"},
                 {"max_concurrency": 3}, 3, id="run_workflow_async-argument-over-variable"),
    pytest.param("run_specs", {}, {}, 4, id="run_specs-its-workers"),
    pytest.param("run_specs_async", {}, {"max_concurrency": 2}, 2,
                 id="run_specs_async-argument"),
    # Workflow runs have no cap of their own.
    pytest.param("run_workflow", {}, {}, None, id="run_workflow-uncapped"),
])
def test_a_cap_bounds_the_model_calls_in_flight(tmp_path, standin, entry, env, options, cap):
    standin.delay = 0.1
    if entry.startswith("run_specs"):
        size = 24
        outcome = call(entry, standin, specs=[[f"p{i}", "gpt-4o", None] for i in range(size)],
                       env=env, options=options)
        assert outcome.get("outputs") == ["s:gpt-4o"] * size, outcome
    else:
        size = 100
        outcome = call(entry, standin, flow=wave_flow(tmp_path, size), env=env,
                       options=options)
        assert outcome.get("outputs") == {f"t{i}": "s:gpt-4o" for i in range(1, size + 1)}, \
            outcome
    assert len(standin.received()) == size
    if cap is None:
        assert standin.peak_in_flight > 8
    else:
        assert 1 < standin.peak_in_flight <= cap


# Spec runs and the compatibility module


@pytest.mark.parametrize("entry", ["run_specs", "run_specs_async"])
def test_spec_runs_retry_and_still_warn_for_a_failed_task(standin, entry):
    # The second spec depends on the first, so the requests come in this order.
    standin.script = [Step(status=503, headers=RETRY_NOW), Step(),
                      Step(status=404, body=b"no model")]
    outcome = call(entry, standin, specs=[["first", "gpt-4o", None], ["second", "gpt-4o", 0]],
                   options={"retries": 1})
    assert outcome.get("outputs") == ["s:gpt-4o", ""], outcome
    assert outcome["warnings"] == [
        f"quorvel task {outcome['ids'][1]}: openai API error 404 Not Found: no model"]
    assert len(standin.received()) == 3


@pytest.mark.parametrize("case, package_class", [
    ("failed task", "TaskError"),
    ("missing file", "WorkflowError"),
])
def test_the_compatibility_module_keeps_plain_runtime_errors(tmp_path, standin, case,
                                                             package_class):
    if case == "failed task":
        flow = one_task_flow(tmp_path)
        standin.script = [Step(status=503, headers=RETRY_NOW, body=b"busy")] * 2
    else:
        flow = str(tmp_path / "missing.quorvel")
    package = error_of(call("run", standin, flow=flow, options={"retries": 0}))
    core = error_of(call("run", standin, flow=flow, core=True))
    assert core["classes"] == ["RuntimeError"]
    assert package["classes"][:3] == [package_class, "QuorvelError", "RuntimeError"]
    # Without retries the message reads exactly as the compatibility module's.
    assert package["message"] == core["message"]
    if case == "failed task":
        assert core["message"] == FAILED + "openai API error 503 Service Unavailable: busy"
    else:
        assert core["message"].startswith("Failed to load workflow: Cannot read ")


# Call parameters per task

PARAMETERS_FLOW = """
    local wf = quorvel.workflow({ name = "params", system = "Answer briefly.",
                                  temperature = 0.25, max_tokens = 64 })
    wf.task("o", { prompt = "po", model = "gpt-4o" })
    wf.task("a", { prompt = "pa", model = "claude-3-haiku", system = "Be formal.",
                   temperature = 0, max_tokens = 1000 })
    wf.task("l", { prompt = "pl", model = "ollama:llama3", temperature = 1.5 })
"""

PLAIN_FLOW = """
    local wf = quorvel.workflow({ name = "plain" })
    wf.task("o", { prompt = "po", model = "gpt-4o" })
    wf.task("a", { prompt = "pa", model = "claude-3-haiku" })
    wf.task("l", { prompt = "pl", model = "ollama:llama3" })
"""

OUTPUTS = {"o": "s:gpt-4o", "a": "s:claude-3-haiku", "l": "s:llama3"}


def flow_in_form(tmp_path: Path, text: str, form: str) -> str:
    flow = write_flow(tmp_path, text)
    return quorvel.compile(flow) if form == "compiled" else flow


@pytest.mark.parametrize("form", ["script", "compiled"])
def test_call_parameters_reach_each_service_in_its_own_form(tmp_path, standin, form):
    outcome = call("run", standin, flow=flow_in_form(tmp_path, PARAMETERS_FLOW, form))
    assert outcome.get("outputs") == OUTPUTS, outcome
    # A task's own value wins over the workflow's, a zero temperature included.
    assert {r.path: r.json() for r in standin.received()} == {
        "/v1/chat/completions": {
            "model": "gpt-4o",
            "messages": [{"role": "system", "content": "Answer briefly."},
                         {"role": "user", "content": "po"}],
            "max_tokens": 64, "temperature": 0.25},
        "/v1/messages": {
            "model": "claude-3-haiku", "messages": [{"role": "user", "content": "pa"}],
            "max_tokens": 1000, "system": "Be formal.", "temperature": 0},
        "/api/generate": {
            "model": "llama3", "prompt": "User: pl\n", "stream": False,
            "system": "Answer briefly.", "options": {"temperature": 1.5, "num_predict": 64}},
    }


@pytest.mark.parametrize("form", ["script", "compiled"])
def test_without_call_parameters_requests_are_as_before(tmp_path, standin, form):
    outcome = call("run", standin, flow=flow_in_form(tmp_path, PLAIN_FLOW, form))
    assert outcome.get("outputs") == OUTPUTS, outcome
    assert {r.path: r.body for r in standin.received()} == {
        "/v1/chat/completions":
            b'{"model":"gpt-4o","messages":[{"role":"user","content":"po"}],"max_tokens":512}',
        "/v1/messages":
            b'{"model":"claude-3-haiku","messages":[{"role":"user","content":"pa"}],'
            b'"max_tokens":512}',
        "/api/generate": b'{"model":"llama3","prompt":"User: pl\\n","stream":false}',
    }


BAD_RECORD = {
    "name": "bad", "version": None, "model": "m", "workers": 4, "bus": "memory",
    "evolution": {"allow_mutations": True, "max_depth": 10, "speculative": False},
    "tasks": [{"id": "summarise", "prompt": "x", "model": None, "can_mutate": False,
               "depends_on": [], "temperature": "hot"}],
    "plugins": [], "inputs": {},
}


@pytest.mark.parametrize("entry, source, named", [
    pytest.param("run", ("", 'temperature = "hot"'), ["'summarise'", "temperature"],
                 id="task-temperature-text"),
    pytest.param("run", ("", "temperature = -1"), ["'summarise'", "temperature"],
                 id="task-temperature-negative"),
    pytest.param("run", ("", "max_tokens = 1.5"), ["'summarise'", "max_tokens"],
                 id="task-max_tokens-fraction"),
    pytest.param("run", ("", "system = {}"), ["'summarise'", "system"], id="task-system-table"),
    pytest.param("run_async", ("", 'timeout = "soon"'), ["'summarise'", "timeout"],
                 id="task-timeout-text"),
    pytest.param("run", ('temperature = "hot"', ""), ["temperature"],
                 id="workflow-temperature-text"),
    pytest.param("run", "compiled record", [], id="compiled-record"),
    pytest.param("run_async", "no file", ["Cannot read "], id="no-file"),
])
def test_a_workflow_that_cannot_be_loaded_raises_workflow_error(tmp_path, entry, source, named):
    if source == "compiled record":
        flow = tmp_path / "bad.bin"
        flow.write_text(json.dumps(BAD_RECORD, indent=2))
    elif source == "no file":
        flow = tmp_path / "missing.quorvel"
    else:
        workflow, task = source
        flow = write_flow(tmp_path, f"""
            local wf = quorvel.workflow({{ name = "bad", {workflow} }})
            wf.task("summarise", {{ prompt = "x", {task} }})
        """)

    with pytest.raises(quorvel.WorkflowError) as raised:
        if entry == "run_async":
            asyncio.run(quorvel.run_async(flow))
        else:
            quorvel.run(flow)

    assert isinstance(raised.value, quorvel.QuorvelError)
    message = str(raised.value)
    assert message.startswith("Failed to load workflow: ")
    for word in named:
        assert word in message


# Checking the options


@pytest.mark.parametrize("entry, options, env, error, match", [
    pytest.param("run", {"timeout": -1}, {}, ValueError, "timeout", id="timeout-negative"),
    pytest.param("run", {"timeout": "soon"}, {}, (TypeError, ValueError), "timeout",
                 id="timeout-text"),
    pytest.param("run_async", {"retries": -1}, {}, ValueError, "retries", id="retries-negative"),
    pytest.param("run_workflow", {"max_concurrency": 0}, {}, ValueError, "max_concurrency",
                 id="max_concurrency-zero"),
    pytest.param("run_specs", {"retries": -2}, {}, ValueError, "retries",
                 id="spec-run-retries-negative"),
    pytest.param("run_specs_async", {"max_concurrency": -1}, {}, ValueError, "max_concurrency",
                 id="spec-run-max_concurrency-negative"),
    pytest.param("run", {}, {"QUORVEL_TIMEOUT": "soon"}, ValueError,
                 r"^QUORVEL_TIMEOUT must be a number of seconds \(0 for none\), got 'soon'$",
                 id="QUORVEL_TIMEOUT-text"),
    pytest.param("run_workflow_async", {}, {"QUORVEL_CONNECT_TIMEOUT": "-1"}, ValueError,
                 "^QUORVEL_CONNECT_TIMEOUT ", id="QUORVEL_CONNECT_TIMEOUT-negative"),
    pytest.param("run_specs", {}, {"QUORVEL_MAX_RETRIES": "many"}, ValueError,
                 "^QUORVEL_MAX_RETRIES ", id="QUORVEL_MAX_RETRIES-text"),
    pytest.param("run_async", {}, {"QUORVEL_MAX_CONCURRENCY": "0"}, ValueError,
                 "^QUORVEL_MAX_CONCURRENCY ", id="QUORVEL_MAX_CONCURRENCY-zero"),
])
def test_a_bad_option_is_refused_before_anything_is_sent(tmp_path, standin, monkeypatch, entry,
                                                         options, env, error, match):
    for name, value in {**loopback_only_env(), **service_env(standin), **env}.items():
        monkeypatch.setenv(name, value)
    flow = one_task_flow(tmp_path)
    if entry.startswith("run_specs"):
        subject = [quorvel.NodeSpec("p", model="gpt-4o")]
    elif entry.startswith("run_workflow"):
        subject = quorvel.load_workflow(flow)
    else:
        subject = flow
    fn = getattr(quorvel, entry)

    with pytest.raises(error, match=match) as raised:
        if entry.endswith("_async"):
            asyncio.run(fn(subject, **options))
        else:
            fn(subject, **options)

    # The option is known; its value is what was refused.
    assert "keyword argument" not in str(raised.value)
    assert standin.received() == []


# The command line


def cli(args: list[str], standin: StandIn, env: dict[str, str] | None = None):
    try:
        return subprocess.run([sys.executable, "-m", "quorvel", *args],
                              env=child_env(standin, env), capture_output=True, text=True,
                              timeout=CHILD_LIMIT)
    except subprocess.TimeoutExpired:
        pytest.fail(f"quorvel {' '.join(args)} did not end within {CHILD_LIMIT} s")


def test_the_command_line_passes_retries_and_the_cap_on(tmp_path, standin):
    standin.delay = 0.1
    standin.script = [Step(status=503, headers=RETRY_NOW)]
    done = cli(["run", wave_flow(tmp_path, 6), "--json", "--timeout", "5", "--retries", "1",
                "--max-concurrency", "2"], standin)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {f"t{i}": "s:gpt-4o" for i in range(1, 7)}
    assert len(standin.received()) == 7
    assert 1 < standin.peak_in_flight <= 2


def test_the_command_line_reports_a_time_out(tmp_path, standin):
    standin.script = [Step(silence=True)]
    done = cli(["run", one_task_flow(tmp_path), "--timeout", "0.5"], standin)
    assert done.returncode == 1
    assert done.stderr.startswith("error: " + FAILED)
    assert (f"Request to {standin.base_url}/v1/chat/completions timed out after 0.5 s"
            in done.stderr)


@pytest.mark.parametrize("args, env, status, says", [
    pytest.param(["--timeout", "soon"], {}, 2, "--timeout", id="timeout-text"),
    pytest.param(["--timeout", "-1"], {}, 2, "--timeout", id="timeout-negative"),
    pytest.param(["--retries", "-1"], {}, 2, "--retries", id="retries-negative"),
    pytest.param(["--retries", "two"], {}, 2, "--retries", id="retries-text"),
    pytest.param(["--max-concurrency", "0"], {}, 2, "--max-concurrency",
                 id="max-concurrency-zero"),
    pytest.param([], {"QUORVEL_TIMEOUT": "soon"}, 1,
                 "error: QUORVEL_TIMEOUT must be a number of seconds (0 for none), got 'soon'\n",
                 id="QUORVEL_TIMEOUT-text"),
    pytest.param([], {"QUORVEL_MAX_CONCURRENCY": "0"}, 1,
                 "error: QUORVEL_MAX_CONCURRENCY must be ", id="QUORVEL_MAX_CONCURRENCY-zero"),
])
def test_the_command_line_refuses_a_bad_value(tmp_path, standin, args, env, status, says):
    done = cli(["run", one_task_flow(tmp_path), *args], standin, env)
    assert done.returncode == status, done.stderr
    if status == 1:
        assert done.stderr.startswith(says)
    else:
        assert says in done.stderr and "unrecognized arguments" not in done.stderr
    assert standin.received() == []
