"""Workflow wave benchmarks: a wide wave against a loopback HTTP stand-in, and a mock chain.

Each case prints one line: our figure, the same shape in plain Python (asyncio, aiohttp)
measured in the same run against the same server, and the ratio. Run through
`python bench/run.py waves`; not a test. The HTTP stand-in is Debian's nginx answering a fixed
OpenAI-style chat completion, started in a temporary folder and stopped at the end.
"""

from __future__ import annotations

import asyncio
import contextlib
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import textwrap
import time

import quorvel

WAVE_TASKS = 2000
CHAIN_STEPS = 200
CONTEXT_LIMIT = 400
MARKER = "\u2026[truncated]"
MOCK_ANSWER = "[Task completed by agent]"
INPUTS = {"topic": "vector databases", "audience": "engineers"}
ANSWER = ('{"choices":[{"message":{"content":"ok"},"finish_reason":"stop"}],'
          '"usage":{"prompt_tokens":1,"completion_tokens":1},"model":"m"}')
# The engine's HTTP client keeps at most this many connections per host; the aiohttp baseline
# gets the same cap so both sides queue the same way.
HOST_CONNECTIONS = 64

PROVIDER_VARS = [
    "ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL", "OPENAI_API_KEY", "OPENAI_BASE_URL",
    "ZAI_API_KEY", "ZAI_BASE_URL", "GITHUB_TOKEN", "AZURE_OPENAI_API_KEY",
    "AZURE_OPENAI_ENDPOINT", "AZURE_OPENAI_DEPLOYMENT", "AZURE_OPENAI_API_VERSION",
    "AZURE_FOUNDRY_API_KEY", "AZURE_FOUNDRY_ENDPOINT", "AZURE_FOUNDRY_DEPLOYMENT",
    "LITELLM_BASE_URL", "LITELLM_API_KEY", "LMSTUDIO_BASE_URL", "LMSTUDIO_API_KEY",
    "OLLAMA_HOST", "QUORVEL_LOG",
    "http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY",
]

NGINX_CONF = """
daemon off;
master_process on;
worker_processes 1;
pid nginx.pid;
error_log stderr error;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path tmp/body;
  proxy_temp_path tmp/proxy;
  fastcgi_temp_path tmp/fastcgi;
  uwsgi_temp_path tmp/uwsgi;
  scgi_temp_path tmp/scgi;
  server {{
    listen 127.0.0.1:{port} backlog=4096;
    location / {{
      default_type application/json;
      return 200 '{answer}';
    }}
  }}
}}
"""


def best_of(n, fn):
    """Smallest (wall, CPU) seconds over n calls; CPU is the whole process, every thread."""
    walls, cpus = [], []
    for _ in range(n):
        c0, t0 = time.process_time(), time.perf_counter()
        fn()
        walls.append(time.perf_counter() - t0)
        cpus.append(time.process_time() - c0)
    return min(walls), min(cpus)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def find_nginx() -> str | None:
    # /usr/sbin is not on every user's PATH.
    return shutil.which("nginx", path=os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin"]))


@contextlib.contextmanager
def nginx_standin(exe: str):
    """Yields the base URL of an nginx on loopback answering every request with ANSWER."""
    with tempfile.TemporaryDirectory(prefix="quorvel-waves-") as prefix:
        os.makedirs(os.path.join(prefix, "tmp"))
        port = free_port()
        conf = os.path.join(prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(port=port, answer=ANSWER))
        log_path = os.path.join(prefix, "stderr.log")
        with open(log_path, "wb") as log:
            proc = subprocess.Popen([exe, "-p", prefix + "/", "-c", conf, "-e", "stderr"],
                                    stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        try:
            deadline = time.monotonic() + 10
            while True:
                if proc.poll() is not None:
                    with open(log_path, encoding="utf-8", errors="replace") as f:
                        raise RuntimeError(f"nginx exited with {proc.returncode}: {f.read()}")
                with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port),
                                                                            timeout=1):
                    break
                if time.monotonic() > deadline:
                    raise RuntimeError("nginx did not start listening within 10 s")
                time.sleep(0.05)
            yield f"http://127.0.0.1:{port}"
        finally:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


