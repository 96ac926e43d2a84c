"""The exceptions quorvel raises.

Every class here subclasses :class:`RuntimeError`, so code written against the plain
``RuntimeError`` of earlier releases keeps working, and every message keeps its text::

    try:
        outputs = quorvel.run("flow.quorvel", {"topic": "graphs"})
    except quorvel.RateLimitError as error:
        print("slow down for", error.retry_after, "seconds")
    except quorvel.TaskError as error:
        print(error.task_id, "failed on", error.provider, "with HTTP status", error.status)
"""

from __future__ import annotations

__all__ = [
    "QuorvelError",
    "WorkflowError",
    "TaskError",
    "RateLimitError",
    "RequestTimeout",
]


class QuorvelError(RuntimeError):
    """Base class of every error quorvel raises on purpose."""


class WorkflowError(QuorvelError):
    """A workflow script, compiled file or record that cannot be loaded or is not valid."""


class TaskError(QuorvelError):
    """A task of a run failed.

    Attributes:
        task_id: the id of the task that failed.
        model: the model name the task asked for ("" when unknown).
        provider: the provider that served (or refused) the call, such as "openai" or
            "anthropic" ("" when the call never reached one).
        status: the HTTP status of the failed answer, or ``None`` when there was none
            (a connection failure, a time-out, an answer that could not be read).
    """

    def __init__(
        self,
        message: str,
        *,
        task_id: str = "",
        model: str = "",
        provider: str = "",
        status: int | None = None,
    ) -> None:
        super().__init__(message)
        self.task_id = task_id
        self.model = model
        self.provider = provider
        self.status = status


class RateLimitError(TaskError):
    """A model service refused a call because of its rate limits (HTTP 429, Anthropic's 529).

    Attributes:
        retry_after: the seconds the service asked the caller to wait, or ``None`` when it
            did not say.
    """

    def __init__(
        self,
        message: str,
        *,
        task_id: str = "",
        model: str = "",
        provider: str = "",
        status: int | None = None,
        retry_after: float | None = None,
    ) -> None:
        super().__init__(message, task_id=task_id, model=model, provider=provider, status=status)
        self.retry_after = retry_after


class RequestTimeout(TaskError):
    """A model request ran out of time (see ``timeout=`` and ``QUORVEL_TIMEOUT``)."""
