"""Model services that answer with hostile text: echoed keys, huge or terminal-controlling
error bodies, endless answers and oversized headers.

Each run happens in a subprocess whose environment points the providers at stand-ins on
127.0.0.1 (tests/support/standin.py); every other address goes to a proxy port on loopback
where nobody listens, except GitHub Models, whose fixed https address reaches a TLS stand-in
through a CONNECT proxy on loopback.
"""

from __future__ import annotations

import json
import shutil
import socket
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from standin import ConnectProxy, StandIn  # noqa: E402

from conftest import clean_env  # noqa: E402

TRUNCATED = "\u2026[truncated]"

# Runs one task per model in argv[1] (JSON list) and prints the outputs, the RuntimeWarning
# texts and the peak resident size in kB.
RUN = """
import json, resource, sys, warnings
from quorvel import _core
specs = [_core.NodeSpec(f"prompt {i}", model=m) for i, m in enumerate(json.loads(sys.argv[1]))]
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    out = _core.run_specs(specs)
print(json.dumps({"outputs": [out[s.id] for s in specs],
                  "warnings": [str(w.message) for w in caught],
                  "peak_kb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}))
"""


def unused_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def child_env(env: dict[str, str]) -> dict[str, str]:
    out = clean_env()
    nowhere = f"http://127.0.0.1:{unused_port()}"
    out.update({"http_proxy": nowhere, "https_proxy": nowhere, "all_proxy": nowhere,
                "no_proxy": "127.0.0.1"})
    out.update(env)
    return out


def run_specs(models: list[str], env: dict[str, str]) -> tuple[dict, str]:
    """What one run_specs call in a fresh process printed, and its standard error."""
    done = subprocess.run([sys.executable, "-c", RUN, json.dumps(models)], env=child_env(env),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1]), done.stderr


@pytest.fixture
def standins():
    started: list = []

    def make(kind=StandIn, *args, **options):
        started.append(kind(*args, **options).start())
        return started[-1]

    yield make
    for s in started:
        s.stop()


@pytest.fixture(scope="module")
def github_certificate(tmp_path_factory):
    if shutil.which("openssl") is None:
        pytest.skip("openssl is not installed")
    folder = tmp_path_factory.mktemp("tls")
    cert, key = folder / "cert.pem", folder / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                    "/CN=models.github.ai", "-addext", "subjectAltName=DNS:models.github.ai",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    return str(cert), str(key)


def test_keys_echoed_by_any_service_never_reach_warnings_or_logs(standins, github_certificate):
    def echo():
        return standins(status=401, echo_headers=True)

    base = {name: echo().base_url for name in
            ["anthropic", "openai", "zai", "azure", "foundry", "litellm", "lmstudio"]}
    github = standins(status=401, echo_headers=True, tls=github_certificate)
    proxy = standins(ConnectProxy, github.port)
    secrets = {
        "ANTHROPIC_API_KEY": "sk-ant-SECRET-1", "OPENAI_API_KEY": "sk-oai-SECRET-2",
        "ZAI_API_KEY": "zai-SECRET-3", "GITHUB_TOKEN": "ghp_SECRET_4",
        "AZURE_OPENAI_API_KEY": "azure-SECRET-5", "AZURE_FOUNDRY_API_KEY": "foundry-SECRET-6",
        "LITELLM_API_KEY": "litellm-SECRET-7", "LMSTUDIO_API_KEY": "lmstudio-SECRET-8",
    }
    env = {
        **secrets, "QUORVEL_LOG": "trace",
        "ANTHROPIC_BASE_URL": base["anthropic"], "OPENAI_BASE_URL": base["openai"],
        "ZAI_BASE_URL": base["zai"],
        "AZURE_OPENAI_ENDPOINT": base["azure"], "AZURE_OPENAI_DEPLOYMENT": "d",
        "AZURE_FOUNDRY_ENDPOINT": base["foundry"], "AZURE_FOUNDRY_DEPLOYMENT": "d",
        "LITELLM_BASE_URL": base["litellm"], "LMSTUDIO_BASE_URL": base["lmstudio"],
        "https_proxy": proxy.base_url, "SSL_CERT_FILE": github_certificate[0],
    }
    cases = [  # model, start of the message, the authentication line as shown
        ("claude-x", "Anthropic API error 401", "x-api-key: [redacted]"),
        ("gpt-x", "openai API error 401", "Authorization: Bearer [redacted]"),
        ("glm-x", "zai API error 401", "Authorization: Bearer [redacted]"),
        ("github:x", "github-models API error 401", "Authorization: Bearer [redacted]"),
        ("azure:x", "azure-openai API error 401", "api-key: [redacted]"),
        ("foundry:x", "azure-foundry API error 401", "api-key: [redacted]"),
        ("litellm:x", "litellm API error 401", "Authorization: Bearer [redacted]"),
        ("lmstudio:x", "LM Studio API error 401", "Authorization: Bearer [redacted]"),
    ]
    printed, stderr = run_specs([model for model, _, _ in cases], env)
    assert printed["outputs"] == [""] * len(cases), stderr[-3000:]
    assert proxy.hosts == ["models.github.ai:443"]
    for model, start, shown in cases:
        [warning] = [w for w in printed["warnings"] if ": " + start in w]
        assert shown + "\n" in warning, warning
    assert "[redacted]" in stderr  # the log lines quote the same errors
    for secret in secrets.values():
        assert secret not in stderr and secret not in json.dumps(printed), secret


