"""Model-service stand-ins on 127.0.0.1 for the tests.

A StandIn is a small threaded HTTP/1.1 server on an ephemeral loopback port (optionally HTTPS
with a given certificate). It records every request exactly as received -- method, path with
query, headers in order with their spelling, raw body -- and answers in the format of the
service the path belongs to:

  .../api/generate     Ollama generate     {"response": ..., "prompt_eval_count", "eval_count"}
  .../v1/messages      Anthropic Messages  {"content": [{"type": "text", "text": ...}], ...}
  anything else        OpenAI chat         {"choices": [{"message": {"content": ...}}], ...}

The answer's text is "{name}:{model}" (the model named in the request body), so a test can
tell which stand-in answered what. `delay` postpones every answer; `status`/`body` replace
the answer.

Run as a program it serves until terminated and writes its port to --port-file:

    python3 standin.py --port-file PATH [--tls-cert CERT --tls-key KEY] [--name NAME]
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import ssl
import sys
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


@dataclass
class Recorded:
    method: str
    path: str
    headers: list[tuple[str, str]]
    body: bytes

    def header(self, name: str) -> str | None:
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def json(self):
        return json.loads(self.body)


def answer_for(name: str, path: str, body: bytes) -> dict:
    try:
        model = json.loads(body).get("model", "")
    except (ValueError, AttributeError):
        model = ""
    text = f"{name}:{model}"
    if path.endswith("/api/generate"):
        return {"model": model, "response": text, "done": True,
                "prompt_eval_count": 3, "eval_count": 5}
    if path.endswith("/v1/messages"):
        return {"id": "msg_1", "type": "message", "model": model,
                "content": [{"type": "text", "text": text}],
                "stop_reason": "end_turn", "usage": {"input_tokens": 3, "output_tokens": 5}}
    return {"id": "chatcmpl-1", "object": "chat.completion", "model": model or name,
            "choices": [{"index": 0, "message": {"role": "assistant", "content": text},
                         "finish_reason": "stop"}],
            "usage": {"prompt_tokens": 3, "completion_tokens": 5, "total_tokens": 8}}


@dataclass
class StandIn:
    name: str = "standin"
    delay: float = 0.0
    status: int = 200
    body: bytes | None = None
    tls: tuple[str, str] | None = None  # (certificate file, key file)
    requests: list[Recorded] = field(default_factory=list)

    def __post_init__(self):
        self._lock = threading.Lock()
        self._server: ThreadingHTTPServer | None = None
        self._thread: threading.Thread | None = None

    @property
    def port(self) -> int:
        assert self._server is not None, "stand-in not started"
        return self._server.server_address[1]

    @property
    def base_url(self) -> str:
        scheme = "https" if self.tls else "http"
        return f"{scheme}://127.0.0.1:{self.port}"

    def received(self) -> list[Recorded]:
        with self._lock:
            return list(self.requests)

    def start(self) -> "StandIn":
        standin = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):  # noqa: N802 (http.server's naming)
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length)
                record = Recorded(self.command, self.path, list(self.headers.items()), raw)
                with standin._lock:
                    standin.requests.append(record)
                if standin.delay:
                    time.sleep(standin.delay)
                if standin.body is not None:
                    payload = standin.body
                else:
                    payload = json.dumps(answer_for(standin.name, self.path, raw)).encode()
                self.send_response(standin.status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            do_GET = do_POST  # noqa: N815

            def log_message(self, *args):
                pass

        class Server(ThreadingHTTPServer):
            # The engine opens up to 64 connections per host at once; the default backlog of
            # 5 would make most of them retry.
            request_queue_size = 1024
            daemon_threads = True

        server = Server(("127.0.0.1", 0), Handler)
        if self.tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*self.tls)
            server.socket = context.wrap_socket(server.socket, server_side=True)
        self._server = server
        self._thread = threading.Thread(target=server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._server = None

    def __enter__(self) -> "StandIn":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--name", default="standin")
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--delay", type=float, default=0.0)
    args = parser.parse_args()
    tls = (args.tls_cert, args.tls_key) if args.tls_cert else None
    standin = StandIn(name=args.name, delay=args.delay, tls=tls).start()
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(standin.port))
    os.replace(tmp, args.port_file)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    while not stop.wait(0.2):
        pass
    standin.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
