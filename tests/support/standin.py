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
the answer. Hostile services are played with `echo_headers` (the body lists the request's
header lines, credentials included), `headers` (extra response header lines), and
`stream_length` (the body repeated up to that many bytes, written in pieces, announced or
`chunked`, until the client hangs up); `sent` counts the body bytes written.

A ConnectProxy tunnels every CONNECT to one loopback port, whatever host it names, so that a
service with a fixed https address can be played by a TLS stand-in.

Run as a program it serves until terminated and writes its port to --port-file:

    python3 standin.py --port-file PATH [--tls-cert CERT --tls-key KEY] [--name NAME]
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import socket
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
    echo_headers: bool = False
    headers: list[tuple[str, str]] = field(default_factory=list)
    stream_length: int = 0
    chunked: bool = False
    requests: list[Recorded] = field(default_factory=list)
    sent: int = 0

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
                if standin.echo_headers:
                    payload = "".join(f"{k}: {v}\n" for k, v in record.headers).encode()
                elif standin.body is not None:
                    payload = standin.body
                else:
                    payload = json.dumps(answer_for(standin.name, self.path, raw)).encode()
                self.send_response(standin.status)
                self.send_header("Content-Type", "application/json")
                for name, value in standin.headers:
                    self.send_header(name, value)
                length = standin.stream_length or len(payload)
                if standin.chunked:
                    self.send_header("Transfer-Encoding", "chunked")
                else:
                    self.send_header("Content-Length", str(length))
                self.end_headers()
                try:
                    self.write_body(payload, length)
                except OSError:  # the client hung up
                    self.close_connection = True

            def write_body(self, payload: bytes, length: int) -> None:
                # Pieces of whole copies, so that one after the other they repeat the payload.
                payload = payload or b"x"
                piece = payload * max(1, 65536 // len(payload))
                done = 0
                while done < length:
                    part = piece[:length - done]
                    if standin.chunked:
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
                    else:
                        self.wfile.write(part)
                    done += len(part)
                    with standin._lock:
                        standin.sent += len(part)
                if standin.chunked:
                    self.wfile.write(b"0\r\n\r\n")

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


class ConnectProxy:
    """An HTTPS proxy on 127.0.0.1 tunnelling every CONNECT to `target_port` on loopback.

    Nothing leaves the machine: the host a client names is recorded in `hosts`, never
    resolved or contacted."""

    def __init__(self, target_port: int):
        self.target_port = target_port
        self.hosts: list[str] = []
        self._listener: socket.socket | None = None

    @property
    def base_url(self) -> str:
        assert self._listener is not None, "proxy not started"
        return f"http://127.0.0.1:{self._listener.getsockname()[1]}"

    def start(self) -> "ConnectProxy":
        self._listener = socket.create_server(("127.0.0.1", 0))
        threading.Thread(target=self._accept, args=(self._listener,), daemon=True).start()
        return self

    def stop(self) -> None:
        if self._listener is not None:
            self._listener.close()
            self._listener = None

    def _accept(self, listener: socket.socket) -> None:
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=self._tunnel, args=(client,), daemon=True).start()

    def _tunnel(self, client: socket.socket) -> None:
        with client:
            head = b""
            while b"\r\n\r\n" not in head:
                data = client.recv(4096)
                if not data:
                    return
                head += data
            request_line = head.split(b"\r\n", 1)[0].decode("latin-1").split()
            if len(request_line) < 2 or request_line[0] != "CONNECT":
                client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\n"
                               b"Content-Length: 0\r\n\r\n")
                return
            self.hosts.append(request_line[1])
            with socket.create_connection(("127.0.0.1", self.target_port)) as upstream:
                client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                rest = head.split(b"\r\n\r\n", 1)[1]
                if rest:
                    upstream.sendall(rest)
                forward = threading.Thread(target=_pump, args=(upstream, client), daemon=True)
                forward.start()
                _pump(client, upstream)
                forward.join()

    def __enter__(self) -> "ConnectProxy":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()


def _pump(source: socket.socket, sink: socket.socket) -> None:
    try:
        while data := source.recv(65536):
            sink.sendall(data)
    except OSError:
        pass
    try:
        sink.shutdown(socket.SHUT_WR)
    except OSError:
        pass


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