def render(template: str, context: dict) -> str:
    for name, value in context.items():
        template = template.replace("{{" + name + "}}", value)
    return template


def shorten(text: str) -> str:
    data = text.encode()
    if len(data) <= CONTEXT_LIMIT:
        return text
    return data[:CONTEXT_LIMIT].decode(errors="ignore") + MARKER


# --- plain-Python baselines: the same shapes with the same templating --------------------

async def aiohttp_wave(url: str, templates: dict, inputs: dict) -> dict:
    import aiohttp

    connector = aiohttp.TCPConnector(limit=HOST_CONNECTIONS)
    async with aiohttp.ClientSession(connector=connector) as session:
        async def one(task_id, template):
            body = {"model": "m", "max_tokens": 512,
                    "messages": [{"role": "user", "content": render(template, inputs)}]}
            async with session.post(url + "/v1/chat/completions", json=body) as resp:
                if resp.status != 200:
                    raise RuntimeError(f"Task {task_id} failed: {resp.status}")
                answer = await resp.json()
            return task_id, answer["choices"][0]["message"].get("content") or ""

        return dict(await asyncio.gather(*(one(t, p) for t, p in templates.items())))


async def _mock_call(prompt: str) -> dict:
    await asyncio.sleep(0)
    return {"content": MOCK_ANSWER, "tokens": len(prompt) // 4}


async def asyncio_chain(templates: dict) -> dict:
    context, results = {}, {}
    for task_id, template in templates.items():
        prompt = render(template, context)
        text = (await asyncio.create_task(_mock_call(prompt)))["content"]
        context[task_id] = shorten(text)
        results[task_id] = text
    return results


# --- the cases ----------------------------------------------------------------------------

def wave_script(n: int) -> str:
    return textwrap.dedent(f"""
        local wf = quorvel.workflow({{ name = "wave", model = "lmstudio:m" }})
        for i = 1, {n} do
          wf.task("t" .. i,
                  {{ prompt = "task " .. i .. " about {{{{topic}}}} for {{{{audience}}}}" }})
        end
    """)


def chain_script(n: int) -> str:
    return textwrap.dedent(f"""
        local wf = quorvel.workflow({{ name = "chain", model = "mock" }})
        wf.task("t1", {{ prompt = "step 1" }})
        for i = 2, {n} do
          wf.task("t" .. i, {{ prompt = "step " .. i .. " after {{{{t" .. (i - 1) .. "}}}}",
                              depends_on = {{ "t" .. (i - 1) }} }})
        end
    """)


# ru_maxrss survives exec (a child starts with its parent's peak), so the child reads the
# peak of its own address space instead.
PEAK_RSS = """
import sys, quorvel

def peak_kb():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))

before = peak_kb()
out = quorvel.run(sys.argv[1], {"topic": "t", "audience": "a"})
after = peak_kb()
assert len(out) == int(sys.argv[2])
print((after - before) / 1024)
"""


def bench_wave(tmp: str, n: int = WAVE_TASKS) -> None:
    script = os.path.join(tmp, "wave.quorvel")
    with open(script, "w") as f:
        f.write(wave_script(n))
    compiled = quorvel.compile(script)
    templates = {f"t{i}": f"task {i} about {{{{topic}}}} for {{{{audience}}}}"
                 for i in range(1, n + 1)}
    nginx = find_nginx()
    if nginx is None:
        print(f"waves   {n}-task wave: skipped, nginx is not installed (scripts/install-deps)")
        return
    with nginx_standin(nginx) as url:
        os.environ["LMSTUDIO_BASE_URL"] = url
        try:
            out = quorvel.run(compiled, INPUTS)
            if len(out) != n or set(out.values()) != {"ok"}:
                raise RuntimeError(f"unexpected wave outputs: {len(out)} tasks")
            base_out = asyncio.run(aiohttp_wave(url, templates, INPUTS))
            if len(base_out) != n:
                raise RuntimeError("unexpected aiohttp outputs")
            ours_wall, ours_cpu = best_of(5, lambda: quorvel.run(compiled, INPUTS))
            base_wall, base_cpu = best_of(
                5, lambda: asyncio.run(aiohttp_wave(url, templates, INPUTS)))
            _, load_cpu = best_of(5, lambda: quorvel.load_workflow(compiled))
            env = {k: v for k, v in os.environ.items() if k not in PROVIDER_VARS}
            env["LMSTUDIO_BASE_URL"] = url
            grown = float(subprocess.check_output(
                [sys.executable, "-c", PEAK_RSS, compiled, str(n)], env=env, text=True))
        finally:
            del os.environ["LMSTUDIO_BASE_URL"]
    us = 1e6 / n
    print(f"waves   {n}-task wave, nginx: {ours_cpu * us:8.1f} us CPU/task (target <= 60)   "
          f"aiohttp {base_cpu * us:6.1f} us CPU/task   ratio {ours_cpu / base_cpu:6.2f}")
    print(f"waves   {n}-task wave, nginx: {ours_wall * 1e3:8.1f} ms wall, "
          f"{n / ours_wall:7.0f} req/s   aiohttp {base_wall * 1e3:6.1f} ms, "
          f"{n / base_wall:7.0f} req/s   ratio {ours_wall / base_wall:6.2f}")
    print(f"waves   {n}-task wave: of the CPU above, loading the compiled file "
          f"{load_cpu * us:.1f} us/task; peak memory +{grown:.1f} MB over the interpreter")


def bench_chain(tmp: str, n: int = CHAIN_STEPS) -> None:
    script = os.path.join(tmp, "chain.quorvel")
    with open(script, "w") as f:
        f.write(chain_script(n))
    templates = {"t1": "step 1"}
    templates.update({f"t{i}": f"step {i} after {{{{t{i - 1}}}}}" for i in range(2, n + 1)})
    out = quorvel.run(script)
    if out != {t: MOCK_ANSWER for t in templates}:
        raise RuntimeError("unexpected chain outputs")
    ours_wall, ours_cpu = best_of(5, lambda: quorvel.run(script))
    base_wall, base_cpu = best_of(5, lambda: asyncio.run(asyncio_chain(templates)))
    print(f"waves   {n}-step mock chain via run: {ours_wall / n * 1e6:8.1f} us/step "
          f"(target <= 100)   asyncio {base_wall / n * 1e6:6.1f} us/step   "
          f"ratio {ours_wall / base_wall:6.2f}")
    print(f"waves   {n}-step mock chain via run: {ours_cpu / n * 1e6:8.1f} us CPU/step   "
          f"asyncio {base_cpu / n * 1e6:6.1f} us CPU/step   ratio {ours_cpu / base_cpu:6.2f}")


def bench_long_chain(tmp: str, n: int = 20_000) -> None:
    """A chain long enough that per-wave work growing with the task count would show."""
    script = os.path.join(tmp, "long-chain.quorvel")
    with open(script, "w") as f:
        f.write(chain_script(n))
    compiled = quorvel.compile(script)
    out = quorvel.run(compiled)
    if len(out) != n:
        raise RuntimeError("unexpected chain outputs")
    wall, cpu = best_of(3, lambda: quorvel.run(compiled))
    print(f"waves   {n}-step mock chain via run of the compiled file: {wall:6.2f} s "
          f"(target < 1 s)   {cpu:6.2f} s CPU   {wall / n * 1e6:6.1f} us/step")


def main(argv) -> int:
    # Only the stand-in configured below may receive requests; the chain runs on the mock.
    for name in PROVIDER_VARS:
        os.environ.pop(name, None)
    load1, _, _ = os.getloadavg()
    print(f"waves   machine: {os.cpu_count()} cores, load average {load1:.2f} at the start")
    cases = {"wave": bench_wave, "chain": bench_chain, "long-chain": bench_long_chain}
    with tempfile.TemporaryDirectory(prefix="quorvel-waves-") as tmp:
        for name in argv or cases:
            cases[name](tmp)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
