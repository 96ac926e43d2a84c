import inspect
import signal
import subprocess
import sys
import time

import pytest

from quorvel import _core

from conftest import clean_env, run_python


@pytest.mark.parametrize(
    "name, signature, doc",
    [
        ("peer", "(listen=None, join=None)", "Start a peer cluster node. Blocks until Ctrl-C."),
        ("inspect", "(run_id)", "Inspect a running workflow (stub \u2014 Unix socket not yet wired)."),
        ("github_client_id", "()",
         "Return the GitHub OAuth client_id baked in at compile time via QUORVEL_GITHUB_CLIENT_ID."),
    ],
)
def test_tool_functions_are_documented(name, signature, doc):
    fn = getattr(_core, name)
    assert fn.__doc__ == doc
    assert str(inspect.signature(fn)) == signature


def test_inspect_writes_two_lines_to_the_process_stdout():
    proc = run_python("import quorvel, sys; sys.stdout = None; print(quorvel.inspect('run-42'), file=sys.stderr)")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == (
        "Inspect run: run-42\n"
        "(Unix socket inspection not yet wired \u2014 use --inspect-socket flag with quorvel run)\n"
    )
    assert proc.stderr.strip() == "None"


@pytest.mark.parametrize("call", [lambda: _core.inspect(5), lambda: _core.peer(listen=1),
                                  lambda: _core.peer(join=b"x")])
def test_tool_argument_types(call):
    with pytest.raises(TypeError):
        call()


def test_github_client_id_is_fixed_at_build_time():
    first = _core.github_client_id()
    assert isinstance(first, str) and first == _core.github_client_id()
    proc = run_python(
        "import quorvel; print(repr(quorvel.github_client_id()))",
        env=clean_env(QUORVEL_GITHUB_CLIENT_ID="Iv1.0123456789abcdef"),
    )
    assert proc.stdout.strip() == repr(first)


def _start_peer(*args):
    code = (
        "import quorvel, sys; r = quorvel.peer(" + ", ".join(args) + "); "
        "print('returned', r, flush=True)"
    )
    return subprocess.Popen(
        [sys.executable, "-c", code],
        env=clean_env(QUORVEL_LOG="info"),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


@pytest.mark.parametrize(
    "args, listen, coordinator",
    [((), "0.0.0.0:7000", True), (("'127.0.0.1:7100'", "join='127.0.0.1:7001'"), "127.0.0.1:7100", False)],
)
def test_peer_runs_until_ctrl_c(args, listen, coordinator):
    proc = _start_peer(*args)
    assert proc.stderr.readline() == f"Peer node listening on {listen}\n"
    time.sleep(0.3)
    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)
    proc.wait(timeout=10)
    elapsed = time.monotonic() - sent
    # Read through the same file objects: readline() above may have buffered more lines.
    out, err = proc.stdout.read(), proc.stderr.read()
    proc.stdout.close()
    proc.stderr.close()
    assert elapsed < 1.0
    assert proc.returncode == 0
    assert out == "returned None\n"
    assert "Peer node shutting down\n" in err
    assert ("Became coordinator" in err) == coordinator
