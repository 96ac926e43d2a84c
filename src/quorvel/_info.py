"""The whole of a workflow as data: its tasks in script order, with what each is sent with."""

from __future__ import annotations

import json
from collections.abc import Mapping
from dataclasses import dataclass
from types import MappingProxyType
from typing import Any, Union

from . import _core

__all__ = ["TaskInfo", "InputInfo", "WorkflowInfo", "workflow_info"]


@dataclass(frozen=True)
class TaskInfo:
    """One task as it will run: the workflow's defaults applied.

    Attributes:
        id, prompt: the task's id and prompt (placeholders not yet filled).
        model: the model it is sent to (its own, else the workflow's).
        depends_on: the ids of the tasks it waits for.
        system, temperature, max_tokens, timeout: its call parameters (its own, else the
            workflow's; ``None`` when neither sets one).
    """

    id: str
    prompt: str
    model: str
    depends_on: tuple[str, ...]
    system: str | None = None
    temperature: float | None = None
    max_tokens: int | None = None
    timeout: float | None = None


@dataclass(frozen=True)
class InputInfo:
    """A declared input: its type, whether it must be given, and its default (or ``None``)."""

    type: str
    required: bool
    default: str | None


@dataclass(frozen=True)
class WorkflowInfo:
    """A workflow's name, default model, tasks (in the order the script declares them) and
    declared inputs."""

    name: str
    model: str
    tasks: tuple[TaskInfo, ...]
    inputs: Mapping[str, InputInfo]


def _param(task: Mapping[str, Any], record: Mapping[str, Any], key: str) -> Any:
    value = task.get(key)
    return record.get(key) if value is None else value


def workflow_info(flow: Union[_core.WorkflowIr, str, Any]) -> WorkflowInfo:
    """Describe a workflow: a :class:`WorkflowIr`, or a path to load (str or os.PathLike).

    Example::

        info = quorvel.workflow_info("examples/research.quorvel")
        for task in info.tasks:
            print(task.id, task.model, task.depends_on, task.temperature)
        print({name: (i.required, i.default) for name, i in info.inputs.items()})
    """
    from ._runs import load_workflow

    ir = flow if isinstance(flow, _core.WorkflowIr) else load_workflow(flow)
    record = json.loads(_core._workflow_json(ir))
    tasks = tuple(
        TaskInfo(
            id=task["id"],
            prompt=task["prompt"],
            model=task.get("model") or record["model"],
            depends_on=tuple(task.get("depends_on") or ()),
            system=_param(task, record, "system"),
            temperature=_param(task, record, "temperature"),
            max_tokens=_param(task, record, "max_tokens"),
            timeout=_param(task, record, "timeout"),
        )
        for task in record["tasks"]
    )
    inputs = {
        name: InputInfo(spec.get("input_type", "string"), bool(spec.get("required")),
                        spec.get("default"))
        for name, spec in (record.get("inputs") or {}).items()
    }
    return WorkflowInfo(record["name"], record["model"], tasks, MappingProxyType(inputs))
