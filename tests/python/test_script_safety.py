"""Hostile workflow scripts and path arguments: nothing a script or a path does may crash, end or
freeze the host interpreter, and every endless script stops on Ctrl-C or cancellation.

Scripts that could end or freeze the interpreter run in child interpreters with timeouts.
"""

import os
import signal
import subprocess
import sys
import time

import pytest

from quorvel import _core
from conftest import clean_env, run_python

NUL_MESSAGE = "embedded null byte"

# Seconds a child may take for what should be immediate: generous, it only proves "no hang".
PROMPTLY = 5

# Endless scripts. Each first creates the file {marker}, so that the test knows the endless part
# has begun; {{ and }} are Lua braces.
MARK = "io.open([[{marker}]], 'w'):close()"
ENDLESS = {
    "loop": MARK + "\nwhile true do end",
    "pcall loop": MARK + "\nwhile true do pcall(function() while true do end end) end",
    "__index during extraction": "quorvel.workflow(setmetatable({{}}, {{__index = function() "
    + MARK
    + " while true do end end}}))",
    "__gc at close": "setmetatable({{}}, {{__gc = function() " + MARK + " while true do end end}})",
}


def endless_script(tmp_path, kind):
    marker = tmp_path / "started"
    script = tmp_path / "endless.quorvel"
    script.write_text(ENDLESS[kind].format(marker=marker))
    return str(script), marker


def wait_for(marker, proc=None):
    deadline = time.monotonic() + 30
    while not marker.exists():
        assert time.monotonic() < deadline, "the script never started"
        assert proc is None or proc.poll() is None, proc.communicate()
        time.sleep(0.01)


# ---------------------------------------------------------------------------------------------
# Paths with a NUL byte


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda p, out: _core.load_workflow(p + "\0x"), id="load_workflow"),
        pytest.param(lambda p, out: _core.run(p + "\0x"), id="run"),
        pytest.param(lambda p, out: _core.run(workflow_path=p + "\0x", inputs={}), id="run kw"),
        pytest.param(lambda p, out: _core.run_async(p + "\0x"), id="run_async"),
        pytest.param(lambda p, out: _core.compile(p + "\0x"), id="compile spec_path"),
        pytest.param(lambda p, out: _core.compile(p, output=out + "\0.json"), id="compile output"),
    ],
)
def test_a_path_with_a_nul_byte_raises_before_any_file_is_touched(tmp_path, call):
    victim = tmp_path / "victim.quorvel"
    victim.write_text("quorvel.workflow{name = 'victim'}")
    out = tmp_path / "out.bin"
    with pytest.raises(ValueError, match=f"^{NUL_MESSAGE}$"):
        call(str(victim), str(out))
    assert victim.read_text() == "quorvel.workflow{name = 'victim'}"
    assert os.listdir(tmp_path) == ["victim.quorvel"]


def test_argument_types_are_still_checked_first():
    with pytest.raises(TypeError, match="argument 'spec_path' must be str, not bytes"):
        _core.compile(b"x\0")
    with pytest.raises(TypeError, match="argument 'output' must be str or None, not int"):
        _core.compile("x.quorvel", output=0)


# ---------------------------------------------------------------------------------------------
# Scripts that used to end the interpreter