def test_the_cli_error_line_shows_no_key(standins, tmp_path):
    echo = standins(status=403, echo_headers=True)
    flow = tmp_path / "w.quorvel"
    flow.write_text('quorvel.workflow({ name = "w" })'
                    '.task("t", { prompt = "p", model = "gpt-4o" })')
    env = child_env({"OPENAI_API_KEY": "sk-cli-SECRET-0123", "OPENAI_BASE_URL": echo.base_url})
    done = subprocess.run([sys.executable, "-m", "quorvel", "run", str(flow)], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 1, done.stderr
    assert done.stderr.startswith("error: "), done.stderr
    assert "openai API error 403 Forbidden: " in done.stderr
    assert "Authorization: Bearer [redacted]\n" in done.stderr
    assert "sk-cli-SECRET-0123" not in done.stderr + done.stdout


def test_error_bodies_are_quoted_short_and_escaped(standins):
    clear_screen = b"\x1b[2J\x1b]0;owned\x07"
    huge = standins(status=500, body=clear_screen + b"e" * 20_000_000)
    printed, stderr = run_specs(["litellm:x"], {"LITELLM_BASE_URL": huge.base_url,
                                                "QUORVEL_LOG": "info"})
    [warning] = printed["warnings"]
    quoted = "\\x1b[2J\\x1b]0;owned\\x07" + "e" * (1000 - len(clear_screen)) + TRUNCATED
    assert warning.endswith("litellm API error 500 Internal Server Error: " + quoted)
    # The log line of the failed task quotes the same text.
    assert quoted in stderr and "\x1b" not in stderr and len(stderr) < 20_000


def test_endless_answers_fail_at_once_naming_the_url_and_the_limit(standins):
    limit = 1_000_000
    cases = [standins(stream_length=256 << 20, chunked=True),
             standins(status=500, stream_length=256 << 20)]
    for endless in cases:
        printed, _ = run_specs(["litellm:x"], {"LITELLM_BASE_URL": endless.base_url,
                                               "QUORVEL_MAX_RESPONSE_BYTES": str(limit)})
        [warning] = printed["warnings"]
        assert warning.endswith(
            f": error reading response body from {endless.base_url}/v1/chat/completions: the "
            f"body is larger than the limit of {limit} bytes (QUORVEL_MAX_RESPONSE_BYTES)")
        # Reading stopped at the limit: neither the service nor the process went much beyond.
        assert endless.sent < 64 << 20
        assert printed["peak_kb"] < 200_000


@pytest.mark.parametrize("value", ["lots", "0", "-5", "64MiB"])
def test_a_bad_response_limit_is_an_error_naming_the_variable(standins, value):
    service = standins()
    printed, _ = run_specs(["litellm:x"], {"LITELLM_BASE_URL": service.base_url,
                                           "QUORVEL_MAX_RESPONSE_BYTES": value})
    [warning] = printed["warnings"]
    assert warning.endswith(f": invalid QUORVEL_MAX_RESPONSE_BYTES `{value}`: "
                            "expected a positive whole number of bytes")
    assert service.received() == []


def test_an_oversized_response_header_is_named(standins):
    service = standins(headers=[("X-Padding", "p" * (1 << 20))])
    printed, _ = run_specs(["litellm:x"], {"LITELLM_BASE_URL": service.base_url})
    [warning] = printed["warnings"]
    assert warning.endswith(f"error reading response from {service.base_url}/v1/chat/completions:"
                            " response header too large (a line of more than 102400 bytes)")
