"""HTTP benchmark: the engine's provider layer against a loopback OpenAI-compatible server.

Starts nginx (answering every POST with one fixed chat-completions JSON) in a temporary folder
as a foreground process, then measures in the same run:

  provider layer   2,000 concurrent completions through OpenAiProvider (bench_http_providers):
                   requests/s and the client's CPU time per request (target <= 50 us)
  aiohttp          the same 2,000 POSTs from aiohttp with the same connection cap (64 per host),
                   parsing the same JSON: the plain-Python baseline of the ratio
  run_specs        2,000 tasks through quorvel._core.run_specs via LiteLLM (when the module is
                   importable), in a subprocess
  10k concurrent   10,000 completions started at once under a 1,024 file-descriptor limit
  with 429s        2,000 completions where a third of the answers are 429 with Retry-After: 0,
                   retries on (10): client CPU per successful request

Each figure is measured in several rounds (--rounds, default 5) and printed as the median,
with the best round beside it: on a shared machine CPU time per request rises with the
load of other processes (the load average is printed with the figures).

Usage: python3 bench/http/run.py [--bench-binary PATH] [--requests N] [--rounds N]
Without --bench-binary, the C++ part (target bench_http_providers) is built in build/bench
with -DQUORVEL_BUILD_BENCH=ON first.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
CONNECTION_CAP = 64  # HttpClient::kMaxHostConnections

ANSWER = json.dumps({
    "id": "chatcmpl-bench", "object": "chat.completion", "model": "gpt-4o-mini",
    "choices": [{"index": 0, "message": {"role": "assistant", "content": "Hello from nginx"},
                 "finish_reason": "stop"}],
    "usage": {"prompt_tokens": 12, "completion_tokens": 4, "total_tokens": 16},
}, separators=(",", ":"))


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    """nginx in the foreground in a temporary folder, answering every request with ANSWER."""

    def __init__(self):
        self.dir = Path(tempfile.mkdtemp(prefix="quorvel-nginx-"))
        self.port = free_port()
        (self.dir / "nginx.conf").write_text(textwrap.dedent(f"""
            daemon off;
            worker_processes 1;
            pid {self.dir}/nginx.pid;
            error_log {self.dir}/error.log warn;
            events {{ worker_connections 16384; }}
            http {{
              access_log off;
              client_body_temp_path {self.dir}/body;
              proxy_temp_path {self.dir}/proxy;
              fastcgi_temp_path {self.dir}/fastcgi;
              uwsgi_temp_path {self.dir}/uwsgi;
              scgi_temp_path {self.dir}/scgi;
              keepalive_requests 1000000;
              keepalive_timeout 300s;
              # A third of the answers under /busy/ are rate limits that ask for no wait.
              split_clients "${{request_id}}" $busy {{
                33.3% 1;
                * "";
              }}
              server {{
                listen 127.0.0.1:{self.port} backlog=16384;
                location /busy/ {{
                  default_type application/json;
                  if ($busy) {{
                    add_header Retry-After 0 always;
                    return 429 '{{"error":{{"message":"slow down"}}}}';
                  }}
                  return 200 '{ANSWER}';
                }}
                location / {{
                  default_type application/json;
                  return 200 '{ANSWER}';
                }}
              }}
            }}
        """))

    def __enter__(self) -> "Nginx":
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        self.proc = subprocess.Popen(
            [nginx, "-p", str(self.dir), "-c", str(self.dir / "nginx.conf"),
             "-e", str(self.dir / "error.log")],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return self
            except OSError:
                if self.proc.poll() is not None:
                    raise RuntimeError("nginx failed: " + self.proc.stderr.read().decode())
                time.sleep(0.05)
        raise RuntimeError("nginx did not start")

    def __exit__(self, *exc) -> None:
        self.proc.terminate()
        self.proc.wait(timeout=10)
        shutil.rmtree(self.dir, ignore_errors=True)

    @property
    def base_url(self) -> str:
        return f"http://127.0.0.1:{self.port}"


def run_provider_bench(binary: Path, base_url: str, requests: int, extra=()) -> dict:
    out = subprocess.run([str(binary), "--base-url", base_url, "--requests", str(requests),
                          *extra], capture_output=True, text=True, timeout=600)
    if not out.stdout.strip():
        raise RuntimeError(f"{binary} failed: {out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


async def aiohttp_wave(session, url: str, count: int) -> int:
    body = {"model": "gpt-4o-mini", "max_tokens": 512}
    headers = {"Authorization": "Bearer sk-bench", "Content-Type": "application/json"}

    async def one(i: int) -> bool:
        payload = json.dumps({**body, "messages": [
            {"role": "user", "content": f"Say hello to task {i}"}]})
        async with session.post(url, data=payload, headers=headers) as response:
            answer = json.loads(await response.text())
            return response.status == 200 and bool(answer["choices"])

    results = await asyncio.gather(*(one(i) for i in range(count)))
    return sum(results)


def run_aiohttp(base_url: str, requests: int, rounds: int, warmup: int = 200) -> dict:
    import aiohttp

    async def main():
        url = base_url + "/v1/chat/completions"
        connector = aiohttp.TCPConnector(limit=CONNECTION_CAP, limit_per_host=CONNECTION_CAP)
        async with aiohttp.ClientSession(connector=connector) as session:
            await aiohttp_wave(session, url, warmup)
            out = {"ok": 0, "requests_per_second": [], "cpu_us_per_request": []}
            for _ in range(rounds):
                cpu0, t0 = time.process_time(), time.perf_counter()
                out["ok"] += await aiohttp_wave(session, url, requests)
                seconds, cpu = time.perf_counter() - t0, time.process_time() - cpu0
                out["requests_per_second"].append(requests / seconds)
                out["cpu_us_per_request"].append(cpu * 1e6 / requests)
            return out

    return asyncio.run(main())


def median_best(values: list[float], best=min) -> str:
    return f"{statistics.median(values):,.1f} (best {best(values):,.1f})"


RUN_SPECS = """
import json, resource, sys, time
from quorvel import _core
n = int(sys.argv[1])
specs = [_core.NodeSpec(f"task {i}", model="litellm:gpt-4o-mini") for i in range(n)]
def cpu():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime
c0, t0 = cpu(), time.perf_counter()
out = _core.run_specs(specs)
seconds, used = time.perf_counter() - t0, cpu() - c0
ok = sum(1 for v in out.values() if v == "Hello from nginx")
print(json.dumps({"requests": n, "ok": ok, "seconds": seconds,
                  "requests_per_second": n / seconds, "cpu_us_per_request": used * 1e6 / n}))
