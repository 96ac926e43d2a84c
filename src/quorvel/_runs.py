"""The run functions of the package: the engine's runs, with options and clear exceptions."""

from __future__ import annotations

import os
from collections.abc import Mapping, Sequence
from typing import Any, Union

from . import _core
from .errors import WorkflowError

PathLike = Union[str, "os.PathLike[str]"]


def _path(value: PathLike, name: str) -> str:
    if isinstance(value, (str, os.PathLike)):
        path = os.fspath(value)
        if isinstance(path, str):
            return path
    raise TypeError(f"{name} must be a str or os.PathLike path, not {type(value).__name__}")


def _inputs(inputs: Mapping[str, str] | None) -> Any:
    # Any mapping is taken; anything else goes on as it is for the engine to refuse by name.
    return dict(inputs) if isinstance(inputs, Mapping) else inputs


def run(
    workflow_path: PathLike,
    inputs: Mapping[str, str] | None = None,
    *,
    timeout: float | None = None,
    retries: int | None = None,
    max_concurrency: int | None = None,
) -> dict[str, str]:
    """Load a workflow file and run it to the end, blocking the calling thread.

    The file is a ``.quorvel`` script or a compiled JSON file. Tasks run in dependency
    order, independent ones at the same time; each prompt goes to the model service its
    model name selects (the built-in mock when no service is configured).

    Args:
        workflow_path: the workflow file, as ``str`` or ``os.PathLike``.
        inputs: values for the workflow's ``{{name}}`` placeholders.
        timeout: seconds each model request may take (0 for none). ``None`` uses
            ``QUORVEL_TIMEOUT``, else 600.
        retries: how many times a failed request worth another try is sent again.
            ``None`` uses ``QUORVEL_MAX_RETRIES``, else 0.
        max_concurrency: the most model calls in flight at once. ``None`` uses
            ``QUORVEL_MAX_CONCURRENCY``, else no cap.

    Returns:
        ``{task_id: output_text}`` for every task.

    Raises:
        WorkflowError: the file cannot be read or is not a valid workflow.
        TaskError: a task failed (``RateLimitError`` and ``RequestTimeout`` are kinds of it);
            it names the task, the model, the provider and the HTTP status.
        ValueError: an option, given or from its variable, is not valid.
        KeyboardInterrupt: Ctrl-C, which cancels the run.

    Example::

        outputs = quorvel.run("research.quorvel", {"topic": "graphs"}, timeout=60, retries=2)
        print(outputs["summary"])
    """
    return _core._execute(
        _path(workflow_path, "workflow_path"), _inputs(inputs), timeout, retries, max_concurrency
    )


async def run_async(
    workflow_path: PathLike,
    inputs: Mapping[str, str] | None = None,
    *,
    timeout: float | None = None,
    retries: int | None = None,
    max_concurrency: int | None = None,
) -> dict[str, str]:
    """Load and run a workflow file without blocking the event loop; see :func:`run`.

    The run happens on the engine's own threads. Cancelling the awaiting task cancels the
    run and its model requests.

    Example::

        outputs = asyncio.run(quorvel.run_async("research.quorvel", {"topic": "graphs"}))
    """
    return await _core._execute_async(
        _path(workflow_path, "workflow_path"), _inputs(inputs), timeout, retries, max_concurrency
    )


def run_workflow(
    ir: _core.WorkflowIr,
    inputs: Mapping[str, str] | None = None,
    *,
    timeout: float | None = None,
    retries: int | None = None,
    max_concurrency: int | None = None,
) -> dict[str, str]:
    """Run a workflow loaded with :func:`load_workflow`, blocking; see :func:`run`.

    Example::

        flow = quorvel.load_workflow("research.quorvel")
        outputs = quorvel.run_workflow(flow, {"topic": "graphs"}, max_concurrency=8)
    """
    _expect_workflow(ir)
    return _core._execute(ir, _inputs(inputs), timeout, retries, max_concurrency)


