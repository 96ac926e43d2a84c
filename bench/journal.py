"""Run journal benchmarks: what recording a run costs, and how soon a resumed run calls again.

Every figure is a median over rounds, after a warm-up round:

- a 10,000-task mock fan-out workflow through `quorvel.run`, without a journal and with one
  (a fresh file per round): microseconds per task, wall and CPU (the whole process, every
  thread), and what the journal adds (the median of each round's difference);
- the same through `quorvel.stream`, reading every record: each take of the reader first
  makes the records it hands over durable;
- resuming a 10,000-task run of which 9,990 tasks completed: the time from the call to
  `quorvel.stream(None, journal=..., resume=run_id)` to the first request of a task run again
  reaching a loopback stand-in, for a spec run and for a workflow run.

The measuring process runs without any provider variable (so the fan-out runs on the mock);
only the resumed runs' ten failing tasks get a provider, the OpenAI-compatible stand-in of
tests/support, in a process of its own so that it never waits for the reader's interpreter.
Run through `python bench/run.py journal`; not a test.
"""

from __future__ import annotations

import json
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import warnings

import quorvel

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(os.path.dirname(HERE), "tests", "support")

TASKS = 10_000
# The tasks of the resumed runs that fail the first time: one in every thousand, spread over
# the task list (the last task among them), so a resumed run replays most of its list between
# its calls.
FAILING = tuple(range(999, TASKS, 1000))
RESUME_ROUNDS = 5
# A run is a quarter of a second and the difference sought a few per cent of it: more rounds.
OVERHEAD_ROUNDS = 11
OVERHEAD_TARGET_US = 10.0
RESUME_TARGET_MS = 200.0
STANDIN_MODEL = "gpt-bench"

# The stand-in's process: commands on stdin, one per line. "status N" sets the status of its
# answers and prints "ok"; "take" prints, as a JSON list, when each request that arrived since the last take
# was read (time.monotonic(), the same clock in every process of the machine).
STANDIN_PROCESS = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
from standin import StandIn

standin = StandIn(name="bench").start()
print(standin.port, flush=True)
seen = 0
for line in sys.stdin:
    command = line.split()
    if command[0] == "status":
        standin.status = int(command[1])
        print("ok", flush=True)
    elif command[0] == "take":
        got = standin.received()
        print(json.dumps([r.received_at for r in got[seen:]]), flush=True)
        seen = len(got)