def test_os_exit_is_a_script_error_and_never_ends_the_interpreter(tmp_path):
    exits = tmp_path / "exit.quorvel"
    exits.write_text("os.exit(3)")
    in_gc = tmp_path / "gc.quorvel"
    in_gc.write_text(
        "setmetatable({}, {__gc = function() os.exit(4) end})\nquorvel.workflow{name = 'kept'}"
    )
    in_close = tmp_path / "close.quorvel"
    in_close.write_text(
        "do local x <close> = setmetatable({}, {__close = function() os.exit(5) end}) end"
    )
    code = """
from quorvel import _core
for call in (_core.load_workflow, _core.run, _core.compile):
    for path in ("exit.quorvel", "close.quorvel"):
        try:
            call(path)
        except RuntimeError as e:
            print(e)
print(_core.load_workflow("gc.quorvel").name)
"""
    proc = run_python(code, timeout=60, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    message = "os.exit is not available in workflow scripts"
    assert proc.stdout.splitlines() == [
        f"Failed to load workflow: Parse error: quorvel:1: {message}",
        f"Failed to load workflow: Parse error: quorvel:1: {message}",
        f"Failed to load workflow: Parse error: quorvel:1: {message}",
        f"Failed to load workflow: Parse error: quorvel:1: {message}",
        f"Compile error: exit.quorvel:1: {message}",
        f"Compile error: close.quorvel:1: {message}",
        "kept",
    ]


def test_corrupted_bytecode_is_refused_instead_of_crashing(tmp_path):
    script = tmp_path / "flip.quorvel"
    script.write_text(
        """
local function victim(a, b) local t = {a, b, "x"} return t[1] + t[2], #t, a .. "y" end
local dump = string.dump(victim)
math.randomseed(7)
for i = 1, 2000 do
  local bytes = {dump:byte(1, -1)}
  for k = 1, 3 do bytes[math.random(13, #bytes)] = math.random(0, 255) end
  local fn = load(string.char(table.unpack(bytes)))
  if fn then pcall(fn, 1, 2) end
end
quorvel.workflow{name = select(2, load(dump))}
"""
    )
    proc = run_python(f"from quorvel import _core\nprint(_core.load_workflow({str(script)!r}).name)")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "attempt to load a binary chunk (mode is 't')\n"


# ---------------------------------------------------------------------------------------------
# Endless scripts

BLOCKING_CHILD = """
import sys
from quorvel import _core
function, path = sys.argv[1:]
try:
    getattr(_core, function)(path)
    print("returned", flush=True)
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
"""


@pytest.mark.parametrize("kind", ENDLESS)
@pytest.mark.parametrize("function", ["load_workflow", "run", "compile"])
def test_ctrl_c_stops_an_endless_script_in_a_blocking_call(tmp_path, function, kind):
    script, marker = endless_script(tmp_path, kind)
    proc = subprocess.Popen(
        [sys.executable, "-c", BLOCKING_CHILD, function, script],
        env=clean_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        wait_for(marker, proc)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=PROMPTLY)
        elapsed = time.monotonic() - sent
    finally:
        proc.kill()
        proc.wait()
    assert (out, proc.returncode) == ("KeyboardInterrupt\n", 0), err
    assert elapsed < PROMPTLY
    # An interrupted compile writes nothing.
    assert sorted(os.listdir(tmp_path)) == ["endless.quorvel", "started"]


ASYNC_CHILD = """
import asyncio, os, sys, time
from quorvel import _core
script, marker, mode = sys.argv[1:]

def threads():
    return len(os.listdir("/proc/self/task"))

async def main():
    first = _core.NodeSpec("warm up the shared runtime")
    await _core.run_specs_async([first])
    idle = threads()
    if mode == "starve":
        # As many endless scripts as the shared runtime has threads: other runs must go on.
        endless = [_core.run_async(script) for _ in range(os.cpu_count() or 1)]
    else:
        endless = [_core.run_async(script)]
    while not os.path.exists(marker):
        await asyncio.sleep(0.01)
    if mode == "starve":
        spec = _core.NodeSpec("still served")
        out = await asyncio.wait_for(_core.run_specs_async([spec]), timeout=20)
        print(list(out.values()), flush=True)
    if mode == "leave running":
        return
    for future in endless:
        future.cancel()
    cancelled = time.monotonic()
    # The evaluation threads end: their CPU is free again.
    while threads() > idle:
        assert time.monotonic() - cancelled < 10, "the evaluation never stopped"
        await asyncio.sleep(0.005)
    print(f"stopped after {time.monotonic() - cancelled:.3f} s", file=sys.stderr)
    print("stopped", flush=True)

asyncio.run(main())
"""


def run_async_child(tmp_path, kind, mode):
    script, marker = endless_script(tmp_path, kind)
    proc = subprocess.run(
        [sys.executable, "-c", ASYNC_CHILD, script, str(marker), mode],
        env=clean_env(), capture_output=True, text=True, timeout=60,
    )
    return proc


@pytest.mark.parametrize("kind", ENDLESS)
def test_cancelling_run_async_stops_the_evaluation_and_the_interpreter_exits(tmp_path, kind):
    proc = run_async_child(tmp_path, kind, "cancel")
    assert (proc.stdout, proc.returncode) == ("stopped\n", 0), proc.stderr


def test_endless_scripts_do_not_starve_other_asynchronous_runs(tmp_path):
    proc = run_async_child(tmp_path, "loop", "starve")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "['[Task completed by agent]']\nstopped\n"


def test_the_interpreter_exits_while_an_endless_script_is_still_evaluated(tmp_path):
    proc = run_async_child(tmp_path, "loop", "leave running")
    assert (proc.stdout, proc.returncode) == ("", 0), proc.stderr


def test_ctrl_c_stops_the_command_line_run_of_an_endless_script(tmp_path):
    script, marker = endless_script(tmp_path, "loop")
    proc = subprocess.Popen(
        [sys.executable, "-m", "quorvel", "run", script],
        env=clean_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        wait_for(marker, proc)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=PROMPTLY)
    finally:
        proc.kill()
        proc.wait()
    assert proc.returncode == 130, err
    assert err.endswith("interrupted\n")
