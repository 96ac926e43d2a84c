"""The package as people use it: paths of any kind, coroutine functions, the workflow view."""

import asyncio
import inspect
import pathlib

import pytest

import quorvel

MOCK_ANSWER = "[Task completed by agent]"

FLOW = """
local wf = quorvel.workflow({ name = "view", model = "gpt-4o", temperature = 0.5, timeout = 30 })
wf.input("topic", { required = true })
wf.input("tone", { default = "plain" })
wf.task("zeta", { prompt = "About {{topic}}", system = "Be brief.", max_tokens = 64 })
wf.task("alpha", { prompt = "From {{zeta}}", depends_on = { "zeta" }, model = "claude-x",
                   temperature = 0 })
wf.task("mid", { prompt = "p", depends_on = { "zeta", "alpha" }, timeout = 2.5 })
"""


def test_the_workflow_view_shows_every_task_in_script_order_with_its_parameters(tmp_path):
    path = tmp_path / "view.quorvel"
    path.write_text(FLOW)
    info = quorvel.workflow_info(path)
    assert (info.name, info.model) == ("view", "gpt-4o")
    assert info.tasks == (
        quorvel.TaskInfo("zeta", "About {{topic}}", "gpt-4o", (), "Be brief.", 0.5, 64, 30.0),
        quorvel.TaskInfo("alpha", "From {{zeta}}", "claude-x", ("zeta",), None, 0.0, None, 30.0),
        quorvel.TaskInfo("mid", "p", "gpt-4o", ("zeta", "alpha"), None, 0.5, None, 2.5),
    )
    assert dict(info.inputs) == {
        "topic": quorvel.InputInfo("string", True, None),
        "tone": quorvel.InputInfo("string", False, "plain"),
    }
    # The same from a loaded record, and from its compiled file.
    assert quorvel.workflow_info(quorvel.load_workflow(str(path))) == info
    assert quorvel.workflow_info(quorvel.compile(path, output=tmp_path / "v.bin")) == info


def test_paths_may_be_path_objects(tmp_path):
    path = tmp_path / "one.quorvel"
    path.write_text('quorvel.workflow({}).task("t", { prompt = "p" })')
    assert quorvel.run(path) == {"t": MOCK_ANSWER}
    assert quorvel.load_workflow(path).name
    out = quorvel.compile(path, output=pathlib.PurePath(tmp_path / "one.bin"))
    assert asyncio.run(quorvel.run_async(pathlib.Path(out))) == {"t": MOCK_ANSWER}
    with pytest.raises(TypeError, match="workflow_path"):
        quorvel.run(b"one.quorvel")


def test_the_async_functions_are_coroutine_functions(tmp_path):
    for name in ("run_async", "run_workflow_async", "run_specs_async"):
        assert inspect.iscoroutinefunction(getattr(quorvel, name)), name
    spec = quorvel.NodeSpec("p")
    assert asyncio.run(quorvel.run_specs_async([spec])) == {spec.id: MOCK_ANSWER}


def test_every_public_function_has_a_docstring_with_an_example():
    for name in quorvel.__all__:
        thing = getattr(quorvel, name)
        if inspect.isfunction(thing):
            assert thing.__doc__ and "Example" in thing.__doc__, name
