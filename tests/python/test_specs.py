import inspect
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time
import warnings

import pytest

import quorvel
from quorvel import _core

from conftest import clean_env

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
MOCK_ANSWER = "[Task completed by agent]"


def test_module_is_the_stable_abi_build():
    assert _core.__file__.endswith("_core.abi3.so")
    assert _core.__doc__ is None


def test_node_spec_fields():
    a = quorvel.NodeSpec("hello")
    b = quorvel.NodeSpec("hello")
    assert UUID4.match(a.id) and UUID4.match(b.id)
    assert a.id != b.id
    assert a.prompt == "hello"
    assert a.model is None
    c = quorvel.NodeSpec("p", "gpt-4o")
    assert c.model == "gpt-4o"
    d = quorvel.NodeSpec(prompt="p", model=None, depends_on=[a, c])
    assert d.model is None


def test_node_spec_is_read_only_and_documented():
    spec = quorvel.NodeSpec("x")
    for attr in ("prompt", "model", "id"):
        with pytest.raises(AttributeError):
            setattr(spec, attr, "y")
    assert not hasattr(spec, "depends_on")
    assert quorvel.NodeSpec.__doc__ == "Python-visible NodeSpec."
    assert str(inspect.signature(quorvel.NodeSpec)) == "(prompt, model=None, depends_on=None)"


def test_run_specs_is_documented():
    assert _core.run_specs.__doc__ == "Run a list of PyNodeSpec objects directly. Blocking."
    assert str(inspect.signature(_core.run_specs)) == "(specs)"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: quorvel.NodeSpec(1), "prompt"),
        (lambda: quorvel.NodeSpec("p", 3), "model"),
        (lambda: quorvel.NodeSpec("p", depends_on="abc"), "str cannot be taken as a list"),
        (lambda: quorvel.NodeSpec("p", depends_on=["3f1c"]), "NodeSpec"),
        (lambda: quorvel.NodeSpec("p", depends_on=5), "depends_on"),
        (lambda: quorvel.NodeSpec(), "prompt"),
        (lambda: quorvel.run_specs("abc"), "str cannot be taken as a list"),
        (lambda: quorvel.run_specs([quorvel.NodeSpec("a"), "b"]), "NodeSpec"),
        (lambda: quorvel.run_specs(None), "specs"),
        (lambda: quorvel.run_specs({}), "specs"),
    ],
)
def test_wrong_arguments_raise_type_error(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_chain_runs_on_the_mock():
    first = quorvel.NodeSpec("first", model="claude-sonnet-4-6")
    second = quorvel.NodeSpec("second", depends_on=[first])
    out = quorvel.run_specs((first, second))
    assert out == {first.id: MOCK_ANSWER, second.id: MOCK_ANSWER}


def test_duplicates_give_one_entry_and_specs_are_not_consumed():
    spec = quorvel.NodeSpec("same")
    out = quorvel.run_specs([spec, spec])
    assert out == {spec.id: MOCK_ANSWER}
    assert quorvel.run_specs([spec]) == {spec.id: MOCK_ANSWER}


def test_never_run_tasks_map_to_empty_text_with_a_warning():
    # `missing` is named as a dependency but not given to the run: its dependant never runs
    # and the run ends by the executor's stall rule.
    missing = quorvel.NodeSpec("not in the run")
    ran = quorvel.NodeSpec("runs")
    waits = quorvel.NodeSpec("waits", depends_on=[missing])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = quorvel.run_specs([ran, waits])
    assert out == {ran.id: MOCK_ANSWER, waits.id: ""}
    messages = [str(w.message) for w in caught if w.category is RuntimeWarning]
    assert len(messages) == 1 and waits.id in messages[0]


def test_empty_list_gives_empty_dict():
    assert quorvel.run_specs([]) == {}


def test_interpreter_lock_is_released_during_a_run():
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)

    t = threading.Thread(target=ticker)
    t.start()
    try:
        # An empty run lasts the executor's idle-poll window (about five seconds).
        quorvel.run_specs([])
    finally:
        stop.set()
        t.join()
    assert len(ticks) > 50


def test_ctrl_c_interrupts_a_blocking_run():
    code = textwrap.dedent(
        """
        import sys, time, quorvel
        print("started", flush=True)
        t0 = time.monotonic()
        try:
            quorvel.run_specs([])
        except KeyboardInterrupt:
            print(f"interrupted {time.monotonic() - t0:.3f}", flush=True)
            sys.exit(0)
        print("finished without interrupt", flush=True)
        sys.exit(1)
        """
    )
    proc = subprocess.Popen(
        [sys.executable, "-c", code], env=clean_env(), stdout=subprocess.PIPE, text=True
    )
    assert proc.stdout.readline().strip() == "started"
    time.sleep(0.5)
    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)
    out, _ = proc.communicate(timeout=30)
    elapsed = time.monotonic() - sent
    assert proc.returncode == 0, out
    assert out.startswith("interrupted")
    # The run would otherwise last about five seconds (the stall window).
    assert elapsed < 2.5
