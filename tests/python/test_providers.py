"""Model providers seen from Python: which service receives which task, by environment.

Each run happens in a subprocess whose environment points the providers at stand-ins on
127.0.0.1 (tests/support/standin.py). Every other address goes to a proxy port on loopback
where nobody listens, so a task routed by mistake to a real service fails locally.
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
from standin import StandIn  # noqa: E402

from conftest import clean_env  # noqa: E402

MOCK_ANSWER = "[Task completed by agent]"

# Runs one task per model given in argv[1] (JSON list; null = no model) and prints the
# output texts in the same order.
RUN = """
import json, sys, warnings
from quorvel import _core
warnings.simplefilter("always")
models = json.loads(sys.argv[1])
specs = [_core.NodeSpec(f"prompt {i}", model=m) for i, m in enumerate(models)]
out = _core.run_specs(specs)
print(json.dumps([out[s.id] for s in specs]))
"""


def unused_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_specs(models: list[str | None], env: dict[str, str | None],
              timeout: float = 60) -> tuple[list[str], str]:
    """Output texts of one run_specs call in a fresh process, and its standard error.

    `env` adds variables to the provider-free environment; None removes one."""
    child_env = clean_env()
    nowhere = f"http://127.0.0.1:{unused_port()}"
    child_env.update({"http_proxy": nowhere, "https_proxy": nowhere, "all_proxy": nowhere,
                      "no_proxy": "127.0.0.1"})
    for name, value in env.items():
        if value is None:
            child_env.pop(name, None)
        else:
            child_env[name] = value
    done = subprocess.run([sys.executable, "-c", RUN, json.dumps(models)], env=child_env,
                          capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1]), done.stderr


@pytest.fixture
def standins():
    started: dict[str, StandIn] = {}

    def make(name: str, **options) -> StandIn:
        started[name] = StandIn(name=name, **options).start()
        return started[name]

    yield make
    for s in started.values():
        s.stop()


def only(standin: StandIn):
    requests = standin.received()
    assert len(requests) == 1, [r.path for r in requests]
    return requests[0]


def test_each_service_receives_the_models_its_variables_configure(standins):
    names = ["anthropic", "openai", "zai", "azure", "foundry", "litellm", "lmstudio", "ollama"]
    s = {name: standins(name) for name in names}
    env = {
        "ANTHROPIC_API_KEY": "ak", "ANTHROPIC_BASE_URL": s["anthropic"].base_url,
        "OPENAI_API_KEY": "ok", "OPENAI_BASE_URL": s["openai"].base_url + "/v1",
        "ZAI_API_KEY": "zk", "ZAI_BASE_URL": s["zai"].base_url + "/api/paas",
        "AZURE_OPENAI_API_KEY": "azk", "AZURE_OPENAI_ENDPOINT": s["azure"].base_url,
        "AZURE_OPENAI_DEPLOYMENT": "gpt4o-dep",
        "AZURE_FOUNDRY_API_KEY": "afk", "AZURE_FOUNDRY_ENDPOINT": s["foundry"].base_url,
        "AZURE_FOUNDRY_DEPLOYMENT": "phi-dep",
        "LITELLM_BASE_URL": s["litellm"].base_url,
        "OLLAMA_HOST": s["ollama"].base_url,
    }
    models = ["claude-3-haiku", "gpt-4o", "glm-4", "azure:anything", "foundry:phi",
              "litellm:litellm:x"]
    outputs, stderr = run_specs(models, env)
    assert outputs == ["anthropic:claude-3-haiku", "openai:gpt-4o", "zai:glm-4",
                       "azure:gpt4o-dep", "foundry:phi-dep", "litellm:litellm:x"], stderr

    got = only(s["anthropic"])
    assert (got.method, got.path) == ("POST", "/v1/messages")
    assert [(k, v) for k, v in got.headers if k in ("x-api-key", "anthropic-version")] == [
        ("x-api-key", "ak"), ("anthropic-version", "2023-06-01")]
    assert got.json()["max_tokens"] == 512
    assert got.json()["messages"] == [{"role": "user", "content": "prompt 0"}]

    got = only(s["openai"])
    assert got.path == "/v1/chat/completions"
    assert got.header("Authorization") == "Bearer ok"
    assert got.json() == {"model": "gpt-4o", "messages": [{"role": "user", "content": "prompt 1"}],
                          "max_tokens": 512}

    got = only(s["zai"])
    assert got.path == "/api/paas/v1/chat/completions"
    assert got.header("Authorization") == "Bearer zk"

    got = only(s["azure"])
    assert got.path == "/openai/deployments/gpt4o-dep/chat/completions?api-version=2024-02-01"
    assert got.header("api-key") == "azk" and got.header("Authorization") is None

    got = only(s["foundry"])
    assert got.path == "/models/chat/completions?api-version=2024-05-01-preview"
    assert got.header("api-key") == "afk"
    assert got.json()["model"] == "phi-dep"

    got = only(s["litellm"])
    assert got.json()["model"] == "litellm:x"
    assert got.header("Authorization") is None  # no LITELLM_API_KEY

    # Nothing was left for the local servers.
    assert s["lmstudio"].received() == [] and s["ollama"].received() == []


def test_lm_studio_catch_all_comes_before_ollama_and_the_mock(standins):
    lmstudio, ollama = standins("lmstudio"), standins("ollama")
    env = {"LMSTUDIO_BASE_URL": lmstudio.base_url, "LMSTUDIO_API_KEY": "",
           "OLLAMA_HOST": ollama.base_url}
    outputs, stderr = run_specs([None, "ollama:llama3", "lmstudio:qwen"], env)
    assert outputs == ["lmstudio:mock", "lmstudio:ollama:llama3", "lmstudio:qwen"], stderr
    assert ollama.received() == []
    assert all(r.header("Authorization") is None for r in lmstudio.received())


def test_ollama_host_alone_takes_every_task(standins):
    ollama = standins("ollama")
    outputs, stderr = run_specs([None, "ollama:llama3"], {"OLLAMA_HOST": ollama.base_url})
    assert outputs == ["ollama:mock", "ollama:llama3"], stderr
    bodies = sorted((r.json()["model"], r.json()["prompt"], r.json()["stream"])
                    for r in ollama.received())
    assert bodies == [("llama3", "User: prompt 1\n", False), ("mock", "User: prompt 0\n", False)]
    assert {r.path for r in ollama.received()} == {"/api/generate"}


def test_optional_keys_are_sent_only_when_set(standins):
    litellm, lmstudio = standins("litellm"), standins("lmstudio")
    env = {"LITELLM_BASE_URL": litellm.base_url, "LITELLM_API_KEY": "lite-key",
           "LMSTUDIO_BASE_URL": lmstudio.base_url, "LMSTUDIO_API_KEY": "studio-key"}
    outputs, stderr = run_specs(["litellm:m", "lmstudio:m"], env)
    assert outputs == ["litellm:m", "lmstudio:m"], stderr
    assert only(litellm).header("Authorization") == "Bearer lite-key"
    assert only(lmstudio).header("Authorization") == "Bearer studio-key"
    # Content-Type comes first for these two services.
    assert [k for k, _ in only(litellm).headers][1:3] == ["Content-Type", "Authorization"]


def test_nothing_configured_answers_every_task_with_the_mock():
    outputs, stderr = run_specs([None, "gpt-4o", "claude-3"], {
        "ZAI_BASE_URL": "http://127.0.0.1:9", "LITELLM_API_KEY": "k", "LMSTUDIO_API_KEY": "k",
        "AZURE_OPENAI_API_KEY": "k", "AZURE_OPENAI_ENDPOINT": "http://127.0.0.1:9"})
    assert outputs == [MOCK_ANSWER] * 3, stderr


def test_failed_calls_leave_other_tasks_alone_and_say_why(standins):
    broken = standins("broken", status=500, body=b"overloaded")
    healthy = standins("lmstudio")
    refused = f"http://127.0.0.1:{unused_port()}"
    env = {"LITELLM_BASE_URL": broken.base_url, "ZAI_API_KEY": "zk", "ZAI_BASE_URL": refused,
           "LMSTUDIO_BASE_URL": healthy.base_url}
    outputs, stderr = run_specs(["litellm:m", "glm-4", "lmstudio:ok"], env)
    assert outputs == ["", "", "lmstudio:ok"]
    assert "litellm API error 500 Internal Server Error: overloaded" in stderr
    assert f"error sending request to {refused}/v1/chat/completions" in stderr


def test_a_seven_second_model_call_still_returns_its_content(standins):
    slow = standins("litellm", delay=7.0)
    outputs, stderr = run_specs(["litellm:slow", None], {"LITELLM_BASE_URL": slow.base_url},
                                timeout=120)
    # With LITELLM_BASE_URL set the task without a model goes to the mock.
    assert outputs == ["litellm:slow", MOCK_ANSWER], stderr
    assert len(slow.received()) == 1


def test_keys_never_reach_logs_or_messages(standins):
    rejecting = standins("rejecting", status=401, body=b'{"error":"bad key"}')
    secrets = {"ANTHROPIC_API_KEY": "sk-ant-SECRET", "OPENAI_API_KEY": "sk-oai-SECRET",
               "LITELLM_API_KEY": "sk-lite-SECRET"}
    env = {**secrets, "ANTHROPIC_BASE_URL": rejecting.base_url,
           "OPENAI_BASE_URL": f"http://127.0.0.1:{unused_port()}",
           "LITELLM_BASE_URL": rejecting.base_url, "QUORVEL_LOG": "trace"}
    outputs, stderr = run_specs(["claude-3", "gpt-4o", "litellm:m"], env)
    assert outputs == ["", "", ""]
    assert "Anthropic API error 401 Unauthorized" in stderr
    for secret in secrets.values():
        assert secret not in stderr
    assert [r.header("x-api-key") or r.header("Authorization") for r in
            sorted(rejecting.received(), key=lambda r: r.path)] == [
        "Bearer sk-lite-SECRET", "sk-ant-SECRET"]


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


def test_https_is_verified_against_the_trusted_certificates(standins, certificate):
    tls = standins("tls", tls=certificate)
    env = {"LMSTUDIO_BASE_URL": tls.base_url, "SSL_CERT_DIR": None}
    outputs, stderr = run_specs(["m"], {**env, "SSL_CERT_FILE": certificate[0]})
    assert outputs == ["tls:m"], stderr

    # The system store does not know the certificate.
    outputs, stderr = run_specs(["m"], {**env, "SSL_CERT_FILE": None})
    assert outputs == [""]
    assert "SSL certificate problem" in stderr
