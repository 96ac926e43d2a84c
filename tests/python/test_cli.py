import json
import os
import re
import subprocess
import sys
import sysconfig

from conftest import clean_env

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")
MOCK_ANSWER = "[Task completed by agent]"


def cli(*args, **kwargs):
    return subprocess.run(
        [sys.executable, "-m", "quorvel", *args],
        env=clean_env(), capture_output=True, text=True, timeout=60, **kwargs,
    )


def test_run_prints_json_or_a_table():
    research = os.path.join(EXAMPLES, "research.quorvel")
    proc = cli("run", research, "--input", "topic=graphs", "--json")
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == {
        "questions": MOCK_ANSWER, "answers": MOCK_ANSWER, "brief": MOCK_ANSWER,
    }
    # Piped: no progress line on stderr.
    assert proc.stderr == ""
    proc = cli("run", research, "-i", "topic=graphs")
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0].split() == ["task", "output"]
    assert sorted(l.split()[0] for l in lines[2:]) == ["answers", "brief", "questions"]


def test_failures_exit_non_zero_with_the_message(tmp_path):
    proc = cli("run", str(tmp_path / "missing.quorvel"))
    assert proc.returncode == 1
    assert proc.stderr.startswith("error: Failed to load workflow: Cannot read ")
    proc = cli("run", "x.quorvel", "--input", "novalue")
    assert proc.returncode == 2
    assert "NAME=VALUE" in proc.stderr


def test_compile_and_inspect(tmp_path):
    script = tmp_path / "w.quorvel"
    script.write_text('quorvel.workflow({ name = "w" }).task("t", { prompt = "p" })')
    out = tmp_path / "w.bin"
    proc = cli("compile", str(script), "-o", str(out))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == str(out)
    assert json.loads(out.read_text())["name"] == "w"
    proc = cli("inspect", "abc")
    assert proc.returncode == 0
    assert proc.stdout.startswith("Inspect run: abc\n")


def test_console_script_is_installed():
    script = os.path.join(sysconfig.get_path("scripts"), "quorvel")
    proc = subprocess.run([script, "--help"], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0
    assert "run" in proc.stdout and "compile" in proc.stdout


def test_a_long_run_shows_elapsed_time_only_on_a_terminal(tmp_path):
    import pty
    from pathlib import Path

    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
    from standin import StandIn

    flow = tmp_path / "slow.quorvel"
    flow.write_text('quorvel.workflow({ model = "m" }).task("t", { prompt = "p" })')
    with StandIn(name="slow", delay=1.5) as server:
        env = clean_env(LMSTUDIO_BASE_URL=server.base_url, no_proxy="127.0.0.1")
        primary, secondary = pty.openpty()
        try:
            proc = subprocess.run(
                [sys.executable, "-m", "quorvel", "run", str(flow), "--json"],
                env=env, stdout=subprocess.PIPE, stderr=secondary, text=True, timeout=60,
            )
            os.close(secondary)
            secondary = None
            shown = b""
            while True:
                try:
                    chunk = os.read(primary, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                shown += chunk
        finally:
            if secondary is not None:
                os.close(secondary)
            os.close(primary)
    assert proc.returncode == 0
    assert json.loads(proc.stdout) == {"t": "slow:m"}
    assert re.search(rb"running .*slow\.quorvel \xe2\x80\xa6 \d+\.\ds", shown), shown
    # The line is cleared at the end.
    assert shown.endswith(b"\r\x1b[2K")
