import asyncio
import gc
import inspect
import threading
import warnings

import pytest

import quorvel
from quorvel import _core

MOCK_ANSWER = "[Task completed by agent]"


def test_async_functions_are_documented():
    assert _core.run_specs_async.__doc__ == "Async version of run_specs()."
    assert str(inspect.signature(_core.run_specs_async)) == "(specs)"


def test_outside_a_running_loop_raises_at_once():
    with pytest.raises(RuntimeError, match="no running event loop"):
        _core.run_specs_async([quorvel.NodeSpec("x")])


@pytest.mark.asyncio
async def test_wrong_arguments_raise_from_the_call():
    with pytest.raises(TypeError, match="str cannot be taken as a list"):
        _core.run_specs_async("abc")


@pytest.mark.asyncio
async def test_chain_runs_and_result_arrives_on_the_loop_thread():
    first = quorvel.NodeSpec("first")
    second = quorvel.NodeSpec("second", depends_on=[first])
    fut = _core.run_specs_async([first, second])
    assert isinstance(fut, asyncio.Future)
    seen = []
    fut.add_done_callback(lambda f: seen.append(threading.get_ident()))
    out = await fut
    assert out == {first.id: MOCK_ANSWER, second.id: MOCK_ANSWER}
    assert seen == [threading.get_ident()]


@pytest.mark.asyncio
async def test_concurrent_calls_get_their_own_outputs():
    batches = [[quorvel.NodeSpec(f"task {i}.{j}") for j in range(3)] for i in range(100)]
    results = await asyncio.gather(*(_core.run_specs_async(b) for b in batches))
    for batch, out in zip(batches, results):
        assert out == {s.id: MOCK_ANSWER for s in batch}


@pytest.mark.asyncio
async def test_never_run_task_warns_when_awaited():
    missing = quorvel.NodeSpec("not in the run")
    waits = quorvel.NodeSpec("waits", depends_on=[missing])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = await _core.run_specs_async([waits])
    assert out == {waits.id: ""}
    assert any(waits.id in str(w.message) for w in caught if w.category is RuntimeWarning)


@pytest.mark.asyncio
async def test_cancelled_awaitable_never_receives_a_result_and_loop_stays_usable():
    missing = quorvel.NodeSpec("not in the run")
    # Never finishes on its own before the stall window (about five seconds).
    fut = _core.run_specs_async([quorvel.NodeSpec("waits", depends_on=[missing])])
    await asyncio.sleep(0.2)
    fut.cancel()
    with pytest.raises(asyncio.CancelledError):
        await fut
    await asyncio.sleep(0.3)
    assert fut.cancelled()
    spec = quorvel.NodeSpec("after")
    assert await _core.run_specs_async([spec]) == {spec.id: MOCK_ANSWER}


def test_two_event_loops_in_two_threads_do_not_interfere():
    results = {}

    def worker(name):
        async def go():
            specs = [quorvel.NodeSpec(f"{name} {i}") for i in range(5)]
            out = await _core.run_specs_async(specs)
            return out == {s.id: MOCK_ANSWER for s in specs}

        results[name] = asyncio.run(go())

    threads = [threading.Thread(target=worker, args=(n,)) for n in ("a", "b")]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert results == {"a": True, "b": True}


def test_result_for_a_closed_loop_is_dropped_without_crashing():
    loop = asyncio.new_event_loop()

    async def start():
        missing = quorvel.NodeSpec("not in the run")
        # Finishes after the stall window, when the loop is long closed.
        return _core.run_specs_async([quorvel.NodeSpec("w", depends_on=[missing])])

    fut = loop.run_until_complete(start())
    loop.close()
    del fut
    gc.collect()
