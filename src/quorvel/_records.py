"""What a run reports: one TaskResult per task, and the RunReport of the whole run."""

from __future__ import annotations

import json
from collections.abc import Mapping
from dataclasses import asdict, dataclass, field
from types import MappingProxyType
from typing import Any

__all__ = ["TaskResult", "RunReport"]


@dataclass(frozen=True)
class TaskResult:
    """How one task of a run ended.

    Attributes:
        task_id: the task's id.
        status: "completed", "cached" (completed with an answer from the journal's response
            cache, without a call), "failed", "skipped" (a dependency failed or never ran, or
            the run ended first) or "cancelled".
        text: the output text; "" unless completed.
        model: the model name sent ("" when the task never reached a model).
        provider: the service that answered, such as "openai", "anthropic", "ollama",
            "azure-openai" or "mock" ("" when none did).
        input_tokens, output_tokens: the counts the service reported, or ``None``.
        finish_reason: why the answer ended ("stop", "length", "tool_calls"), or ``None``.
        attempts: requests sent, retries included (0 when none was sent). A task cancelled
            while its call was under way counts 1, or 0 when the run caps its calls in flight
            and it may still have been waiting for its turn.
        started_at: when the task started, in Unix seconds (0.0 when it never started).
        latency_s: how long the task took, in seconds.
        error: why the task did not complete, or ``None``.
    """

    task_id: str
    status: str
    text: str = ""
    model: str = ""
    provider: str = ""
    input_tokens: int | None = None
    output_tokens: int | None = None
    finish_reason: str | None = None
    attempts: int = 0
    started_at: float = 0.0
    latency_s: float = 0.0
    error: str | None = None

    def to_dict(self) -> dict[str, Any]:
        """The record as a plain dict (for JSON)."""
        return asdict(self)


@dataclass(frozen=True)
class RunReport:
    """The outcome of a whole run.

    Attributes:
        run_id: the run's id.
        status: "completed", "failed" or "cancelled"; a journalled run whose process died
            while it ran stays "running".
        outputs: task id to text, for every completed (or cached) task.
        tasks: task id to :class:`TaskResult`, for every task, in the order they were given.
        input_tokens, output_tokens: the sums of the counts that are known.
        elapsed_s: the run's duration in seconds.
        workflow: the workflow file of a journalled run ("" for any other source).
        started_at: when a journalled run started, in Unix seconds (0.0 otherwise).
    """

    run_id: str
    status: str
    outputs: Mapping[str, str] = field(default_factory=lambda: MappingProxyType({}))
    tasks: Mapping[str, TaskResult] = field(default_factory=lambda: MappingProxyType({}))
    input_tokens: int = 0
    output_tokens: int = 0
    elapsed_s: float = 0.0
    workflow: str = ""
    started_at: float = 0.0

    def to_dict(self) -> dict[str, Any]:
        """The report as plain dicts and lists (for JSON)."""
        return {
            "run_id": self.run_id,
            "status": self.status,
            "outputs": dict(self.outputs),
            "tasks": {task_id: task.to_dict() for task_id, task in self.tasks.items()},
            "input_tokens": self.input_tokens,
            "output_tokens": self.output_tokens,
            "elapsed_s": self.elapsed_s,
            "workflow": self.workflow,
            "started_at": self.started_at,
        }

    def to_json(self, **dump_options: Any) -> str:
        """The report as JSON text; keyword arguments go to :func:`json.dumps`."""
        return json.dumps(self.to_dict(), **dump_options)
