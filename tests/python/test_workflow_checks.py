"""What a workflow run checks before its first model call, through the package and the CLI.

Tasks go to a recording stand-in on 127.0.0.1 (LM Studio takes every model once its variable
is set), so a test can tell what was sent, and that nothing was sent when a check failed.
"""

from __future__ import annotations

import asyncio
import os
import re
import socket
import subprocess
import sys
import textwrap
import warnings
from pathlib import Path

import pytest

import quorvel
from quorvel import _core
from conftest import clean_env

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from standin import StandIn  # noqa: E402

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
CYCLE_NOTE = " (each task depends on the one before it)"

FLOW = """
    local wf = quorvel.workflow({ name = "brief", model = "lmstudio:m" })
    wf.input("topic", { type = "string", required = true })
    wf.input("tone", { type = "string", default = "plain" })
    wf.task("outline", { prompt = "Outline {{topic}} in a {{tone}} tone" })
    wf.task("draft", { prompt = "Draft from {{outline}}", depends_on = { "outline" } })
"""


@pytest.fixture(scope="module")
def standin():
    server = StandIn(name="studio").start()
    yield server
    server.stop()


@pytest.fixture
def studio(standin, monkeypatch):
    """The stand-in with nothing recorded, the only place a request can go."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        nowhere = f"http://127.0.0.1:{s.getsockname()[1]}"
    for name in ("http_proxy", "https_proxy", "all_proxy"):
        monkeypatch.setenv(name, nowhere)
    monkeypatch.setenv("no_proxy", "127.0.0.1")
    monkeypatch.setenv("LMSTUDIO_BASE_URL", standin.base_url)
    standin.requests.clear()
    return standin


def prompts(standin: StandIn) -> list[str]:
    return sorted(r.json()["messages"][0]["content"] for r in standin.received())


def write_flow(tmp_path, text: str, name: str = "flow.quorvel") -> str:
    path = tmp_path / name
    path.write_text(textwrap.dedent(text), encoding="utf-8")
    return str(path)


def user_warnings(caught: list[warnings.WarningMessage]) -> list[str]:
    return [str(w.message) for w in caught if issubclass(w.category, UserWarning)]


@pytest.mark.parametrize("script, inputs, message", [
    pytest.param(FLOW, {}, "Missing required input: topic", id="missing-input"),
    pytest.param(
        """
        local wf = quorvel.workflow({ name = "w", model = "lmstudio:m" })
        wf.input("topic", { type = "string", required = true })
        wf.input("audience", { type = "string", required = true })
        wf.task("a", { prompt = "{{topic}} for {{audience}}" })
        """,
        {}, "Missing required inputs: audience, topic", id="missing-inputs"),
    pytest.param(
        """
        local wf = quorvel.workflow({ name = "w", model = "lmstudio:m" })
        wf.task("a", { prompt = "x" })
        wf.task("b", { prompt = "{{a}}", depends_on = { "a", "sumary" } })
        """,
        {}, "Task b depends on sumary, which is not a task of the workflow",
        id="unknown-dependency"),
    pytest.param(
        """
        local wf = quorvel.workflow({ name = "w", model = "lmstudio:m" })
        wf.task("free", { prompt = "runs first if nothing is checked" })
        wf.task("a", { prompt = "x", depends_on = { "c" } })
        wf.task("b", { prompt = "y", depends_on = { "a" } })
        wf.task("c", { prompt = "z", depends_on = { "b" } })
        """,
        {}, "Dependency cycle: a -> b -> c -> a" + CYCLE_NOTE, id="cycle"),
])
def test_a_failed_check_sends_nothing(tmp_path, studio, script, inputs, message):
    flow = write_flow(tmp_path, script)

    with pytest.raises(quorvel.WorkflowError) as err:
        quorvel.run(flow, inputs)

    assert str(err.value) == message
    assert err.value.report.status == "failed"
    assert studio.received() == []


def test_every_entry_point_checks_before_sending(tmp_path, studio):
    flow = write_flow(tmp_path, FLOW)
    ir = quorvel.load_workflow(flow)
    strict = {"topic": "t", "colour": "red"}
    message = re.escape("Input colour is not declared by the workflow (it declares: tone, topic)")

    async def in_a_loop():
        with pytest.raises(quorvel.WorkflowError, match="^Missing required input: topic$"):
            await quorvel.run_workflow_async(ir)
        with pytest.raises(quorvel.WorkflowError, match=f"^{message}$"):
            await quorvel.run_async(flow, strict, strict_inputs=True)
        with pytest.raises(quorvel.WorkflowError, match="^Missing required input: topic$"):
            async for _ in quorvel.astream(flow):
                pass

    with pytest.raises(quorvel.WorkflowError, match="^Missing required input: topic$"):
        quorvel.run_workflow(ir)
    with pytest.raises(quorvel.WorkflowError, match=f"^{message}$"):
        quorvel.run_workflow(ir, strict, strict_inputs=True)
    run = quorvel.stream(flow, strict, strict_inputs=True)
    with pytest.raises(quorvel.WorkflowError, match=f"^{message}$"):
        list(run)
    assert run.report is not None and run.report.status == "failed"
    asyncio.run(in_a_loop())
    assert studio.received() == []


def test_declared_defaults_fill_inputs_not_given(tmp_path, studio):
    flow = write_flow(tmp_path, FLOW)

    assert quorvel.run(flow, {"topic": "graphs"}) == {"outline": "studio:m", "draft": "studio:m"}
    assert quorvel.run(flow, {"topic": "trees", "tone": "warm"})["draft"] == "studio:m"

    assert prompts(studio) == [
        "Draft from studio:m", "Draft from studio:m",
        "Outline graphs in a plain tone", "Outline trees in a warm tone",
    ]


def test_warnings_come_from_the_callers_line_and_the_run_goes_on(tmp_path, studio):
    flow = write_flow(tmp_path, """
        local wf = quorvel.workflow({ name = "w", model = "lmstudio:m" })
        wf.input("topic", { type = "string" })
        wf.task("a", { prompt = "{{topic}}" })
        wf.task("b", { prompt = "{{a}} and {{nobody}}" })
        wf.task("c", { prompt = "{{b}} and {{a}}", depends_on = { "b" } })
    """)
    expected = [
        "Input colour is not declared by the workflow (it declares: topic)",
        "Tasks b, c use {{a}} without depending on task a: add a to their depends_on, "
        "or {{a}} may be sent as it is",
        "Task b uses {{nobody}}, which is neither an input nor a task: it is sent as it is",
    ]

    async def streamed():
        async for _ in quorvel.astream(flow, {"topic": "t", "colour": "red"}):
            pass

    for entry in ("run", "astream"):
        studio.requests.clear()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            if entry == "run":
                out = quorvel.run(flow, {"topic": "t", "colour": "red"})
                assert out == {"a": "studio:m", "b": "studio:m", "c": "studio:m"}
            else:
                asyncio.run(streamed())
        assert user_warnings(caught) == expected, entry
        # Issued where the caller's code reads the run, not on an engine thread.
        assert {w.filename for w in caught} == {__file__}, entry
        assert len(studio.received()) == 3, entry


def test_a_warning_made_an_error_stops_the_run(tmp_path):
    # On the mock: the run may have sent its first task before the warning was read.
    flow = write_flow(tmp_path, FLOW)
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        with pytest.raises(UserWarning, match="^Input colour is not declared"):
            quorvel.run(flow, {"topic": "t", "colour": "red"})


def test_workflows_without_declared_inputs_take_what_their_prompts_use(tmp_path, studio):
    flow = write_flow(tmp_path, """
        local wf = quorvel.workflow({ name = "w", model = "lmstudio:m" })
        wf.task("a", { prompt = "about {{topic}}" })
    """)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert quorvel.run(flow, {"topic": "t"}) == {"a": "studio:m"}
        assert user_warnings(caught) == []
        assert quorvel.run(flow, {"topic": "t", "colour": "red"}) == {"a": "studio:m"}
        assert user_warnings(caught) == [
            "Input colour is not used by any prompt (the workflow declares no inputs)"]
    with pytest.raises(quorvel.WorkflowError, match="^Input colour is not used by any prompt"):
        quorvel.run(flow, {"colour": "red"}, strict_inputs=True)
    assert prompts(studio) == ["about t", "about t"]


def test_examples_run_without_warnings():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        quorvel.run(EXAMPLES / "research.quorvel", {"topic": "graphs"}, strict_inputs=True)
        quorvel.run(EXAMPLES / "review.quorvel", strict_inputs=True)
    assert user_warnings(caught) == []


def test_core_functions_do_not_check(tmp_path, studio):
    flow = write_flow(tmp_path, FLOW)
    cycle = write_flow(tmp_path, """
        local wf = quorvel.workflow({ name = "w", model = "lmstudio:m" })
        wf.task("a", { prompt = "x", depends_on = { "b" } })
        wf.task("b", { prompt = "y", depends_on = { "a" } })
    """, "cycle.quorvel")

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        # No required input, no default filled, no word of the undeclared input.
        assert _core.run(flow, {"colour": "red"}) == {"outline": "studio:m", "draft": "studio:m"}
        with pytest.raises(RuntimeError) as err:
            _core.run_workflow(_core.load_workflow(cycle))
    assert user_warnings(caught) == []
    assert str(err.value) == "Execution error: Cycle or unresolvable dependency in workflow"
    assert type(err.value) is RuntimeError
    assert prompts(studio) == ["Draft from studio:m", "Outline {{topic}} in a {{tone}} tone"]


def cli(*args: str, env: dict[str, str]) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "quorvel", *args], env=env,
                          capture_output=True, text=True, timeout=60)


def test_command_line_refuses_undeclared_inputs_and_prints_warnings(tmp_path, studio):
    flow = write_flow(tmp_path, FLOW.replace('{{outline}}"', '{{outline}} {{notes}}"'))
    env = clean_env(**{k: os.environ[k] for k in (
        "LMSTUDIO_BASE_URL", "http_proxy", "https_proxy", "all_proxy", "no_proxy")})

    refused = cli("run", flow, "-i", "topic=t", "-i", "colour=red", env=env)
    missing = cli("run", flow, env=env)
    assert studio.received() == []
    ran = cli("run", flow, "-i", "topic=t", "--json", env=env)

    assert (refused.returncode, refused.stdout, refused.stderr) == (
        1, "", "error: Input colour is not declared by the workflow (it declares: tone, topic)\n")
    assert (missing.returncode, missing.stderr) == (1, "error: Missing required input: topic\n")
    assert ran.returncode == 0, ran.stderr
    assert ran.stderr == ("warning: Task draft uses {{notes}}, which is neither an input nor a "
                          "task: it is sent as it is\n")
    assert prompts(studio) == ["Draft from studio:m {{notes}}", "Outline t in a plain tone"]
