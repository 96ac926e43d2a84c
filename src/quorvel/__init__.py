"""quorvel: a fast workflow engine for language-model agents.

The engine lives in the compiled module ``quorvel._core``; this package re-exports it.
"""

from . import _core
from ._core import *  # noqa: F401,F403

__all__ = [name for name in dir(_core) if not name.startswith("_")]
