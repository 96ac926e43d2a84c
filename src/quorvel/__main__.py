"""The quorvel command line: run, compile, peer and inspect, on the module's public functions."""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import re
import shlex
import sys
import time
import warnings
from typing import Any, Callable, Sequence, TextIO

from . import __version__, _core
from ._journal import JOURNAL_VARIABLE, default_journal_path, inspect_run, runs
from ._records import RunReport
from ._runs import RunStream, _Tally, astream

# A run that has not finished after this many seconds gets a live elapsed-time line, redrawn
# every time the main thread wakes. It wakes often while a run is in flight because a Ctrl-C
# that the kernel hands to one of the engine's threads is only acted on once the main thread
# runs Python code again.
_PROGRESS_AFTER = 0.5
_WAKE_EVERY = 0.1
# Exit status when the reader of our output went away (`quorvel run … | head -1`): the status
# of a program ended by SIGPIPE, as shells report it.
_BROKEN_PIPE_STATUS = 141


def _parse_input(text: str) -> tuple[str, str]:
    key, sep, value = text.partition("=")
    if not sep or not key:
        raise argparse.ArgumentTypeError(f"expected NAME=VALUE, got {text!r}")
    return key, value


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not (0 <= value < float("inf")):
        raise argparse.ArgumentTypeError(
            f"must be a number of seconds from 0 up (0 for none), got {text!r}"
        )
    return value


def _count(least: int) -> Callable[[str], int]:
    def parse(text: str) -> int:
        if not text.isascii() or not text.isdigit() or int(text) < least:
            raise argparse.ArgumentTypeError(f"must be a whole number from {least} up, got {text!r}")
        return int(text)

    return parse


_EXAMPLES = {
    None: """examples:
  quorvel run examples/research.quorvel -i topic="vector databases"
  quorvel run flow.quorvel --json --retries 3 --timeout 120
  quorvel compile examples/research.quorvel
  quorvel --version""",
    "run": """examples:
  quorvel run examples/research.quorvel -i topic="vector databases"
  quorvel run flow.quorvel --json                # outputs as one JSON object
  quorvel run flow.quorvel --report > report.json  # every task's status, tokens, timing
  quorvel run flow.quorvel --retries 3 --timeout 120 --max-concurrency 8
  quorvel run --resume 3f1c0d52-8a3e-4d1b-9c51-2f7a4b9e0c11  # after a crash or a failure
  quorvel run flow.quorvel --cache               # identical requests answered from the journal
  quorvel run flow.quorvel --no-journal

Every run is recorded in the journal (--journal PATH, else QUORVEL_JOURNAL, else
$XDG_STATE_HOME/quorvel/journal.sqlite3); `quorvel runs` lists them.""",
    "runs": """examples:
  quorvel runs
  quorvel runs --json --limit 5""",
    "compile": """examples:
  quorvel compile examples/research.quorvel      # writes examples/research.quorvel.bin
  quorvel compile flow.quorvel -o flow.json""",
    "peer": """examples:
  quorvel peer
  quorvel peer --listen 10.0.0.5:7000 --join 10.0.0.4:7000

The node is local only: it opens no socket, and no other node can reach it.""",
    "inspect": """examples:
  quorvel inspect 3f1c0d52-8a3e-4d1b-9c51-2f7a4b9e0c11
  quorvel inspect 3f1c0d52-8a3e-4d1b-9c51-2f7a4b9e0c11 --json   # the run's report""",
}