standin.stop()
"""


def clean_env() -> dict[str, str]:
    """This environment without any provider, proxy or quorvel variable."""
    from waves import PROVIDER_VARS

    return {k: v for k, v in os.environ.items()
            if k not in PROVIDER_VARS and not k.startswith("QUORVEL_")}


def fanout_script(path: str, failing: tuple[int, ...] = ()) -> None:
    """A workflow of TASKS independent mock tasks t0...; the `failing` ones ask the stand-in."""
    lines = ['local wf = quorvel.workflow({ name = "fanout", model = "mock" })',
             "local remote = {}"]
    lines += [f"remote[{i}] = true" for i in failing]
    lines += [f"for i = 0, {TASKS - 1} do",
              '  wf.task("t" .. i, { prompt = "task " .. i,'
              f' model = remote[i] and "{STANDIN_MODEL}" or nil }})',
              "end"]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def timed(fn) -> tuple[float, float]:
    """(wall, CPU) seconds of one call."""
    c0, t0 = time.process_time(), time.perf_counter()
    fn()
    return time.perf_counter() - t0, time.process_time() - c0


# --- what recording costs -----------------------------------------------------------------

def bench_overhead(tmp: str) -> None:
    script = os.path.join(tmp, "fanout.quorvel")
    fanout_script(script)
    made = iter(range(1_000_000))

    def fresh() -> str:
        return os.path.join(tmp, f"overhead-{next(made)}.sqlite3")

    def drain(journal: str | None) -> None:
        assert len(quorvel.run(script, journal=journal)) == TASKS

    def read_all(journal: str | None) -> None:
        n = sum(1 for _ in quorvel.stream(script, journal=journal))
        assert n == TASKS

    cases = {
        "run": (lambda: drain(None), lambda: drain(fresh())),
        "stream": (lambda: read_all(None), lambda: read_all(fresh())),
    }
    # Per case and round: (wall, CPU) seconds without the journal and with it.
    rounds: dict[str, list[tuple[tuple[float, float], tuple[float, float]]]] = {}
    for round_ in range(OVERHEAD_ROUNDS + 1):
        # Back to back and interleaved, each pair in turns of order, so that a slow patch of
        # a shared machine or whichever goes first hits both sides alike.
        for name, (off, on) in cases.items():
            if round_ % 2:
                with_journal, without = timed(on), timed(off)
            else:
                without, with_journal = timed(off), timed(on)
            if round_ > 0:
                rounds.setdefault(name, []).append((without, with_journal))
        for leftover in os.listdir(tmp):
            if leftover.startswith("overhead-"):
                os.remove(os.path.join(tmp, leftover))

    def us(seconds) -> float:
        return statistics.median(seconds) / TASKS * 1e6

    print(f"{'10,000-task fan-out, us/task':32} {'no journal':>12} {'journal':>10} {'added':>8}")
    for name, pairs in rounds.items():
        added = {}
        for which, label in ((0, "wall"), (1, "CPU")):
            off = us(p[0][which] for p in pairs)
            on = us(p[1][which] for p in pairs)
            added[label] = us(p[1][which] - p[0][which] for p in pairs)
            print(f"  quorvel.{name:7} {label:17} {off:12.1f} {on:10.1f} {added[label]:8.1f}")
        verdict = "met" if added["wall"] <= OVERHEAD_TARGET_US else "missed"
        print(f"  quorvel.{name}: journal adds {added['wall']:.1f} us/task wall, the median of "
              f"{len(pairs)} rounds' differences (target <= {OVERHEAD_TARGET_US:.0f}): "
              f"target {verdict}")


# --- how soon a resumed run calls again ---------------------------------------------------

class StandInProcess:
    def __init__(self) -> None:
        self.proc = subprocess.Popen(
            [sys.executable, "-c", STANDIN_PROCESS, SUPPORT],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.base_url = f"http://127.0.0.1:{int(self._line())}"

    def _line(self) -> str:
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"the stand-in exited with {self.proc.wait()}")
        return line

    def _send(self, command: str) -> None:
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def status(self, status: int) -> None:
        self._send(f"status {status}")
        self._line()

    def take(self) -> list[float]:
        self._send("take")
        return json.loads(self._line())

    def close(self) -> None:
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def statuses(journal: str, run_id: str) -> dict[str, int]:
    counts: dict[str, int] = {}
    for task in quorvel.inspect_run(run_id, journal).tasks.values():
        counts[task.status] = counts.get(task.status, 0) + 1
    return counts


def spec_run_with_failures(standin: StandInProcess, journal: str) -> str:
    """A spec fan-out whose FAILING tasks get a 400 from the stand-in; the others complete."""
    specs = [quorvel.NodeSpec(f"task {i}", model=STANDIN_MODEL if i in FAILING else "mock")
             for i in range(TASKS)]
    standin.status(400)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # one per failed task
        quorvel.run_specs(specs, journal=journal)
    standin.take()
    return quorvel.runs(journal, limit=1)[0].run_id


def workflow_run_with_failures(standin: StandInProcess, journal: str,
                               script: str) -> str:
    """The fan-out workflow run to completion, then its FAILING tasks marked failed in the
    journal: a workflow run stops at its first failed task and cancels what is under way, so
    no run of it ends with exactly these tasks failed."""
    fanout_script(script, FAILING)
    standin.status(200)
    quorvel.run(script, journal=journal)
    standin.take()
    run_id = quorvel.runs(journal, limit=1)[0].run_id
    with sqlite3.connect(journal) as db:
        db.executemany(
            "UPDATE tasks SET status = 'failed', text = '', "
            "error = 'OpenAI API error (HTTP 400): bad request' "
            "WHERE run_id = ? AND task_id = ?",
            [(run_id, f"t{i}") for i in FAILING])
        db.execute("UPDATE runs SET status = 'failed' WHERE run_id = ?", (run_id,))
    db.close()
    return run_id


def remove_journal(path: str) -> None:
    for name in (path, path + "-wal", path + "-shm"):
        if os.path.exists(name):
            os.remove(name)


def copy_journal(source: str, target: str) -> None:
    # Through SQLite, so that whatever its write-ahead log still holds comes along.
    with sqlite3.connect(source) as src, sqlite3.connect(target) as dst:
        src.backup(dst)
    src.close()
    dst.close()


def time_resumes(standin: StandInProcess, prepared: str, run_id: str,
                 tmp: str) -> tuple[list[float], list[float], dict[str, int]]:
    """Per round: (to the first request, to the last record) in seconds; the last round's
    task statuses."""
    firsts, wholes = [], []
    counts: dict[str, int] = {}
    standin.status(200)
    for round_ in range(RESUME_ROUNDS + 1):
        journal = os.path.join(tmp, f"resume-{round_}.sqlite3")
        copy_journal(prepared, journal)
        t0 = time.monotonic()
        records = quorvel.stream(None, journal=journal, resume=run_id)
        n = sum(1 for _ in records)
        whole = time.monotonic() - t0
        del records  # and with it the run's hold on the file
        arrived = standin.take()
        if n != TASKS or len(arrived) != len(FAILING):
            raise RuntimeError(f"resumed run told {n} records, the stand-in got "
                               f"{len(arrived)} requests; expected {TASKS} and {len(FAILING)}")
        counts = statuses(journal, run_id)
        remove_journal(journal)
        if round_ > 0:
            firsts.append(min(arrived) - t0)
            wholes.append(whole)
    return firsts, wholes, counts


def bench_resume(tmp: str) -> None:
    standin = StandInProcess()
    try:
        os.environ["OPENAI_API_KEY"] = "bench-key"
        os.environ["OPENAI_BASE_URL"] = standin.base_url
        spec_journal = os.path.join(tmp, "spec-run.sqlite3")
        spec_id = spec_run_with_failures(standin, spec_journal)
        flow_journal = os.path.join(tmp, "workflow-run.sqlite3")
        flow_id = workflow_run_with_failures(standin, flow_journal,
                                             os.path.join(tmp, "remote.quorvel"))
        prepared = {
            "spec run (10 tasks got a 400)": (spec_journal, spec_id),
            "workflow (10 rows set failed)": (flow_journal, flow_id),
        }
        print(f"{'resume 10,000 tasks, 9,990 done':32} {'first call':>12} {'whole run':>10}   "
              "journal before -> after")
        for name, (journal, run_id) in prepared.items():
            before = statuses(journal, run_id)
            if before != {"completed": TASKS - len(FAILING), "failed": len(FAILING)}:
                raise RuntimeError(f"{name}: the journal holds {before}")
            firsts, wholes, after = time_resumes(standin, journal, run_id, tmp)
            first_ms = statistics.median(firsts) * 1e3
            whole_ms = statistics.median(wholes) * 1e3
            print(f"  {name:30} {first_ms:9.1f} ms {whole_ms:7.1f} ms   "
                  f"{dict(sorted(before.items()))} -> {dict(sorted(after.items()))}")
            verdict = "met" if first_ms <= RESUME_TARGET_MS else "missed"
            print(f"  {name}: first request reached the stand-in after {first_ms:.1f} ms "
                  f"(target <= {RESUME_TARGET_MS:.0f}): target {verdict}")
    finally:
        standin.close()


def measure() -> int:
    with tempfile.TemporaryDirectory(prefix="quorvel-journal-bench-") as tmp:
        bench_overhead(tmp)
        bench_resume(tmp)
    return 0


def main(argv: list[str]) -> int:
    if argv[:1] == ["--measure"]:
        return measure()
    sys.stdout.flush()
    return subprocess.call([sys.executable, os.path.abspath(__file__), "--measure"],
                           env=clean_env())


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
