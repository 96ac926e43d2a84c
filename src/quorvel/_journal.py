"""Journalled runs read back: the journal's file, its runs and their reports."""

from __future__ import annotations

import os
from types import MappingProxyType
from typing import Any, Union

from . import _core
from ._records import RunReport, TaskResult
from .errors import QuorvelError

__all__ = ["default_journal_path", "runs", "inspect_run"]

PathLike = Union[str, "os.PathLike[str]"]

JOURNAL_VARIABLE = "QUORVEL_JOURNAL"
# The statuses of a task that has its output.
_DONE = ("completed", "cached")


def default_journal_path() -> str:
    """The command line's journal: ``$XDG_STATE_HOME/quorvel/journal.sqlite3``, else
    ``~/.local/state/quorvel/journal.sqlite3``.

    Example::

        print(quorvel.runs(quorvel.default_journal_path())[0].run_id)
    """
    state = os.environ.get("XDG_STATE_HOME")
    # The XDG rules: a relative value is invalid and ignored.
    if not state or not os.path.isabs(state):
        state = os.path.join(os.path.expanduser("~"), ".local", "state")
    return os.path.join(state, "quorvel", "journal.sqlite3")


def _fspath(value: PathLike, name: str) -> str:
    if isinstance(value, (str, os.PathLike)):
        path = os.fspath(value)
        if isinstance(path, str):
            return path
    raise TypeError(f"{name} must be a str or os.PathLike path, not {type(value).__name__}")


def run_journal(journal: PathLike | None) -> str | None:
    """The journal a run writes: `journal`, else ``QUORVEL_JOURNAL``, else none."""
    if journal is not None:
        return _fspath(journal, "journal")
    return os.environ.get(JOURNAL_VARIABLE) or None


def reading_journal(journal: PathLike | None) -> str:
    """The journal to read: `journal`, else ``QUORVEL_JOURNAL``, else the default one."""
    return run_journal(journal) or default_journal_path()


def _report(info: tuple[Any, ...], order: list[str], records: list[tuple[Any, ...]]) -> RunReport:
    run_id, status, source, started, ended, _count, _done, _recorded, tokens_in, tokens_out = info
    by_id = {record[0]: TaskResult(*record) for record in records}
    tasks: dict[str, TaskResult] = {}
    for task_id in order:
        # A task with no record never started: its run ended (or its process died) first.
        found = by_id.pop(task_id, None)
        tasks[task_id] = found if found is not None else TaskResult(task_id, "skipped")
    tasks.update(by_id)
    return RunReport(
        run_id=run_id,
        status=status,
        outputs=MappingProxyType({i: t.text for i, t in tasks.items() if t.status in _DONE}),
        tasks=MappingProxyType(tasks),
        input_tokens=tokens_in,
        output_tokens=tokens_out,
        elapsed_s=(ended - started) if ended is not None else 0.0,
        workflow=source,
        started_at=started,
    )


def runs(journal: PathLike | None = None, limit: int = 20) -> list[RunReport]:
    """The journal's latest runs, newest first, each as its :class:`RunReport`.

    Args:
        journal: the journal file; ``None`` reads ``QUORVEL_JOURNAL``, else the command
            line's journal (:func:`default_journal_path`).
        limit: how many runs at most.

    A run whose process died while it ran keeps the status "running"; resume it with
    ``resume=run_id``. A journal file that does not exist holds no runs.

    Example::

        for report in quorvel.runs("runs.sqlite3", limit=5):
            print(report.run_id, report.status, len(report.outputs), "/", len(report.tasks))
    """
    path = reading_journal(journal)
    if not os.path.exists(path):
        return []
    return [
        inspect_run(info[0], path) for info in _core._journal_runs(path, limit)
    ]


def inspect_run(run_id: str, journal: PathLike | None = None) -> RunReport:
    """One journalled run's :class:`RunReport`: every task's status, text, tokens and timing.

    Raises:
        QuorvelError: the journal holds no such run, or cannot be read (the message names it).

    Example::

        report = quorvel.inspect_run(run_id, "runs.sqlite3")
        print(report.status, report.output_tokens)
    """
    path = reading_journal(journal)
    if not os.path.exists(path):
        raise QuorvelError(f"No run {run_id} in the journal {path}: the file does not exist")
    return _report(*_core._journal_run(path, run_id))