def _subcommand(commands: Any, name: str, help_text: str) -> argparse.ArgumentParser:
    parser: argparse.ArgumentParser = commands.add_parser(
        name, help=help_text, description=help_text[0].upper() + help_text[1:] + ".",
        epilog=_EXAMPLES[name], formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    return parser


def _build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="quorvel", description="Run and compile quorvel workflows.",
        epilog=_EXAMPLES[None], formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--version", action="version", version=f"quorvel {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    run = _subcommand(commands, "run", "run a workflow and print its outputs")
    run.add_argument("flow", metavar="FLOW", nargs="?",
                     help="a .quorvel script or a compiled .bin file (not with --resume)")
    run.add_argument(
        "--input", "-i", action="append", type=_parse_input, default=[], metavar="NAME=VALUE",
        help="an input of the workflow (repeatable)",
    )
    run.add_argument("--json", action="store_true", help="print the outputs as a JSON object")
    run.add_argument(
        "--report", action="store_true",
        help="print the run's report as JSON (every task's status, tokens, timing) instead",
    )
    run.add_argument(
        "--timeout", type=_seconds, metavar="SECONDS",
        help="time limit of each model request, 0 for none (default: QUORVEL_TIMEOUT, else 600)",
    )
    run.add_argument(
        "--retries", type=_count(0), metavar="N",
        help="send a failed request again up to N times (default: QUORVEL_MAX_RETRIES, else 0)",
    )
    run.add_argument(
        "--max-concurrency", type=_count(1), metavar="N",
        help="the most model calls in flight (default: QUORVEL_MAX_CONCURRENCY, else no cap)",
    )

    run.add_argument(
        "--resume", metavar="RUN_ID",
        help="run a journalled run again: its completed tasks are not called again",
    )
    run.add_argument("--force", action="store_true",
                     help="resume even though the workflow file changed since")
    run.add_argument("--cache", action="store_true",
                     help="answer requests identical to earlier ones from the journal")
    _journal_options(run)
    run.add_argument("--no-journal", action="store_true", help="record nothing")

    compile_ = _subcommand(commands, "compile", "compile a workflow script")
    compile_.add_argument("flow", metavar="FLOW", help="the .quorvel script")
    compile_.add_argument("-o", "--output", metavar="OUT", help="output path (default FLOW.bin)")

    peer = _subcommand(commands, "peer", "run a local peer node until Ctrl-C")
    peer.add_argument("--listen", metavar="ADDR", help="address to announce (default 0.0.0.0:7000)")
    peer.add_argument("--join", metavar="ADDR", help="address of a peer to join")

    inspect = _subcommand(commands, "inspect", "show a journalled run's tasks")
    inspect.add_argument("run_id", metavar="RUN_ID")
    inspect.add_argument("--json", action="store_true", help="print the run's report as JSON")
    _journal_options(inspect)

    runs_ = _subcommand(commands, "runs", "list the journal's recent runs, newest first")
    runs_.add_argument("--json", action="store_true", help="print them as JSON")
    runs_.add_argument("--limit", type=_count(1), default=20, metavar="N",
                       help="show at most N runs (default 20)")
    _journal_options(runs_)
    return parser


def _journal_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--journal", metavar="PATH",
        help=f"the journal file (default: {JOURNAL_VARIABLE}, else "
             "$XDG_STATE_HOME/quorvel/journal.sqlite3)",
    )


def _journal_path(args: argparse.Namespace) -> str:
    return str(args.journal or os.environ.get(JOURNAL_VARIABLE) or default_journal_path())


_CONTROLS = re.compile(r"[\x00-\x1f\x7f-\x9f]")
# Error messages keep their layout (a script's traceback comes in indented lines).
_CONTROLS_BUT_LAYOUT = re.compile(r"[\x00-\x08\x0b-\x1f\x7f-\x9f]")
_NAMED_ESCAPES = {"\t": "\\t", "\n": "\\n", "\r": "\\r"}


def _escape_controls(text: str, controls: re.Pattern[str] = _CONTROLS) -> str:
    """`text` with its control characters written as escapes ("\\x1b", "\\t"), so text from a
    model or a service cannot move the cursor, retitle the window or clear the terminal."""
    return controls.sub(lambda m: _NAMED_ESCAPES.get(m[0]) or f"\\x{ord(m[0]):02x}", text)


def format_table(outputs: dict[str, str]) -> str:
    """Outputs as a two-column table; multi-line outputs continue under their first line.

    Control characters in task ids and outputs (escape sequences, tabs) are shown escaped;
    `--json` gives the exact texts.
    """
    if not outputs:
        return "(no tasks)"
    rows = [(_escape_controls(k), [_escape_controls(p) for p in v.splitlines()] or [""])
            for k, v in outputs.items()]
    width = max(len("task"), *(len(task_id) for task_id, _ in rows))
    lines = [f"{'task':<{width}}  output", f"{'-' * width}  {'-' * 6}"]
    for task_id, parts in rows:
        lines.append(f"{task_id:<{width}}  {parts[0]}")
        lines.extend(f"{'':<{width}}  {p}" for p in parts[1:])
    return "\n".join(lines)


_BAR_CELLS = 8


def _live_line(tally: _Tally, elapsed: float) -> str:
    total = len(tally.order)
    filled = (_BAR_CELLS * tally.done // total) if total else 0
    bar = "\u2595" + "\u2588" * filled + "\u2591" * (_BAR_CELLS - filled) + "\u258f"
    parts = [f"{bar} {tally.done}/{total}", f"{sum(tally.running.values())} running"]
    if tally.failed:
        parts.append(f"{tally.failed} failed")
    parts.append(f"{tally.input_tokens + tally.output_tokens:,} tokens")
    parts.append(f"{elapsed:.1f} s")
    return " \u00b7 ".join(parts)


def _summary_line(report: RunReport) -> str:
    completed = sum(1 for task in report.tasks.values() if task.status in ("completed", "cached"))
    total = len(report.tasks)
    if completed == total:
        tasks = f"{total} task" if total == 1 else f"{total} tasks"
    else:
        tasks = f"{completed}/{total} tasks completed"
    return (f"{tasks} \u00b7 {report.input_tokens:,} tokens in \u00b7 "
            f"{report.output_tokens:,} out \u00b7 {report.elapsed_s:.1f} s")


async def _consume(run: RunStream) -> None:
    async for _ in run:
        pass


async def _run_live(
    flow: str | None, inputs: dict[str, str] | None, stream: TextIO, options: dict[str, Any],
    started: list[str],
) -> RunReport:
    """Runs the workflow, with a live line on `stream` when it is a terminal; returns the report
    or raises the run's error (which carries the report). The run's id goes in `started`."""
    run = astream(flow, inputs, **options)
    started.append(run.run_id)
    consumer = asyncio.ensure_future(_consume(run))
    on_terminal = stream.isatty()
    start = time.monotonic()
    shown = False
    try:
        while True:
            done, _ = await asyncio.wait({consumer}, timeout=_WAKE_EVERY)
            if done:
                consumer.result()
                assert run.report is not None
                return run.report
            elapsed = time.monotonic() - start
            if on_terminal and elapsed >= _PROGRESS_AFTER:
                stream.write("\r\x1b[2K" + _live_line(run._tally, elapsed))
                stream.flush()
                shown = True
    finally:
        if not consumer.done():
            consumer.cancel()
        run.close()
        if shown:
            stream.write("\r\x1b[2K")
            stream.flush()


def _print(text: str, fallback: str | None = None) -> None:
    """Prints `text`, or `fallback` (ASCII; by default `text` with backslash escapes) where
    stdout cannot encode `text` (a locale that is not UTF-8), and flushes, so a reader that went
    away is noticed here and not at exit."""
    stream = sys.stdout
    buffer = getattr(stream, "buffer", None)
    if buffer is None:  # not a file (a caller capturing the output)
        stream.write(text + "\n")
        return
    try:
        data = (text + "\n").encode(stream.encoding or "utf-8")
    except (UnicodeError, LookupError):
        if fallback is None:
            fallback = text.encode("ascii", "backslashreplace").decode("ascii")
        data = (fallback + "\n").encode("ascii")
    stream.flush()
    # Unbuffered (PYTHONUNBUFFERED), the buffer is the raw file, whose write may stop short when
    # the reader goes away; the text layer would drop the rest without a word. Writing on turns
    # that into BrokenPipeError.
    view = memoryview(data)
    while view:
        view = view[buffer.write(view) or 0 :]
    buffer.flush()


def _show(outputs: dict[str, str], as_json: bool) -> None:
    if as_json:
        _print(json.dumps(outputs, ensure_ascii=False, indent=2), json.dumps(outputs, indent=2))
    else:
        _print(format_table(outputs))


def _cmd_run(args: argparse.Namespace) -> int:
    # An input the workflow does not take is a mistake on a command line: nothing runs.
    options: dict[str, Any] = {"timeout": args.timeout, "retries": args.retries,
                               "max_concurrency": args.max_concurrency, "strict_inputs": True}
    if args.resume is not None:
        if args.flow is not None or args.input:
            raise ValueError("--resume runs the journalled workflow with its inputs: give "
                             "neither FLOW nor --input")
    elif args.flow is None:
        raise ValueError("give the workflow to run (FLOW), or --resume RUN_ID")
    if args.no_journal:
        if args.journal or args.resume or args.cache:
            raise ValueError("--no-journal cannot go with --journal, --resume or --cache")
        journal = None
    else:
        journal = _journal_path(args)
        folder = os.path.dirname(os.path.abspath(journal))
        try:
            os.makedirs(folder, mode=0o700, exist_ok=True)
        except OSError as error:
            raise ValueError(
                f"journal {journal}: cannot create its folder {folder}: {error.strerror}; "
                "choose another with --journal PATH, or run with --no-journal"
            ) from None
        options.update(journal=journal, resume=args.resume, cache=args.cache, force=args.force)
    started: list[str] = []

    def show_warning(message: Warning | str, *_: object, **__: object) -> None:
        text = _escape_controls(str(message), _CONTROLS_BUT_LAYOUT)
        print(f"warning: {text}", file=sys.stderr, flush=True)

    try:
        with warnings.catch_warnings():
            warnings.simplefilter("always", UserWarning)
            warnings.showwarning = show_warning
            inputs = dict(args.input) if args.resume is None else None
            report = asyncio.run(_run_live(args.flow, inputs, sys.stderr, options, started))
    except KeyboardInterrupt as interrupt:
        interrupt.resume_hint = _resume_hint(started, journal)  # type: ignore[attr-defined]
        raise
    except RuntimeError as error:
        # What completed before the failure was paid for: show it, then the error.
        failed: RunReport | None = getattr(error, "report", None)
        if failed is not None and (args.report or failed.outputs):
            if args.report:
                _print(failed.to_json(ensure_ascii=False, indent=2), failed.to_json(indent=2))
            else:
                _show(dict(failed.outputs), args.json)
        error.resume_hint = _resume_hint(started, journal)  # type: ignore[attr-defined]
        raise
    if args.report:
        _print(report.to_json(ensure_ascii=False, indent=2), report.to_json(indent=2))
    else:
        _show(dict(report.outputs), args.json)
    if sys.stderr.isatty():
        print(_summary_line(report), file=sys.stderr)
    return 0


def _resume_hint(started: list[str], journal: str | None) -> str | None:
    """How to resume the run that just stopped, when the journal holds it."""
    if not started or journal is None:
        return None
    try:
        inspect_run(started[0], journal)
    except RuntimeError:  # it stopped before it was recorded (a script that did not load)
        return None
    option = "" if journal == default_journal_path() else f" --journal {shlex.quote(journal)}"
    return f"resume it with: quorvel run --resume {started[0]}{option}"


def _tell_hint(error: BaseException) -> None:
    hint = getattr(error, "resume_hint", None)
    if hint:
        print(_escape_controls(hint), file=sys.stderr)


def _cmd_compile(args: argparse.Namespace) -> int:
    _print(_core.compile(args.flow, output=args.output))
    return 0


def _cmd_peer(args: argparse.Namespace) -> int:
    # The engine's peer node opens no socket yet; the command says so rather than claim to
    # listen on an address nobody can reach.
    listen = args.listen or "0.0.0.0:7000"
    joined = f"; it does not contact {args.join}" if args.join else ""
    try:
        # Inside the try: a Ctrl-C right after the line is seen still ends the node quietly.
        print(f"Peer node {_escape_controls(listen)} is local only: it opens no socket and no "
              f"other node can reach it{_escape_controls(joined)}. Ctrl-C stops it.",
              file=sys.stderr, flush=True)
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        print("Peer node shutting down", file=sys.stderr)
    return 0


def _when(unix: float) -> str:
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(unix))


def _tokens(report: RunReport) -> int:
    return report.input_tokens + report.output_tokens


def _cmd_runs(args: argparse.Namespace) -> int:
    reports = runs(_journal_path(args), args.limit)
    if args.json:
        rows = [{"run_id": r.run_id, "workflow": r.workflow, "status": r.status,
                 "done": len(r.outputs), "total": len(r.tasks), "input_tokens": r.input_tokens,
                 "output_tokens": r.output_tokens, "started_at": r.started_at}
                for r in reports]
        _print(json.dumps(rows, ensure_ascii=False, indent=2), json.dumps(rows, indent=2))
        return 0
    if not reports:
        _print("(no runs)")
        return 0
    table = [("run", "workflow", "status", "tasks", "tokens", "started")]
    for r in reports:
        table.append((r.run_id, _escape_controls(r.workflow or "-"), r.status,
                      f"{len(r.outputs)}/{len(r.tasks)}", f"{_tokens(r):,}", _when(r.started_at)))
    widths = [max(len(row[i]) for row in table) for i in range(len(table[0]))]
    _print("\n".join("  ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip()
                     for row in table))
    return 0


def _cmd_inspect(args: argparse.Namespace) -> int:
    report = inspect_run(args.run_id, _journal_path(args))
    if args.json:
        _print(report.to_json(ensure_ascii=False, indent=2), report.to_json(indent=2))
        return 0
    lines = [f"run {report.run_id} \u00b7 {report.status} \u00b7 "
             f"{_escape_controls(report.workflow or '-')} \u00b7 started {_when(report.started_at)}"]
    table = [("task", "status", "model", "tokens", "latency", "error")]
    for task in report.tasks.values():
        tokens = (task.input_tokens or 0) + (task.output_tokens or 0)
        table.append((_escape_controls(task.task_id), task.status, _escape_controls(task.model),
                      f"{tokens:,}", f"{task.latency_s:.2f} s",
                      _escape_controls(task.error or "")))
    widths = [max(len(row[i]) for row in table) for i in range(len(table[0]))]
    lines += ["  ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip() for row in table]
    lines.append(f"{_tokens(report):,} tokens \u00b7 {report.elapsed_s:.1f} s")
    _print("\n".join(lines))
    return 0


_COMMANDS = {"run": _cmd_run, "compile": _cmd_compile, "peer": _cmd_peer, "inspect": _cmd_inspect,
             "runs": _cmd_runs}


def _arguments(args: argparse.Namespace) -> list[tuple[str, str | None]]:
    """The texts the command hands to the module, each with the name an error gives it."""
    if args.command == "runs":
        return [("journal path", args.journal)]
    if args.command == "run":
        texts: list[tuple[str, str | None]] = [("path", args.flow), ("journal path", args.journal),
                                                ("run id", args.resume)]
        for name, value in args.input:
            texts += [("input name", name), (f"input {name}", value)]
        return texts
    if args.command == "compile":
        return [("path", args.flow), ("output path", args.output)]
    if args.command == "peer":
        return [("listen address", args.listen), ("join address", args.join)]
    return [("run id", args.run_id), ("journal path", args.journal)]


def _check_arguments(args: argparse.Namespace) -> None:
    """Raises ValueError for a text the module cannot take: one with a NUL byte, or one that is
    not valid UTF-8 (undecodable bytes of the command line arrive as lone surrogates)."""
    for what, text in _arguments(args):
        if text is None:
            continue
        if "\0" in text:
            raise ValueError("embedded null byte")
        try:
            text.encode("utf-8")
        except UnicodeEncodeError:
            try:
                shown = os.fsencode(text).decode("utf-8", "backslashreplace")
            except UnicodeError:
                shown = text.encode("utf-8", "backslashreplace").decode("utf-8")
            raise ValueError(f"{what} is not valid UTF-8: '{_escape_controls(shown)}'") from None


def _drop_stdout() -> None:
    # Whatever is still buffered, and the interpreter's own flush at exit, goes nowhere instead of
    # failing again.
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(devnull, sys.stdout.fileno())
    finally:
        os.close(devnull)


def _run_command(argv: Sequence[str] | None) -> int:
    try:
        args = _build_parser().parse_args(argv)
        _check_arguments(args)
        return _COMMANDS[args.command](args)
    except BrokenPipeError:
        raise
    except (RuntimeError, ValueError, OSError) as error:
        print(f"error: {_escape_controls(str(error), _CONTROLS_BUT_LAYOUT)}", file=sys.stderr)
        _tell_hint(error)
        return 1
    except KeyboardInterrupt as interrupt:
        print("interrupted", file=sys.stderr)
        _tell_hint(interrupt)
        return 130


def main(argv: Sequence[str] | None = None) -> int:
    """Runs one command and returns its exit status: 0, 1 after an error (printed as
    "error: ..."), 2 for a wrong command line, 130 after Ctrl-C ("interrupted") and 141 when the reader of the output went away."""
    try:
        return _run_command(argv)
    except BrokenPipeError:
        _drop_stdout()
        return _BROKEN_PIPE_STATUS


if __name__ == "__main__":
    sys.exit(main())
