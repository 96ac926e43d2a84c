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

A `script` of Steps plays one answer per request, in the order the requests arrive; once it is
used up the stand-in answers as configured above. A Step answers with its own status, header
lines and body, and can instead misbehave the ways a real service or network does: answer late
(`delay`), trickle its body a byte at a time (`drip`), say nothing at all (`silence`) or reset
the connection (`reset`). Each Recorded request carries the time it arrived (`received_at`,
time.monotonic()), and `peak_in_flight` is the most requests the stand-in held at once, so that
retry waits and concurrency caps can be checked from outside the client.

A ConnectProxy tunnels every CONNECT to one loopback port, whatever host it names, so that a
service with a fixed https address can be played by a TLS stand-in.

Run as a program it serves until terminated and writes its port to --port-file:

    python3 standin.py --port-file PATH [--tls-cert CERT --tls-key KEY] [--name NAME]
"""

from __future__ import annotations

import argparse
import json
import os
import select
import signal
import socket
import ssl
import struct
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
    received_at: float = 0.0  # time.monotonic() when the request had been read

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
class Step:
    """The answer to one request of a StandIn's script.

    By default a 200 with the stand-in's usual answer; `status`, `headers` (extra response
    header lines) and `body` (bytes, text or a dict sent as JSON; by default the usual answer
    for a 2xx status and a small JSON error otherwise) replace it. The stand-in's own status,
    body, headers and delay do not apply to a scripted answer.

    `delay`: seconds to wait before the status line. `drip`: seconds between the body's bytes,
    written one at a time after the head (with the body's full Content-Length), so that a
    client gives up mid-body unless it bounds the whole exchange. `silence`: read the request,
    then say nothing and keep the connection open until the client leaves or the stand-in
    stops. `reset`: read the request, then reset the connection (RST, no answer at all).
    """

    status: int = 200
    headers: list[tuple[str, str]] = field(default_factory=list)
    body: bytes | str | dict | None = None
    delay: float = 0.0
    drip: float = 0.0
    silence: bool = False
    reset: bool = False

    def payload(self, name: str, path: str, request_body: bytes) -> bytes:
        if isinstance(self.body, bytes):
            return self.body
        if isinstance(self.body, str):
            return self.body.encode()
        if isinstance(self.body, dict):
            return json.dumps(self.body).encode()
        if 200 <= self.status < 300:
            return json.dumps(answer_for(name, path, request_body)).encode()
        return json.dumps({"error": {"message": f"scripted status {self.status}",
                                     "type": "standin"}}).encode()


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
    script: list[Step] = field(default_factory=list)
    # The most requests held at once: counted from the moment a request has been read until
    # its answer starts to go out (or its connection ends), so it never exceeds what the
    # client had in flight.
    peak_in_flight: int = 0

    def __post_init__(self):
        self._lock = threading.Lock()
        self._server: ThreadingHTTPServer | None = None
        self._thread: threading.Thread | None = None
        self._in_flight = 0
        self._stopping = threading.Event()
        self._connections: set[socket.socket] = set()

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

            def setup(self):
                super().setup()
                with standin._lock:
                    standin._connections.add(self.connection)

            def finish(self):
                try:
                    super().finish()
                except OSError:
                    pass
                with standin._lock:
                    standin._connections.discard(self.connection)

            def do_POST(self):  # noqa: N802 (http.server's naming)
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length)
                record = Recorded(self.command, self.path, list(self.headers.items()), raw,
                                  time.monotonic())
                with standin._lock:
                    standin.requests.append(record)
                    step = standin.script.pop(0) if standin.script else None
                    standin._in_flight += 1
                    standin.peak_in_flight = max(standin.peak_in_flight, standin._in_flight)
                self.held = True
                try:
                    if step is None:
                        self.answer(record)
                    else:
                        self.play(step, record)
                except OSError:  # the client hung up, or the stand-in stopped
                    self.close_connection = True
                finally:
                    self.release()

            def release(self) -> None:
                if self.held:
                    self.held = False
                    with standin._lock:
                        standin._in_flight -= 1

            def answer(self, record: Recorded) -> None:
                if standin.delay and standin._stopping.wait(standin.delay):
                    raise ConnectionAbortedError("stand-in stopped")
                if standin.echo_headers:
                    payload = "".join(f"{k}: {v}\n" for k, v in record.headers).encode()
                elif standin.body is not None:
                    payload = standin.body
                else:
                    payload = json.dumps(answer_for(standin.name, self.path, record.body)).encode()
                self.send_response(standin.status)
                self.send_header("Content-Type", "application/json")
                for name, value in standin.headers:
                    self.send_header(name, value)
                length = standin.stream_length or len(payload)
                if standin.chunked:
                    self.send_header("Transfer-Encoding", "chunked")
                else:
                    self.send_header("Content-Length", str(length))
                self.release()
                self.end_headers()
                self.write_body(payload, length)

            def play(self, step: Step, record: Recorded) -> None:
                if step.delay and standin._stopping.wait(step.delay):
                    raise ConnectionAbortedError("stand-in stopped")
                if step.reset:
                    self.reset()
                    return
                if step.silence:
                    self.keep_silent()
                    return
                payload = step.payload(standin.name, self.path, record.body)
                self.send_response(step.status)
                self.send_header("Content-Type", "application/json")
                for name, value in step.headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(payload)))
                self.release()
                self.end_headers()
                if not step.drip:
                    self.wfile.write(payload)
                    return
                for i in range(len(payload)):
                    if standin._stopping.wait(step.drip):
                        raise ConnectionAbortedError("stand-in stopped")
                    self.wfile.write(payload[i:i + 1])

            def reset(self) -> None:
                # With a zero linger time, close() sends RST instead of FIN. The socket only
                # closes once the buffered reader lets go of it too.
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                           struct.pack("ii", 1, 0))
                self.close_connection = True
                self.release()
                self.rfile.close()
                self.connection.close()

            def keep_silent(self) -> None:
                self.close_connection = True
                while not standin._stopping.is_set():
                    readable, _, _ = select.select([self.connection], [], [], 0.05)
                    if readable and not self.connection.recv(65536):
                        return  # the client gave up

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
        self._stopping = threading.Event()
        self._server = server
        # A short poll interval keeps stop() quick.
        self._thread = threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        """Stops serving and ends every connection, the silent and dripping ones included."""
        if self._server is not None:
            self._stopping.set()
            self._server.shutdown()
            self._server.server_close()
            with self._lock:
                connections = list(self._connections)
            for connection in connections:
                try:
                    connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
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


def unused_port() -> int:
    """A loopback port with nobody listening on it (bound once, then released)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def loopback_only_env() -> dict[str, str]:
    """Proxy variables that send anything not for 127.0.0.1 to a dead loopback port."""
    nowhere = f"http://127.0.0.1:{unused_port()}"
    return {"http_proxy": nowhere, "https_proxy": nowhere, "all_proxy": nowhere,
            "no_proxy": "127.0.0.1"}


class PromptService:
    """An OpenAI-style chat service on 127.0.0.1 that tells its requests apart by their prompt.

    The first word of a request's last message is its tag (a test starts each prompt with its
    task's id). The answer's text is "{tag} #{serial}", serial counting every request the
    service ever answered, so a text can only come from the one answer that carried it; the
    usage reports the prompt's word count in and 2 out. `failing` maps tags to the HTTP status
    they are answered with instead (it may change while serving), with an error message that
    quotes the request's Authorization header; `delay` postpones every answer. `prompts` keeps
    every prompt in the order they arrived; `count` and `tags` read it.
    """

    def __init__(self, delay: float = 0.0, failing: dict[str, int] | None = None):
        self.delay = delay
        self.failing = dict(failing or {})
        self.prompts: list[str] = []
        self._serial = 0
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._server: ThreadingHTTPServer | None = None

    @staticmethod
    def tag_of(prompt: str) -> str:
        return prompt.split(maxsplit=1)[0] if prompt.strip() else ""

    def tags(self) -> list[str]:
        with self._lock:
            return [self.tag_of(p) for p in self.prompts]

    def count(self, tag: str) -> int:
        return self.tags().count(tag)

    def clear(self) -> None:
        with self._lock:
            self.prompts.clear()

    @property
    def base_url(self) -> str:
        assert self._server is not None, "service not started"
        return f"http://127.0.0.1:{self._server.server_address[1]}"

    def start(self) -> "PromptService":
        service = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def setup(self):
                super().setup()
                # The head and the body go out as two writes: without this the body waits for
                # the client's delayed acknowledgement of the head.
                self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

            def do_POST(self):  # noqa: N802 (http.server's naming)
                body = json.loads(self.rfile.read(int(self.headers.get("Content-Length") or 0)))
                prompt = body["messages"][-1]["content"]
                tag = service.tag_of(prompt)
                with service._lock:
                    service.prompts.append(prompt)
                    service._serial += 1
                    serial = service._serial
                    status = service.failing.get(tag, 200)
                if service.delay and service._stopping.wait(service.delay):
                    self.close_connection = True
                    return
                if status == 200:
                    answer = {"id": f"chatcmpl-{serial}", "object": "chat.completion",
                              "model": body.get("model", ""),
                              "choices": [{"index": 0, "finish_reason": "stop",
                                           "message": {"role": "assistant",
                                                       "content": f"{tag} #{serial}"}}],
                              "usage": {"prompt_tokens": len(prompt.split()),
                                        "completion_tokens": 2,
                                        "total_tokens": len(prompt.split()) + 2}}
                else:
                    # As careless services do, the refusal quotes the credentials it was sent.
                    told = self.headers.get("Authorization", "")
                    answer = {"error": {"message": f"{tag} refused for {told}",
                                        "type": "standin"}}
                payload = json.dumps(answer).encode()
                try:
                    self.send_response(status)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(payload)))
                    self.end_headers()
                    self.wfile.write(payload)
                except OSError:  # the client went away (a killed process)
                    self.close_connection = True

            def log_message(self, *args):
                pass

        class Server(ThreadingHTTPServer):
            request_queue_size = 1024
            daemon_threads = True

            def handle_error(self, request, client_address):
                # A client that hangs up (a cancelled task, a killed process) is no news.
                if not isinstance(sys.exc_info()[1], OSError):
                    super().handle_error(request, client_address)

        self._stopping = threading.Event()
        self._server = Server(("127.0.0.1", 0), Handler)
        threading.Thread(target=self._server.serve_forever, args=(0.05,), daemon=True).start()
        return self

    def stop(self) -> None:
        if self._server is not None:
            self._stopping.set()
            self._server.shutdown()
            self._server.server_close()
            self._server = None

    def __enter__(self) -> "PromptService":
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

