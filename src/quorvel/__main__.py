"""The quorvel command line: run, compile, peer and inspect, on the module's public functions."""

from __future__ import annotations

import argparse
import asyncio
import json
import sys
import time
from typing import Sequence, TextIO

from . import _core

# A run that has not finished after this many seconds gets a live elapsed-time line.
_PROGRESS_AFTER = 0.5
_PROGRESS_EVERY = 0.1


def _parse_input(text: str) -> tuple[str, str]:
    key, sep, value = text.partition("=")
    if not sep or not key:
        raise argparse.ArgumentTypeError(f"expected NAME=VALUE, got {text!r}")
    return key, value


def _build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="quorvel", description="Run and compile quorvel workflows."
    )
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    run = commands.add_parser("run", help="run a workflow and print its outputs")
    run.add_argument("flow", metavar="FLOW", help="a .quorvel script or a compiled .bin file")
    run.add_argument(
        "--input", "-i", action="append", type=_parse_input, default=[], metavar="NAME=VALUE",
        help="an input of the workflow (repeatable)",
    )
    run.add_argument("--json", action="store_true", help="print the outputs as a JSON object")

    compile_ = commands.add_parser("compile", help="compile a workflow script")
    compile_.add_argument("flow", metavar="FLOW", help="the .quorvel script")
    compile_.add_argument("-o", "--output", metavar="OUT", help="output path (default FLOW.bin)")

    peer = commands.add_parser("peer", help="run a peer cluster node until Ctrl-C")
    peer.add_argument("--listen", metavar="ADDR", help="address to announce (default 0.0.0.0:7000)")
    peer.add_argument("--join", metavar="ADDR", help="address of a peer to join")

    inspect = commands.add_parser("inspect", help="inspect a run")
    inspect.add_argument("run_id", metavar="RUN_ID")
    return parser


def format_table(outputs: dict[str, str]) -> str:
    """Outputs as a two-column table; multi-line outputs continue under their first line."""
    if not outputs:
        return "(no tasks)"
    width = max(len("task"), *(len(k) for k in outputs))
    lines = [f"{'task':<{width}}  output", f"{'-' * width}  {'-' * 6}"]
    for task_id, text in outputs.items():
        parts = text.splitlines() or [""]
        lines.append(f"{task_id:<{width}}  {parts[0]}")
        lines.extend(f"{'':<{width}}  {p}" for p in parts[1:])
    return "\n".join(lines)


async def _run_with_progress(flow: str, inputs: dict[str, str], stream: TextIO) -> dict[str, str]:
    task = asyncio.ensure_future(_core.run_async(flow, inputs))
    if not stream.isatty():
        return await task
    start = time.monotonic()
    shown = False
    try:
        while True:
            done, _ = await asyncio.wait({task}, timeout=_PROGRESS_EVERY)
            if done:
                return task.result()
            elapsed = time.monotonic() - start
            if elapsed >= _PROGRESS_AFTER:
                stream.write(f"\r\x1b[2Krunning {flow} … {elapsed:.1f}s")
                stream.flush()
                shown = True
    finally:
        if not task.done():
            task.cancel()
        if shown:
            stream.write("\r\x1b[2K")
            stream.flush()


def _cmd_run(args: argparse.Namespace) -> int:
    outputs = asyncio.run(_run_with_progress(args.flow, dict(args.input), sys.stderr))
    if args.json:
        print(json.dumps(outputs, ensure_ascii=False, indent=2))
    else:
        print(format_table(outputs))
    return 0


def _cmd_compile(args: argparse.Namespace) -> int:
    print(_core.compile(args.flow, output=args.output))
    return 0


def _cmd_peer(args: argparse.Namespace) -> int:
    _core.peer(listen=args.listen, join=args.join)
    return 0


def _cmd_inspect(args: argparse.Namespace) -> int:
    _core.inspect(args.run_id)
    return 0


_COMMANDS = {"run": _cmd_run, "compile": _cmd_compile, "peer": _cmd_peer, "inspect": _cmd_inspect}


def main(argv: Sequence[str] | None = None) -> int:
    args = _build_parser().parse_args(argv)
    try:
        return _COMMANDS[args.command](args)
    except RuntimeError as error:
        print(f"error: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
