"""The installed manylinux wheel (make test-wheel): it uses its own libraries, never the
system's (but for SQLite, which it must share with the interpreter), and its own libcurl
keeps HTTPS verification and proxies working.

They run with QUORVEL_TEST_WHEEL=1 under the interpreter of a virtual environment the wheel
was installed into, and are skipped otherwise: a development install links Debian's libraries.
"""

from __future__ import annotations

import json
import os
import shutil
import socket
import subprocess
import sys
import threading
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from standin import StandIn, unused_port  # noqa: E402

# What every manylinux system provides, less libstdc++, which the wheel links statically.
RUNTIME = {"linux-vdso.so.1", "libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2",
           "librt.so.1", "libgcc_s.so.1", "ld-linux-x86-64.so.2"}
# Libraries of a development build that the wheel contains instead.
SYSTEM_COPIES = ("libcurl", "libssl", "libcrypto", "libfmt", "liblua", "libnghttp2")

# One task for model "m" (routed to LM Studio), printing its output text; then every shared
# object the process has mapped.
RUN = """
import json, warnings
from quorvel import _core
warnings.simplefilter("always")
spec = _core.NodeSpec("prompt", model="m")
print(json.dumps(_core.run_specs([spec])[spec.id]))
with open("/proc/self/maps") as f:
    maps = {line.split()[-1] for line in f if ".so" in line}
print(json.dumps(sorted(maps)))
"""


def core_path() -> Path:
    probe = subprocess.run([sys.executable, "-c", "import quorvel._core as c; print(c.__file__)"],
                           capture_output=True, text=True, timeout=60, cwd="/")
    assert probe.returncode == 0, probe.stderr
    return Path(probe.stdout.strip())


def run_task(base_url: str, env: dict[str, str | None], prefix: list[str] | None = None):
    """(output text, shared objects mapped, stderr) of one task sent to `base_url`."""
    child_env = {k: v for k, v in os.environ.items()
                 if not k.lower().endswith("_proxy") and not k.startswith("SSL_CERT_")}
    child_env.update({"LMSTUDIO_BASE_URL": base_url,
                      "all_proxy": f"http://127.0.0.1:{unused_port()}", "no_proxy": "127.0.0.1"})
    for name, value in env.items():
        if value is None:
            child_env.pop(name, None)
        else:
            child_env[name] = value
    done = subprocess.run([*(prefix or []), sys.executable, "-c", RUN], env=child_env, cwd="/",
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    text, maps = done.stdout.strip().splitlines()[-2:]
    return json.loads(text), json.loads(maps), done.stderr


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    if shutil.which("openssl") is None:
        pytest.skip("openssl is not installed")
    folder = tmp_path_factory.mktemp("tls")
    cert, key = folder / "cert.pem", folder / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    return str(cert), str(key)


@pytest.fixture
def tls_standin(certificate):
    with StandIn(name="tls", tls=certificate) as server:
        yield server


def test_the_module_links_only_the_runtime():
    """Lua, libcurl, nghttp2, OpenSSL and libstdc++ are inside the module."""
    core = core_path()
    assert "site-packages" in core.parts, f"not an installed wheel: {core}"
    ldd = subprocess.run(["ldd", str(core)], capture_output=True, text=True, timeout=60)
    assert ldd.returncode == 0, ldd.stderr
    needed = {Path(line.split()[0]).name for line in ldd.stdout.splitlines() if line.strip()}
    assert needed <= RUNTIME, ldd.stdout


def test_https_uses_no_system_copy_of_a_library(tls_standin, certificate):
    text, maps, stderr = run_task(tls_standin.base_url, {"SSL_CERT_FILE": certificate[0]})
    assert text == "tls:m", stderr
    assert [m for m in maps if Path(m).name.startswith(SYSTEM_COPIES)] == [], maps


class ConnectProxy:
    """An HTTP CONNECT proxy on loopback that records the targets it tunnels to."""

    def __init__(self):
        self.targets: list[str] = []
        self.server = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.server.getsockname()[1]}"
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                client, _ = self.server.accept()
            except OSError:
                return
            threading.Thread(target=self._tunnel, args=(client,), daemon=True).start()

    def _tunnel(self, client: socket.socket):
        with client:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = client.recv(4096)
                if not chunk:
                    return
                head += chunk
            method, target = head.split(b" ")[:2]
            assert method == b"CONNECT"
            self.targets.append(target.decode())
            host, port = target.decode().rsplit(":", 1)
            with socket.create_connection((host, int(port)), timeout=30) as upstream:
                client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                pump = threading.Thread(target=self._pump, args=(upstream, client), daemon=True)
                pump.start()
                self._pump(client, upstream)
                pump.join(timeout=30)

    @staticmethod
    def _pump(source: socket.socket, sink: socket.socket):
        try:
            while data := source.recv(65536):
                sink.sendall(data)
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        self.server.close()


