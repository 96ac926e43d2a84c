import json
import os
import re
import signal
import subprocess
import sys
import sysconfig
import time
from pathlib import Path

import pytest
from conftest import clean_env

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from standin import StandIn, Step  # noqa: E402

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
    proc = cli("inspect", "abc", "--journal", str(tmp_path / "j.sqlite3"))
    assert (proc.returncode, proc.stdout) == (1, "")
    assert proc.stderr == f"error: No run abc in the journal {tmp_path / 'j.sqlite3'}: the file does not exist\n"


def test_console_script_is_installed():
    script = os.path.join(sysconfig.get_path("scripts"), "quorvel")
    proc = subprocess.run([script, "--help"], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0
    assert "run" in proc.stdout and "compile" in proc.stdout


def test_a_long_run_shows_a_live_line_only_on_a_terminal(tmp_path):
    import pty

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
    text = shown.decode()
    # Tasks done out of total, running, tokens so far and elapsed time, redrawn in place.
    assert re.search(r"\r\x1b\[2K\u2595\u2591{8}\u258f 0/1 \u00b7 1 running \u00b7 0 tokens \u00b7 \d+\.\d s",
                     text), text
    # The line is cleared at the end, and one summary line follows.
    assert re.search(r"\r\x1b\[2K1 task \u00b7 3 tokens in \u00b7 5 out \u00b7 \d+\.\d s\r?\n$", text), text


def openai_answer(content):
    return json.dumps({"choices": [{"message": {"content": content}, "finish_reason": "stop"}],
                       "usage": {"prompt_tokens": 1, "completion_tokens": 1},
                       "model": "m"}).encode()


def test_the_table_shows_control_characters_escaped(tmp_path):
    # An answer that would retitle the window and clear the screen, from a task whose id
    # carries an escape character too.
    answer = "\x1b]0;owned\x07\x1b[2J\tdone\nsecond \x9b line\x7f"
    flow = tmp_path / "w.quorvel"
    flow.write_text('local wf = quorvel.workflow({ model = "m" })\n'
                    'wf.task("a\\27b", { prompt = "p" })\n'
                    'wf.task("plain", { prompt = "p", depends_on = { "a\\27b" } })')
    with StandIn(body=openai_answer(answer)) as server:
        env = clean_env(LMSTUDIO_BASE_URL=server.base_url, no_proxy="127.0.0.1")
        table = subprocess.run([sys.executable, "-m", "quorvel", "run", str(flow)], env=env,
                               capture_output=True, text=True, timeout=60)
        as_json = subprocess.run([sys.executable, "-m", "quorvel", "run", str(flow), "--json"],
                                 env=env, capture_output=True, text=True, timeout=60)
    assert table.returncode == 0, table.stderr
    assert table.stdout == (
        "task    output\n"
        "------  ------\n"
        "a\\x1bb  \\x1b]0;owned\\x07\\x1b[2J\\tdone\n"
        "        second \\x9b line\\x7f\n"
        "plain   \\x1b]0;owned\\x07\\x1b[2J\\tdone\n"
        "        second \\x9b line\\x7f\n"
    )
    assert as_json.returncode == 0, as_json.stderr
    assert json.loads(as_json.stdout) == {"a\x1bb": answer, "plain": answer}


RESEARCH = os.path.join(EXAMPLES, "research.quorvel")


@pytest.mark.parametrize("argv, message", [
    (["run", b"\xff.quorvel"], "path is not valid UTF-8: '\\xff.quorvel'"),
    (["run", RESEARCH, "-i", b"topic=caf\xc3\xa9 \xff"],
     "input topic is not valid UTF-8: 'caf\u00e9 \\xff'"),
    (["run", RESEARCH, "-i", b"t\xffpic=x"], "input name is not valid UTF-8: 't\\xffpic'"),
    (["compile", RESEARCH, "-o", b"\xfe.bin"], "output path is not valid UTF-8: '\\xfe.bin'"),
    (["inspect", b"\xff"], "run id is not valid UTF-8: '\\xff'"),
])
def test_arguments_that_are_not_utf8_are_errors(argv, message):
    proc = subprocess.run([sys.executable, "-m", "quorvel", *argv], env=clean_env(),
                          capture_output=True, timeout=60)
    assert (proc.returncode, proc.stderr.decode()) == (1, f"error: {message}\n")


# A NUL byte cannot travel through a command line, so these call the entry point directly;
# `raising` replaces the run function the command calls, to show how its errors reach the user.
@pytest.mark.parametrize("argv, raising, message", [
    (["run", "a\0b.quorvel"], None, "embedded null byte"),
    (["run", "a.quorvel", "-i", "topic=x\0y"], None, "embedded null byte"),
    (["compile", "a.quorvel", "-o", "a\0.bin"], None, "embedded null byte"),
    (["run", "a.quorvel"], "ValueError('embedded null byte')", "embedded null byte"),
    (["run", "a.quorvel"], "PermissionError(13, 'Permission denied', 'a.quorvel')",
     "[Errno 13] Permission denied: 'a.quorvel'"),
    (["run", "a.quorvel"], "RuntimeError('Task t failed: \\x1b[2J\\n\\tline two')",
     "Task t failed: \\x1b[2J\n\tline two"),
])
def test_value_and_os_errors_are_messages(argv, raising, message):
    code = "import sys\nimport quorvel.__main__ as cli\nfrom quorvel.__main__ import main\n"
    if raising:
        code += f"def astream(*args, **kwargs):\n    raise {raising}\ncli.astream = astream\n"
    code += f"sys.exit(main({argv!r}))\n"
    proc = subprocess.run([sys.executable, "-c", code], env=clean_env(), capture_output=True,
                          text=True, timeout=60)
    assert (proc.returncode, proc.stderr) == (1, f"error: {message}\n")


@pytest.mark.parametrize("extra", [[], ["--json"]])
@pytest.mark.parametrize("unbuffered", ["", "1"])
def test_a_reader_that_stops_early_ends_the_run_quietly(tmp_path, extra, unbuffered):
    # Far more output than a pipe holds, so the writer is still writing when the reader leaves.
    flow = tmp_path / "many.quorvel"
    flow.write_text('local wf = quorvel.workflow({ name = "many" })\n'
                    'for i = 1, 5000 do wf.task("t" .. i, { prompt = "p" }) end')
    env = clean_env(PYTHONUNBUFFERED=unbuffered)
    proc = subprocess.Popen([sys.executable, "-m", "quorvel", "run", str(flow), *extra], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert proc.stdout.readline()
        proc.stdout.close()
        _, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
        proc.wait()
    assert (proc.returncode, err) == (141, b"")


ENDLESS_SCRIPT = """
local started = assert(io.open({marker!r}, "w"))
started:write("started")
started:close()
while true do end
"""


@pytest.mark.parametrize("kind", ["endless script", "model that never answers"])
def test_ctrl_c_ends_a_run_with_status_130(tmp_path, kind):
    marker = tmp_path / "started"
    flow = tmp_path / "w.quorvel"
    with StandIn(delay=120) as server:
        if kind == "endless script":
            flow.write_text(ENDLESS_SCRIPT.format(marker=str(marker)))
            started = marker.exists
        else:
            flow.write_text('quorvel.workflow({ model = "m" }).task("t", { prompt = "p" })')
            started = server.received
        env = clean_env(LMSTUDIO_BASE_URL=server.base_url, no_proxy="127.0.0.1")
        proc = subprocess.Popen([sys.executable, "-m", "quorvel", "run", str(flow)], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.monotonic() + 60
            while not started():
                assert proc.poll() is None, proc.communicate()
                assert time.monotonic() < deadline, "the run did not start"
                time.sleep(0.05)
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=30)
        finally:
            proc.kill()
            proc.wait()
    # A run that reached the journal says how to resume it; one still loading its script did not.
    hint = "" if kind == "endless script" else "resume it with: quorvel run --resume "
    assert (proc.returncode, out) == (130, "")
    assert err.startswith("interrupted\n" + hint) and err.endswith("\n")
    assert len(err.splitlines()) == (1 if kind == "endless script" else 2)


def test_a_terminal_that_is_not_utf8_gets_escapes(tmp_path):
    flow = tmp_path / "w.quorvel"
    flow.write_text('quorvel.workflow({ name = "w" }).task("caf\\u{e9}", { prompt = "p" })')
    env = clean_env(PYTHONIOENCODING="ascii")
    table = subprocess.run([sys.executable, "-m", "quorvel", "run", str(flow)], env=env,
                           capture_output=True, timeout=60)
    assert (table.returncode, table.stderr) == (0, b"")
    assert table.stdout.splitlines()[2] == b"caf\\xe9  " + MOCK_ANSWER.encode()
    as_json = subprocess.run([sys.executable, "-m", "quorvel", "run", str(flow), "--json"],
                             env=env, capture_output=True, timeout=60)
    assert (as_json.returncode, as_json.stderr) == (0, b"")
    assert json.loads(as_json.stdout) == {"caf\u00e9": MOCK_ANSWER}


FAILING_SECOND = (
    'local wf = quorvel.workflow({ model = "m" })\n'
    'wf.task("first", { prompt = "p" })\n'
    'wf.task("second", { prompt = "{{first}}", depends_on = { "first" } })\n'
)


@pytest.mark.parametrize("flags", [[], ["--json"], ["--report"]])
def test_a_failed_run_still_prints_what_completed(tmp_path, flags):
    flow = tmp_path / "two.quorvel"
    flow.write_text(FAILING_SECOND)
    with StandIn(name="svc") as server:
        server.script = [Step(), Step(status=400, body={"error": "bad prompt"})]
        env = clean_env(LMSTUDIO_BASE_URL=server.base_url, no_proxy="127.0.0.1")
        proc = subprocess.run([sys.executable, "-m", "quorvel", "run", str(flow), *flags],
                              env=env, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 1
    assert proc.stderr.startswith("error: Execution error: Task second failed: "), proc.stderr
    if flags == ["--json"]:
        assert json.loads(proc.stdout) == {"first": "svc:m"}
    elif flags == ["--report"]:
        report = json.loads(proc.stdout)
        assert report["status"] == "failed"
        assert report["outputs"] == {"first": "svc:m"}
        assert list(report["tasks"]) == ["first", "second"]
        first, second = report["tasks"]["first"], report["tasks"]["second"]
        assert (first["status"], first["provider"], first["input_tokens"],
                first["output_tokens"]) == ("completed", "lmstudio", 3, 5)
        assert (second["status"], second["text"]) == ("failed", "")
        assert "400 Bad Request" in second["error"]
    else:
        assert proc.stdout.splitlines()[2].split() == ["first", "svc:m"]
        assert "second" not in proc.stdout


def test_report_replaces_the_outputs_on_success(tmp_path):
    flow = tmp_path / "two.quorvel"
    flow.write_text(FAILING_SECOND)
    with StandIn(name="svc") as server:
        env = clean_env(LMSTUDIO_BASE_URL=server.base_url, no_proxy="127.0.0.1")
        proc = subprocess.run([sys.executable, "-m", "quorvel", "run", str(flow), "--report"],
                              env=env, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""  # nothing extra when not on a terminal
    report = json.loads(proc.stdout)
    assert (report["status"], report["input_tokens"], report["output_tokens"]) == (
        "completed", 6, 10)
    assert report["outputs"] == {"first": "svc:m", "second": "svc:m"}
    assert [t["attempts"] for t in report["tasks"].values()] == [1, 1]


@pytest.mark.parametrize("command", [[], ["run"], ["compile"], ["peer"], ["inspect"]])
def test_every_help_shows_an_example(command):
    proc = cli(*command, "--help")
    assert proc.returncode == 0
    assert "examples:\n  quorvel " in proc.stdout


def test_version_is_the_package_version():
    import quorvel

    proc = cli("--version")
    assert (proc.returncode, proc.stdout) == (0, f"quorvel {quorvel.__version__}\n")
    assert quorvel.__version__ not in ("", "0+unknown")


def test_a_script_error_names_the_file_and_line_on_run_and_compile(tmp_path):
    flow = tmp_path / "broken.quorvel"
    flow.write_text('local wf = quorvel.workflow({})\n\nerror("no such thing")\n')
    for command in (["run", "broken.quorvel"], ["compile", "broken.quorvel"]):
        proc = cli(*command, cwd=tmp_path)
        assert proc.returncode == 1
        assert "broken.quorvel:3: no such thing" in proc.stderr, proc.stderr
        assert "quorvel:3:" not in proc.stderr.replace("broken.quorvel:3:", "")


def test_peer_says_it_is_local_only_and_stops_on_ctrl_c():
    proc = subprocess.Popen([sys.executable, "-m", "quorvel", "peer", "--listen", "127.0.0.1:7003"],
                            env=clean_env(), stderr=subprocess.PIPE, text=True)
    try:
        line = proc.stderr.readline()
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=10) == 0
        rest = proc.stderr.read()
    finally:
        proc.kill()
        proc.stderr.close()
    assert "local only" in line and "opens no socket" in line
    assert "listening" not in line + rest
    assert rest == "Peer node shutting down\n"