"""


def run_specs_bench(base_url: str, requests: int) -> dict | None:
    probe = subprocess.run([sys.executable, "-c", "import quorvel._core"], capture_output=True)
    if probe.returncode != 0:
        return None
    env = {k: v for k, v in os.environ.items() if not k.endswith(("_API_KEY", "_TOKEN"))}
    env.update({"LITELLM_BASE_URL": base_url, "no_proxy": "127.0.0.1"})
    out = subprocess.run([sys.executable, "-c", RUN_SPECS, str(requests)], capture_output=True,
                         text=True, env=env, timeout=600)
    if out.returncode != 0:
        return {"error": out.stderr.strip().splitlines()[-1:] or ["failed"]}
    return json.loads(out.stdout.strip().splitlines()[-1])


def build_bench_binary() -> Path:
    build = ROOT / "build" / "bench"
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release", "-DQUORVEL_BUILD_BENCH=ON"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build), "--target", "bench_http_providers"],
                   check=True, stdout=subprocess.DEVNULL)
    return build / "bench_http_providers"


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench-binary", type=Path)
    parser.add_argument("--requests", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    if args.bench_binary is None:
        args.bench_binary = build_bench_binary()
    if not args.bench_binary.exists():
        print(f"missing {args.bench_binary}", file=sys.stderr)
        return 2

    with Nginx() as nginx:
        provider = run_provider_bench(args.bench_binary, nginx.base_url, args.requests,
                                      ["--rounds", str(args.rounds)])
        baseline = run_aiohttp(nginx.base_url, args.requests, args.rounds)
        specs = run_specs_bench(nginx.base_url, args.requests)
        wide = run_provider_bench(args.bench_binary, nginx.base_url, 10_000,
                                  ["--warmup", "0", "--fd-limit", "1024"])
        busy = run_provider_bench(args.bench_binary, nginx.base_url + "/busy", args.requests,
                                  ["--rounds", str(args.rounds), "--retries", "10"])

    rate = statistics.median(provider["requests_per_second"])
    base_rate = statistics.median(baseline["requests_per_second"])
    print(f"load average    {os.getloadavg()[0]:.2f} on {os.cpu_count()} CPUs; medians of "
          f"{args.rounds} rounds, best round in brackets")
    print(f"provider layer  {args.requests} requests: "
          f"{median_best(provider['requests_per_second'], max)} req/s, client CPU "
          f"{median_best(provider['cpu_us_per_request'])} us/request (target <= 50), "
          f"{provider['ok']}/{args.requests * args.rounds} ok")
    print(f"aiohttp         {args.requests} requests: "
          f"{median_best(baseline['requests_per_second'], max)} req/s, CPU "
          f"{median_best(baseline['cpu_us_per_request'])} us/request; "
          f"provider layer / aiohttp = {rate / base_rate:.2f}x")
    if specs is None:
        print("run_specs       skipped: quorvel._core is not importable")
    elif "error" in specs:
        print(f"run_specs       failed: {specs['error']}")
    else:
        print(f"run_specs       {args.requests} tasks: {specs['requests_per_second']:,.0f} req/s, "
              f"process CPU {specs['cpu_us_per_request']:.1f} us/task, {specs['ok']} ok; "
              f"run_specs / aiohttp = {specs['requests_per_second'] / base_rate:.2f}x")
    print(f"10k concurrent  {wide['ok']}/{wide['requests']} ok in {wide['seconds'][0]:.2f} s, "
          f"peak open fds {wide['peak_fds']} (limit {wide['fd_limit']}), "
          f"peak RSS {wide['peak_rss_mb']:.0f} MB"
          + (f", first error: {wide['first_error']}" if wide["errors"] else ""))
    print(f"with 429s       {args.requests} requests, a third answered 429 (Retry-After: 0), "
          f"retries on: client CPU {median_best(busy['cpu_us_per_success'])} us per successful "
          f"request (no 429s: {median_best(provider['cpu_us_per_request'])}), "
          f"{busy['ok']}/{args.requests * args.rounds} ok")
    failed = provider["errors"] or wide["errors"] or busy["errors"]
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