@pytest.mark.parametrize("no_proxy, tunnelled", [("", True), ("127.0.0.1", False)])
def test_https_goes_through_https_proxy_unless_no_proxy_names_the_host(
        tls_standin, certificate, no_proxy, tunnelled):
    proxy = ConnectProxy()
    try:
        text, _, stderr = run_task(tls_standin.base_url, {
            "SSL_CERT_FILE": certificate[0], "https_proxy": proxy.url, "all_proxy": None,
            "no_proxy": no_proxy})
    finally:
        proxy.close()
    assert text == "tls:m", stderr
    assert proxy.targets == ([f"127.0.0.1:{tls_standin.port}"] if tunnelled else [])


def certificate_hash(cert: str) -> str:
    return subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", cert], check=True,
                          capture_output=True, text=True).stdout.strip()


# Where distributions keep the system's CA certificates; the wheel's libcurl finds whichever
# exists. None: no store at all, so the stand-in's certificate is not trusted.
CA_LAYOUTS = {
    "debian": "/etc/ssl/certs/ca-certificates.crt",
    "fedora": "/etc/pki/tls/certs/ca-bundle.crt",
    "rhel": "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "opensuse": "/etc/ssl/ca-bundle.pem",
    "alpine": "/etc/ssl/cert.pem",
    "hashed-folder": "/etc/ssl/certs/{hash}.0",
    "none": None,
}


@pytest.mark.parametrize("layout", CA_LAYOUTS)
def test_https_trusts_the_ca_store_wherever_the_distribution_keeps_it(
        tls_standin, certificate, tmp_path, layout):
    """/etc is overlaid in a private mount namespace holding only the stand-in's certificate
    at one distribution's place; the machine's /etc is left as it is."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("needs root and unshare for a private mount namespace")
    upper, work = tmp_path / "upper", tmp_path / "work"
    upper.mkdir()
    work.mkdir()
    place = CA_LAYOUTS[layout]
    setup = [f"mount -t overlay overlay -o lowerdir=/etc,upperdir={upper},workdir={work} /etc",
             "rm -rf /etc/ssl /etc/pki"]
    if place is not None:
        place = place.format(hash=certificate_hash(certificate[0]))
        setup += [f"mkdir -p {os.path.dirname(place)}", f"cp {certificate[0]} {place}"]
    check = subprocess.run(["unshare", "-m", "--propagation", "private", "true"],
                           capture_output=True)
    if check.returncode != 0:
        pytest.skip("mount namespaces are not available: " + check.stderr.decode())
    prefix = ["unshare", "-m", "--propagation", "private", "sh", "-ec",
              " && ".join(setup) + ' && exec "$@"', "sh"]
    text, _, stderr = run_task(tls_standin.base_url,
                               {"SSL_CERT_FILE": None, "SSL_CERT_DIR": None}, prefix)
    if place is None:
        assert text == ""
        assert "SSL certificate problem" in stderr
    else:
        assert text == "tls:m", stderr


# A journalled run, with or without the interpreter's sqlite3 module reading the same journal
# in the same process; then the copies of SQLite the process has mapped.
SHARED_JOURNAL = """
import json, sys, quorvel
journal = sys.argv[1]
quorvel.run_specs([quorvel.NodeSpec("prompt")], journal=journal)
if sys.argv[2] == "read":
    import sqlite3
    for _ in range(20):
        reader = sqlite3.connect(journal)
        reader.execute("SELECT count(*) FROM tasks").fetchone()
        for task in quorvel.stream([quorvel.NodeSpec("prompt")], journal=journal):
            reader.execute("SELECT count(*) FROM tasks").fetchone()
        reader.close()
with open("/proc/self/maps") as f:
    maps = {line.split()[-1] for line in f if "libsqlite3" in line}
print(json.dumps(sorted(maps)))
"""


@pytest.mark.parametrize("reader", ["alone", "read"])
def test_the_journal_uses_the_same_sqlite_as_the_interpreter(tmp_path, reader):
    # Two copies of SQLite on one file in one process take each other's locks and truncate the
    # shared memory the other has mapped (SIGBUS): the wheel carries no SQLite of its own but
    # loads the system's, the very one the sqlite3 module loads.
    done = subprocess.run(
        [sys.executable, "-c", SHARED_JOURNAL, str(tmp_path / "j.sqlite3"), reader],
        capture_output=True, text=True, timeout=120, cwd="/")
    assert done.returncode == 0, done.stderr
    maps = json.loads(done.stdout.strip().splitlines()[-1])
    assert len(maps) == 1 and Path(maps[0]).name.startswith("libsqlite3.so"), maps