async def run_workflow_async(
    ir: _core.WorkflowIr,
    inputs: Mapping[str, str] | None = None,
    *,
    timeout: float | None = None,
    retries: int | None = None,
    max_concurrency: int | None = None,
) -> dict[str, str]:
    """Run a loaded workflow without blocking the event loop; see :func:`run_workflow`.

    Example::

        outputs = await quorvel.run_workflow_async(flow, {"topic": "graphs"})
    """
    _expect_workflow(ir)
    return await _core._execute_async(ir, _inputs(inputs), timeout, retries, max_concurrency)


def run_specs(
    specs: Sequence[_core.NodeSpec],
    *,
    timeout: float | None = None,
    retries: int | None = None,
    max_concurrency: int | None = None,
) -> dict[str, str]:
    """Run a list of :class:`NodeSpec` tasks, blocking, and return ``{task_id: text}``.

    Every spec of ``specs`` (and each one it depends on) runs once, after its dependencies;
    four workers run them, and ``max_concurrency`` can lower the calls in flight. A task that
    fails does not stop the others: it maps to ``""`` and a ``RuntimeWarning`` says why.

    Example::

        plan = quorvel.NodeSpec("Plan a trip to Lisbon", model="gpt-4o-mini")
        book = quorvel.NodeSpec("List the bookings to make", depends_on=[plan])
        outputs = quorvel.run_specs([plan, book], timeout=30)
    """
    return _core._execute(_spec_list(specs), None, timeout, retries, max_concurrency)


async def run_specs_async(
    specs: Sequence[_core.NodeSpec],
    *,
    timeout: float | None = None,
    retries: int | None = None,
    max_concurrency: int | None = None,
) -> dict[str, str]:
    """Run a list of :class:`NodeSpec` tasks without blocking the event loop; see
    :func:`run_specs`.

    Example::

        outputs = await quorvel.run_specs_async([plan, book])
    """
    return await _core._execute_async(_spec_list(specs), None, timeout, retries, max_concurrency)


def load_workflow(path: PathLike) -> _core.WorkflowIr:
    """Load a ``.quorvel`` script or compiled JSON file into a :class:`WorkflowIr`.

    The script runs while it loads: it is a program, so load only scripts you trust.

    Raises:
        WorkflowError: the file cannot be read or is not a valid workflow.

    Example::

        flow = quorvel.load_workflow("research.quorvel")
        print(flow.name, [task["id"] for task in flow.tasks])
    """
    try:
        return _core.load_workflow(_path(path, "path"))
    except WorkflowError:
        raise
    except RuntimeError as error:
        raise WorkflowError(str(error)) from None


def compile(  # noqa: A001 (the command's own name)
    spec_path: PathLike, embed: bool = False, output: PathLike | None = None
) -> str:
    """Compile a ``.quorvel`` script to its JSON form and return the path written.

    Args:
        spec_path: the script.
        embed: accepted for compatibility; the output is the same.
        output: where to write (default: ``spec_path`` with ``.bin`` in place of its suffix).

    Raises:
        WorkflowError: the script cannot be loaded or the output cannot be written.

    Example::

        path = quorvel.compile("research.quorvel")  # "research.bin"
        outputs = quorvel.run(path, {"topic": "graphs"})
    """
    target = None if output is None else _path(output, "output")
    try:
        return _core.compile(_path(spec_path, "spec_path"), embed, target)
    except RuntimeError as error:
        raise WorkflowError(str(error)) from None


def _expect_workflow(ir: object) -> None:
    if not isinstance(ir, _core.WorkflowIr):
        raise TypeError(f"ir must be a WorkflowIr, not {type(ir).__name__}")


def _spec_list(specs: Sequence[_core.NodeSpec]) -> Sequence[_core.NodeSpec]:
    # The engine takes a str source as a path; here it can only be a mistake.
    if isinstance(specs, str):
        raise TypeError(
            "argument 'specs' must be a list of NodeSpec objects; a str cannot be taken as a list"
        )
    return specs
