import asyncio
import inspect
import os
import re
import textwrap

import pytest

import quorvel
from quorvel import _core

MOCK_ANSWER = "[Task completed by agent]"
EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")


def write(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(textwrap.dedent(text))
    return str(path)


CHAIN = """
    local wf = quorvel.workflow({ name = "chain", model = "claude-sonnet-4-6" })
    wf.input("topic", { type = "string" })
    wf.task("a", { prompt = "about {{topic}}" })
    wf.task("b", { prompt = "after {{a}}", depends_on = { "a" }, model = "gpt-4o" })
"""


@pytest.mark.parametrize(
    "name, signature, doc",
    [
        ("run", "(workflow_path, inputs=None)",
         "Load and run a workflow file. Returns {task_id: output} dict. Blocking."),
        ("run_async", "(workflow_path, inputs=None)", "Async version of run()."),
        ("load_workflow", "(path)",
         "Load and parse a .quorvel workflow file into a WorkflowIr object."),
        ("run_workflow", "(ir)", "Run a pre-loaded WorkflowIr. Blocking."),
        ("run_workflow_async", "(ir)", "Async version of run_workflow()."),
        ("compile", "(spec_path, embed=False, output=None)",
         "Compile a .quorvel workflow to bytecode. Returns the output path."),
    ],
)
def test_functions_are_documented(name, signature, doc):
    fn = getattr(_core, name)
    assert fn.__doc__ == doc
    assert str(inspect.signature(fn)) == signature


def test_module_contents_in_published_order():
    public = [n for n in vars(_core) if not n.startswith("_")]
    assert public == [
        "NodeSpec", "WorkflowIr", "run", "run_async", "load_workflow", "run_workflow",
        "run_workflow_async", "run_specs", "run_specs_async", "compile", "peer", "inspect",
        "github_client_id",
    ]


def test_workflow_ir_class():
    assert _core.WorkflowIr.__doc__ == (
        "Python-visible WorkflowIr \u2014 stores IR as JSON internally to avoid Clone issues."
    )
    with pytest.raises(TypeError):
        _core.WorkflowIr()


def test_script_and_compiled_file_load_alike(tmp_path):
    script = write(tmp_path, "chain.quorvel", CHAIN)
    compiled = quorvel.compile(script)
    assert compiled == script + ".bin"
    with open(compiled, encoding="utf-8") as f:
        assert f.read().endswith("}")
    from_script = quorvel.load_workflow(script)
    from_file = quorvel.load_workflow(compiled)
    key = lambda t: t["id"]  # task order follows Lua's table traversal
    for ir in (from_script, from_file):
        assert ir.name == "chain" and ir.name == ir.name
        assert ir.model == "claude-sonnet-4-6"
    assert sorted(from_script.tasks, key=key) == sorted(from_file.tasks, key=key) == [
        {"id": "a", "prompt": "about {{topic}}"},
        {"id": "b", "prompt": "after {{a}}", "model": "gpt-4o"},
    ]
    assert quorvel.run_workflow(from_file) == {"a": MOCK_ANSWER, "b": MOCK_ANSWER}


def test_compile_options(tmp_path):
    script = write(tmp_path, "x.quorvel", CHAIN)
    out = str(tmp_path / "out.json")
    assert quorvel.compile(script, embed=True, output=out) == out
    # Not a compiled file by name: loading it evaluates it as a script.
    with pytest.raises(RuntimeError, match="^Failed to load workflow: Parse error: "):
        quorvel.load_workflow(out)
    with pytest.raises(TypeError, match="embed"):
        quorvel.compile(script, embed=1)
    bad = write(tmp_path, "bad.quorvel", "error('nope')")
    with pytest.raises(RuntimeError) as err:
        quorvel.compile(bad)
    # The interpreter names the chunk after the script's path (shortened when long).
    assert re.match(r"^Compile error: .*bad\.quorvel:1: nope$", str(err.value))
    with pytest.raises(RuntimeError, match="^Cannot write "):
        quorvel.compile(script, output=str(tmp_path / "missing" / "x.bin"))


def test_run_with_inputs_and_errors(tmp_path):
    script = write(tmp_path, "chain.quorvel", CHAIN)
    assert quorvel.run(script, {"topic": "graphs"}) == {"a": MOCK_ANSWER, "b": MOCK_ANSWER}
    assert quorvel.run(workflow_path=script) == {"a": MOCK_ANSWER, "b": MOCK_ANSWER}
    with pytest.raises(RuntimeError, match="^Failed to load workflow: Cannot read "):
        quorvel.run(str(tmp_path / "nope.quorvel"))
    with pytest.raises(RuntimeError, match="^Failed to load workflow: Cannot read .*Is a directory"):
        quorvel.run(str(tmp_path))
    broken = write(tmp_path, "broken.quorvel", "quorvel.workflow({")
    with pytest.raises(RuntimeError, match=r'^Failed to load workflow: Parse error: .*quorvel.*:1:'):
        quorvel.run(broken)
    # Argument errors come before the file is read.
    with pytest.raises(TypeError, match="inputs"):
        quorvel.run(str(tmp_path / "nope.quorvel"), {"topic": 3})
    with pytest.raises(TypeError, match="inputs"):
        quorvel.run(script, ["topic"])
    with pytest.raises(TypeError, match="workflow_path"):
        quorvel.run(5)


def test_bad_compiled_file(tmp_path):
    path = tmp_path / "empty.bin"
    path.write_text("{}")
    with pytest.raises(RuntimeError) as err:
        quorvel.load_workflow(str(path))
    assert str(err.value).startswith(
        f"Failed to load workflow: Invalid bytecode (JSON IR) in {path}: missing field `name`"
    )


def test_run_workflow_cycle(tmp_path):
    script = write(tmp_path, "cycle.quorvel", """
        local wf = quorvel.workflow({})
        wf.task("a", { prompt = "x", depends_on = { "b" } })
        wf.task("b", { prompt = "y", depends_on = { "a" } })
    """)
    ir = quorvel.load_workflow(script)
    with pytest.raises(RuntimeError, match="^Execution error: Cycle or unresolvable dependency in workflow$"):
        quorvel._core.run_workflow(ir)
    # The package checks the workflow first and names the cycle.
    with pytest.raises(quorvel.WorkflowError,
                       match=r"^Dependency cycle: a -> b -> a \(each task depends on the one before it\)$"):
        quorvel.run_workflow(ir)
    with pytest.raises(TypeError, match="WorkflowIr"):
        quorvel.run_workflow("not an ir")


def test_examples_run_on_the_mock():
    out = quorvel.run(os.path.join(EXAMPLES, "research.quorvel"), {"topic": "vector databases"})
    assert out == {"questions": MOCK_ANSWER, "answers": MOCK_ANSWER, "brief": MOCK_ANSWER}
    out = quorvel.run(os.path.join(EXAMPLES, "review.quorvel"))
    assert set(out) == {"draft", "review_clarity", "review_accuracy", "review_tone", "final"}


@pytest.mark.asyncio
async def test_async_workflow_entry_points(tmp_path):
    script = write(tmp_path, "chain.quorvel", CHAIN)
    assert await quorvel.run_async(script, {"topic": "t"}) == {"a": MOCK_ANSWER, "b": MOCK_ANSWER}
    ir = quorvel.load_workflow(script)
    assert await quorvel.run_workflow_async(ir) == {"a": MOCK_ANSWER, "b": MOCK_ANSWER}
    # A load error surfaces only when awaited.
    pending = quorvel.run_async(str(tmp_path / "missing.quorvel"))
    with pytest.raises(RuntimeError, match="^Failed to load workflow: "):
        await pending
    # The engine's own function checks its arguments before it returns a future; the
    # package's coroutine function raises the same when awaited.
    with pytest.raises(TypeError):
        quorvel._core.run_async(script, {"k": 1})
    with pytest.raises(TypeError, match="inputs"):
        await quorvel.run_async(script, {"k": 1})
