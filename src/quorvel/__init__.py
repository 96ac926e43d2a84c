"""quorvel: a fast workflow engine for language-model agents.

A workflow is a graph of prompts, written as a ``.quorvel`` script (Lua), a compiled JSON
file, or a list of :class:`NodeSpec`. quorvel runs the tasks in dependency order, many at
once, sends each prompt to the model service its model name selects, and returns
``{task_id: text}``::

    import quorvel

    outputs = quorvel.run("research.quorvel", {"topic": "graphs"}, retries=2)

The engine is the compiled module ``quorvel._core``; this package is the API to use.
"""

from importlib.metadata import PackageNotFoundError, version

from . import _core
from ._core import NodeSpec, WorkflowIr, github_client_id, inspect, peer
from ._journal import default_journal_path, inspect_run, runs
from ._info import InputInfo, TaskInfo, WorkflowInfo, workflow_info
from ._logging import log_to_python
from ._records import RunReport, TaskResult
from ._runs import (
    RunStream,
    astream,
    compile,
    load_workflow,
    run,
    run_async,
    run_specs,
    run_specs_async,
    run_workflow,
    run_workflow_async,
    stream,
)
from .errors import QuorvelError, RateLimitError, RequestTimeout, TaskError, WorkflowError

try:
    __version__ = version("quorvel")
except PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "0+unknown"

__all__ = [
    "NodeSpec",
    "WorkflowIr",
    "run",
    "run_async",
    "load_workflow",
    "run_workflow",
    "run_workflow_async",
    "run_specs",
    "run_specs_async",
    "stream",
    "astream",
    "RunStream",
    "TaskResult",
    "RunReport",
    "runs",
    "inspect_run",
    "default_journal_path",
    "compile",
    "workflow_info",
    "WorkflowInfo",
    "TaskInfo",
    "InputInfo",
    "log_to_python",
    "peer",
    "inspect",
    "github_client_id",
    "QuorvelError",
    "WorkflowError",
    "TaskError",
    "RateLimitError",
    "RequestTimeout",
]
