"""The run functions of the package: the engine's runs, with options, records and streaming."""

from __future__ import annotations

import os
import sys
import time
import warnings
from collections import deque
from collections.abc import AsyncIterator, Iterator, Mapping, Sequence
from types import FrameType, MappingProxyType, TracebackType
from typing import Any, Union

from . import _core
from ._journal import _DONE, PathLike, run_journal
from ._journal import _fspath as _path
from ._records import RunReport, TaskResult
from .errors import QuorvelError, WorkflowError

Source = Union[PathLike, _core.WorkflowIr, Sequence[_core.NodeSpec]]

# How long a blocking reader waits for events at a time: Ctrl-C is handled between waits.
_WAIT_SLICE = 0.1


def _inputs(inputs: Mapping[str, str] | None) -> Any:
    # Any mapping is taken; anything else goes on as it is for the engine to refuse by name.
    return dict(inputs) if isinstance(inputs, Mapping) else inputs


def _warn(text: str) -> None:
    """Issues a workflow's warning as coming from the first caller outside the package."""
    level = 1
    frame: FrameType | None = sys._getframe(0)
    while frame is not None and frame.f_globals.get("__name__", "").partition(".")[0] == __package__:
        frame = frame.f_back
        level += 1
    warnings.warn(text, UserWarning, stacklevel=level)


def _source(source: Source | None) -> Any:
    if isinstance(source, (str, os.PathLike)):
        return _path(source, "source")
    return source


# Where an ended event's record keeps its task id, status and token counts.
_ID, _STATUS, _INPUT_TOKENS, _OUTPUT_TOKENS = 0, 1, 5, 6


class _Tally:
    """What a run's events said so far: its task list, what is running, every ended record.

    Records stay the engine's tuples until someone looks at them: a run that is only drained
    for its outputs never pays for building TaskResult objects."""

    def __init__(self, run_id: str, started: float) -> None:
        self.run_id = run_id
        self.order: list[str] = []
        self.records: dict[str, tuple[Any, ...]] = {}
        self.running: dict[str, int] = {}
        self.failed = 0
        self.input_tokens = 0
        self.output_tokens = 0
        self.started = started
        self.ended: float | None = None

    def apply(self, event: tuple[str, Any]) -> tuple[Any, ...] | None:
        """Takes one event; returns the record when a task ended."""
        kind, value = event
        if kind == "ended":
            task_id = value[_ID]
            running = self.running.get(task_id, 0)
            if running > 1:
                self.running[task_id] = running - 1
            elif running:
                del self.running[task_id]
            self.records[task_id] = value
            if value[_STATUS] == "failed":
                self.failed += 1
            self.input_tokens += value[_INPUT_TOKENS] or 0
            self.output_tokens += value[_OUTPUT_TOKENS] or 0
            return value  # type: ignore[no-any-return]
        if kind == "started":
            self.running[value] = self.running.get(value, 0) + 1
        elif kind == "tasks":
            self.order = list(dict.fromkeys(value))
        return None

    @property
    def done(self) -> int:
        return len(self.records)

    def report(self, status: str) -> RunReport:
        tasks: dict[str, TaskResult] = {}
        for task_id in self.order or list(self.records):
            record = self.records.get(task_id)
            if record:
                tasks[task_id] = TaskResult(*record)
            elif status == "cancelled" and task_id in self.running:
                tasks[task_id] = TaskResult(task_id, "cancelled", error="the run was cancelled")
            else:
                tasks[task_id] = TaskResult(task_id, "skipped")
        for task_id, record in self.records.items():
            if task_id not in tasks:
                tasks[task_id] = TaskResult(*record)
        if status == "completed" and any(t.status not in _DONE for t in tasks.values()):
            # A spec run goes on past a failed task; its report still says it did not complete.
            status = "failed"
        outputs = {i: t.text for i, t in tasks.items() if t.status in _DONE}
        ended = self.ended if self.ended is not None else time.monotonic()
        return RunReport(
            run_id=self.run_id,
            status=status,
            outputs=MappingProxyType(outputs),
            tasks=MappingProxyType(tasks),
            input_tokens=sum(t.input_tokens or 0 for t in tasks.values()),
            output_tokens=sum(t.output_tokens or 0 for t in tasks.values()),
            elapsed_s=ended - self.started,
        )


