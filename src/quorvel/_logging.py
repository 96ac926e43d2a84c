"""Routing the engine's events into Python's :mod:`logging`."""

from __future__ import annotations

import logging
import threading
from typing import Any

from . import _core

__all__ = ["log_to_python"]

# The engine's levels (trace, debug, info, warn, error) and logging's.
_TO_LOGGING = {0: 5, 1: logging.DEBUG, 2: logging.INFO, 3: logging.WARNING, 4: logging.ERROR}
_FROM_NAME = {"TRACE": 0, "DEBUG": 1, "INFO": 2, "WARNING": 3, "WARN": 3, "ERROR": 4}
# Attributes a LogRecord has of its own; an event field of that name goes in as "field_<name>".
_RESERVED = set(vars(logging.LogRecord("", 0, "", 0, "", (), None))) | {"message", "asctime"}

_lock = threading.Lock()
_reader: threading.Thread | None = None


def _logger_name(target: str) -> str:
    # "quorvel_providers::retry" -> "quorvel.providers.retry"
    name = target.replace("::", ".")
    if name.startswith("quorvel_"):
        name = name[len("quorvel_"):]
    return name if name.startswith("quorvel") else "quorvel." + name


def _engine_level(level: int | str) -> int:
    if isinstance(level, str):
        try:
            return _FROM_NAME[level.upper()]
        except KeyError:
            raise ValueError(
                f"level must be TRACE, DEBUG, INFO, WARNING or ERROR, got {level!r}"
            ) from None
    if isinstance(level, bool) or not isinstance(level, int):
        raise TypeError(f"level must be a level name or number, not {type(level).__name__}")
    # A logging number: the engine level that logging maps at or below it.
    for engine, number in sorted(_TO_LOGGING.items(), reverse=True):
        if level >= number:
            return engine
    return 0


def _deliver(events: list[tuple[int, str, str, list[tuple[str, str]]]]) -> None:
    for level, target, message, fields in events:
        logger = logging.getLogger(_logger_name(target))
        number = _TO_LOGGING.get(level, logging.INFO)
        if not logger.isEnabledFor(number):
            continue
        extra: dict[str, Any] = {}
        for name, value in fields:
            extra["field_" + name if name in _RESERVED else name] = value
        extra["quorvel_fields"] = dict(fields)
        logger.log(number, message, extra=extra)


def _read_forever() -> None:
    while True:
        events = _core._log_take(0.25)
        if events:
            _deliver(events)


def log_to_python(level: int | str = "INFO") -> None:
    """Send the engine's events to :mod:`logging` from now on, instead of standard error.

    Each event becomes a record of the logger ``quorvel.<component>`` (for example
    ``quorvel.providers.retry`` or ``quorvel.executor``), with the event's fields as attributes
    of the record (``extra``) and all of them in ``record.quorvel_fields``. Every model call
    gives one record "gen_ai.chat" carrying its span's attributes, usage included. Calling it
    again changes the level. ``QUORVEL_LOG`` no longer applies once it is called.

    Args:
        level: the lowest level passed on: "TRACE", "DEBUG", "INFO", "WARNING", "ERROR", or
            a :mod:`logging` level number.

    Example::

        import logging
        logging.basicConfig(level=logging.INFO)
        quorvel.log_to_python("INFO")
        quorvel.run("research.quorvel", {"topic": "graphs"})
    """
    global _reader
    engine_level = _engine_level(level)
    with _lock:
        _core._log_start(engine_level)
        if _reader is None:
            _reader = threading.Thread(target=_read_forever, name="quorvel-log", daemon=True)
            _reader.start()