class RunStream:
    """A run under way, iterated for each task's :class:`TaskResult` in the order tasks end.

    Made by :func:`stream` (``for``) and :func:`astream` (``async for``). After the last
    record, :attr:`report` holds the :class:`RunReport`. When a workflow run fails, the failed
    task's record is yielded and then its :class:`TaskError` is raised, carrying ``.report``
    with every task that completed before. Closing the stream (``close``/``aclose``, leaving a
    ``with`` block, or dropping it) before the end cancels the run.
    """

    def __init__(
        self,
        source: Source | None,
        inputs: Mapping[str, str] | None,
        options: dict[str, Any],
        live: bool = True,
        blocking: bool = False,
    ):
        started = time.monotonic()  # before the engine can start a task
        # A run read only for its outcome is quiet: its records wait in the engine, untouched
        # unless a failure's report needs them. A run a thread waits for has a runtime of its
        # own (stopped with it), as the engine's blocking functions do; asynchronous readers
        # share the process's.
        if _resumed(source, options):
            journal = options.get("journal")
            if journal is not None and not os.path.exists(journal):
                # Not created just to say that it holds nothing.
                raise QuorvelError(
                    f"No run {options['resume']} in the journal {journal}: the file does not exist"
                )
            if inputs is not None:
                raise ValueError("a resumed run takes its inputs from the journal: pass None")
            self._handle = _core._start(None, None, live=live, blocking=blocking, **options)
        else:
            self._handle = _core._start(
                _source(source), _inputs(inputs), live=live, blocking=blocking, **options
            )
        self._tally = _Tally(self._handle.run_id, started)
        self._report: RunReport | None = None
        self._status: str | None = None  # set when the run ended
        self._outputs: dict[str, str] | None = None
        self._pending: deque[tuple[Any, ...]] = deque()
        self._ended = False
        self._cancelled = False

    @property
    def run_id(self) -> str:
        """The run's id."""
        return self._tally.run_id

    @property
    def report(self) -> RunReport | None:
        """The :class:`RunReport` once the run ended, else ``None``."""
        if self._report is None and self._status is not None:
            self._report = self._tally.report(self._status)
        return self._report

    def cancel(self) -> None:
        """Asks the run to stop; the iteration then ends with the cancellation."""
        if not self._ended:
            self._cancelled = True
            self._handle.cancel()

    def _take(self, keep: bool = True) -> bool:
        """Takes the waiting events, keeping the ended records to yield when `keep`; True when
        the run has ended and every event has been taken."""
        # Taken before `done` is read: a take after the end's wake-up would use it up, and a
        # reader told "not done" would then wait for a wake-up that never comes.
        events = self._handle.take()
        done = self._handle.done
        if done:
            events += self._handle.take()  # told between the first take and the end
        told: list[str] = []
        for event in events:
            if event[0] == "warning":
                told.append(event[1])
                continue
            record = self._tally.apply(event)
            if keep and record is not None:
                self._pending.append(record)
        self._issue(told)
        return done

    def _issue(self, texts: list[str]) -> None:
        # Warnings are issued here, on the reading thread or event loop; when a filter turns
        # one into an exception, the run stops.
        try:
            for text in texts:
                _warn(text)
        except BaseException:
            self.close()
            raise

    def _ready(self) -> TaskResult | None:
        """The next record when there is one; None when the reader must wait for events.
        Raises StopIteration once every record has been yielded and the run has ended."""
        while True:
            if self._pending:
                return TaskResult(*self._pending.popleft())
            if self._ended:
                raise StopIteration
            ended = self._take()
            if self._pending:
                continue
            if ended:
                self._end()
                raise StopIteration
            return None

    def _end(self) -> None:
        self._ended = True
        self._tally.ended = time.monotonic()
        try:
            self._outputs = self._handle.result()
        except RuntimeError as error:
            self._take(keep=False)  # whatever a quiet run kept until now
            self._status = "cancelled" if self._cancelled else "failed"
            error.report = self.report  # type: ignore[attr-defined]
            raise
        self._status = "completed"

    # Blocking iteration.

    def __iter__(self) -> Iterator[TaskResult]:
        return self

    def __next__(self) -> TaskResult:
        while (record := self._ready()) is None:
            try:
                self._handle.wait(_WAIT_SLICE)
            except BaseException:
                self.close()
                raise
        return record

    def close(self) -> None:
        """Cancels the run if it has not ended."""
        if not self._ended and not self._handle.done:
            self.cancel()

    def __enter__(self) -> RunStream:
        return self

    def __exit__(
        self,
        kind: type[BaseException] | None,
        value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self.close()

    def __del__(self) -> None:
        handle = getattr(self, "_handle", None)
        if handle is not None and not getattr(self, "_ended", True) and not handle.done:
            handle.cancel()

    # Asynchronous iteration.

    def __aiter__(self) -> AsyncIterator[TaskResult]:
        return self

    async def __anext__(self) -> TaskResult:
        while True:
            try:
                record = self._ready()
            except StopIteration:
                raise StopAsyncIteration from None
            if record is not None:
                return record
            try:
                await self._readable()
            except BaseException:
                self.close()
                raise

    async def _readable(self) -> None:
        # Imported here, not with the package: asyncio brings the ssl module, and with it the
        # system's OpenSSL, into every process that merely imports quorvel.
        import asyncio

        loop = asyncio.get_running_loop()
        ready = asyncio.Event()
        fd = self._handle.fileno()
        loop.add_reader(fd, ready.set)
        try:
            await ready.wait()
        finally:
            loop.remove_reader(fd)

    async def aclose(self) -> None:
        """Cancels the run if it has not ended."""
        self.close()

    async def __aenter__(self) -> RunStream:
        return self

    async def __aexit__(
        self,
        kind: type[BaseException] | None,
        value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self.close()

    # Whole runs.

    def _warn_waiting(self) -> None:
        # A quiet run's warnings, told without touching its records.
        self._issue(self._handle.take_warnings())

    def _drain(self) -> dict[str, str]:
        """Runs to the end for the outputs alone, building no record on the way."""
        try:
            while not self._handle.done:
                if self._handle.wait(_WAIT_SLICE):
                    self._warn_waiting()
        except BaseException:
            self.close()
            raise
        return self._finish_drain()

    async def _adrain(self) -> dict[str, str]:
        try:
            while not self._handle.done:
                await self._readable()
                self._warn_waiting()
        except BaseException:
            self.close()
            raise
        return self._finish_drain()

    def _finish_drain(self) -> dict[str, str]:
        self._warn_waiting()
        self._end()
        assert self._outputs is not None
        return self._outputs


def _options(
    timeout: float | None,
    retries: int | None,
    max_concurrency: int | None,
    strict_inputs: bool = False,
    journal: PathLike | None = None,
    resume: str | None = None,
    cache: bool = False,
    force: bool = False,
) -> dict[str, Any]:
    options: dict[str, Any] = {"timeout": timeout, "retries": retries,
                               "max_concurrency": max_concurrency, "strict_inputs": strict_inputs}
    path = run_journal(journal)
    if path is not None:
        options["journal"] = path
    if resume is not None:
        options["resume"] = resume
    if cache:
        options["cache"] = True
    if force:
        options["force"] = True
    return options


def _resumed(source: object, options: dict[str, Any]) -> bool:
    """Whether the call resumes a run; its source may then be None, or the journalled file."""
    resume = options.get("resume")
    if resume is None:
        return False
    if source is None:
        return True
    journal = options.get("journal")
    if isinstance(source, (str, os.PathLike)) and journal is not None and os.path.exists(journal):
        stored = _core._journal_run(journal, resume)[0][2]
        if stored and os.path.realpath(_path(source, "source")) == os.path.realpath(stored):
            return True
        raise ValueError(
            f"run {resume} ran {stored or 'no workflow file'}, not {os.fspath(source)}: a "
            "resumed run takes its workflow from the journal (pass None)"
        )
    raise ValueError("a resumed run takes its workflow from the journal: pass None as the source")


def stream(
    source: Source | None,
    inputs: Mapping[str, str] | None = None,
    *,
    timeout: float | None = None,
    retries: int | None = None,
    max_concurrency: int | None = None,
    strict_inputs: bool = False,
    journal: PathLike | None = None,
    resume: str | None = None,
    cache: bool = False,
    force: bool = False,
) -> RunStream:
    """Start a run and iterate over its tasks' records as they end.

    Args:
        source: a workflow path (``str`` or ``os.PathLike``), a :class:`WorkflowIr`, or a
            list of :class:`NodeSpec`.
        inputs: values for the workflow's ``{{name}}`` placeholders (not for NodeSpec lists).
        timeout, retries, max_concurrency, strict_inputs: as for :func:`run` (the last
            only for workflows).

    Returns:
        A :class:`RunStream`; after the loop, ``.report`` holds the :class:`RunReport`.

    Raises:
        The errors of :func:`run`, while iterating.

    Example::

        run = quorvel.stream("research.quorvel", {"topic": "graphs"})
        for task in run:
            print(task.task_id, task.status, task.output_tokens)
        print(run.report.output_tokens, "tokens in", round(run.report.elapsed_s, 1), "s")
    """
    options = _options(
        timeout, retries, max_concurrency, strict_inputs, journal, resume, cache, force
    )
    return RunStream(source, inputs, options, blocking=True)


def astream(
    source: Source | None,
    inputs: Mapping[str, str] | None = None,
    *,
    timeout: float | None = None,
    retries: int | None = None,
    max_concurrency: int | None = None,
    strict_inputs: bool = False,
    journal: PathLike | None = None,
    resume: str | None = None,
    cache: bool = False,
    force: bool = False,
) -> RunStream:
    """Like :func:`stream`, for ``async for``; breaking out or cancelling cancels the run.

    Example::

        async with quorvel.astream("research.quorvel", {"topic": "graphs"}) as run:
            async for task in run:
                print(task.task_id, task.status)
    """
    return RunStream(source, inputs, _options(
        timeout, retries, max_concurrency, strict_inputs, journal, resume, cache, force
    ))


def run(
    workflow_path: PathLike | None,
    inputs: Mapping[str, str] | None = None,
    *,
    timeout: float | None = None,
    retries: int | None = None,
    max_concurrency: int | None = None,
    strict_inputs: bool = False,
    journal: PathLike | None = None,
    resume: str | None = None,
    cache: bool = False,
    force: bool = False,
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
        strict_inputs: refuse an input the workflow does not declare (or, when it declares
            none, that no prompt uses) instead of warning about it.
        journal: a journal file (SQLite) that records the run, each task's record stored
            before the run reports it. ``None`` uses ``QUORVEL_JOURNAL``, else no journal.
        resume: the id of a journalled run to run again, with ``workflow_path`` and
            ``inputs`` left ``None`` (or the same file): its completed tasks are not called
            again, their stored texts stand in, and the run keeps its id.
        cache: answer a request from the journal when an identical one (provider, endpoint,
            model, system text, prompt, temperature, max_tokens) completed before; the task's
            status is then "cached". Needs a journal.
        force: resume even though the workflow file changed since the run started (the
            workflow runs as it was then).

    Before any model call the workflow is checked: each declared ``default`` fills an input
    not given, and a ``UserWarning`` tells of each input the workflow does not take and of
    each ``{{name}}`` that is neither an input nor a task its task depends on.

    Returns:
        ``{task_id: output_text}`` for every task.

    Raises:
        WorkflowError: the file cannot be read or is not a valid workflow; or, before any
            model call, a required input is missing, a ``depends_on`` names no task, or
            tasks depend on each other in a cycle.
        TaskError: a task failed (``RateLimitError`` and ``RequestTimeout`` are kinds of it);
            it names the task, the model, the provider and the HTTP status.
        ValueError: an option, given or from its variable, is not valid.
        QuorvelError: the journal cannot be opened or written (the message names it), or
            holds no run ``resume``; WorkflowError when the resumed run's file changed.
        KeyboardInterrupt: Ctrl-C, which cancels the run.

    Example::

        outputs = quorvel.run("research.quorvel", {"topic": "graphs"}, timeout=60, retries=2)
        print(outputs["summary"])
    """
    options = _options(
        timeout, retries, max_concurrency, strict_inputs, journal, resume, cache, force
    )
    source = _run_source(workflow_path, options)
    return RunStream(source, inputs, options, False, True)._drain()


async def run_async(
    workflow_path: PathLike | None,
    inputs: Mapping[str, str] | None = None,
    *,
    timeout: float | None = None,
    retries: int | None = None,
    max_concurrency: int | None = None,
    strict_inputs: bool = False,
    journal: PathLike | None = None,
    resume: str | None = None,
    cache: bool = False,
    force: bool = False,
) -> dict[str, str]:
    """Load and run a workflow file without blocking the event loop; see :func:`run`.

    The run happens on the engine's own threads. Cancelling the awaiting task cancels the
    run and its model requests.

    Example::

        outputs = asyncio.run(quorvel.run_async("research.quorvel", {"topic": "graphs"}))
    """
    options = _options(
        timeout, retries, max_concurrency, strict_inputs, journal, resume, cache, force
    )
    source = _run_source(workflow_path, options)
    return await RunStream(source, inputs, options, False)._adrain()


def run_workflow(
    ir: _core.WorkflowIr | None,
    inputs: Mapping[str, str] | None = None,
    *,
    timeout: float | None = None,
    retries: int | None = None,
    max_concurrency: int | None = None,
    strict_inputs: bool = False,
    journal: PathLike | None = None,
    resume: str | None = None,
    cache: bool = False,
    force: bool = False,
) -> dict[str, str]:
    """Run a workflow loaded with :func:`load_workflow`, blocking; see :func:`run`.

    Example::

        flow = quorvel.load_workflow("research.quorvel")
        outputs = quorvel.run_workflow(flow, {"topic": "graphs"}, max_concurrency=8)
    """
    options = _options(
        timeout, retries, max_concurrency, strict_inputs, journal, resume, cache, force
    )
    if not (resume is not None and ir is None):
        _expect_workflow(ir)
    return RunStream(ir, inputs, options, False, True)._drain()


async def run_workflow_async(
    ir: _core.WorkflowIr | None,
    inputs: Mapping[str, str] | None = None,
    *,
    timeout: float | None = None,
    retries: int | None = None,
    max_concurrency: int | None = None,
    strict_inputs: bool = False,
    journal: PathLike | None = None,
    resume: str | None = None,
    cache: bool = False,
    force: bool = False,
) -> dict[str, str]:
    """Run a loaded workflow without blocking the event loop; see :func:`run_workflow`.

    Example::

        outputs = await quorvel.run_workflow_async(flow, {"topic": "graphs"})
    """
    options = _options(
        timeout, retries, max_concurrency, strict_inputs, journal, resume, cache, force
    )
    if not (resume is not None and ir is None):
        _expect_workflow(ir)
    return await RunStream(ir, inputs, options, False)._adrain()


def run_specs(
    specs: Sequence[_core.NodeSpec] | None,
    *,
    timeout: float | None = None,
    retries: int | None = None,
    max_concurrency: int | None = None,
    journal: PathLike | None = None,
    resume: str | None = None,
    cache: bool = False,
    force: bool = False,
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
    options = _options(timeout, retries, max_concurrency, False, journal, resume, cache, force)
    return RunStream(_specs_source(specs, resume), None, options, False, True)._drain()


async def run_specs_async(
    specs: Sequence[_core.NodeSpec] | None,
    *,
    timeout: float | None = None,
    retries: int | None = None,
    max_concurrency: int | None = None,
    journal: PathLike | None = None,
    resume: str | None = None,
    cache: bool = False,
    force: bool = False,
) -> dict[str, str]:
    """Run a list of :class:`NodeSpec` tasks without blocking the event loop; see
    :func:`run_specs`.

    Example::

        outputs = await quorvel.run_specs_async([plan, book])
    """
    options = _options(timeout, retries, max_concurrency, False, journal, resume, cache, force)
    return await RunStream(_specs_source(specs, resume), None, options, False)._adrain()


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


def _run_source(workflow_path: PathLike | None, options: dict[str, Any]) -> str | None:
    if workflow_path is None and options.get("resume") is not None:
        return None
    return _path(workflow_path, "workflow_path")  # type: ignore[arg-type]


def _specs_source(
    specs: Sequence[_core.NodeSpec] | None, resume: str | None
) -> Sequence[_core.NodeSpec] | None:
    if specs is None and resume is not None:
        return None
    return _spec_list(specs)  # type: ignore[arg-type]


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
