import os
import subprocess
import sys

import pytest

PROVIDER_VARS = [
    "ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL", "OPENAI_API_KEY", "OPENAI_BASE_URL",
    "ZAI_API_KEY", "ZAI_BASE_URL", "GITHUB_TOKEN",
    "AZURE_OPENAI_API_KEY", "AZURE_OPENAI_ENDPOINT", "AZURE_OPENAI_DEPLOYMENT",
    "AZURE_OPENAI_API_VERSION", "AZURE_FOUNDRY_API_KEY", "AZURE_FOUNDRY_ENDPOINT",
    "AZURE_FOUNDRY_DEPLOYMENT", "LITELLM_BASE_URL", "LITELLM_API_KEY",
    "LMSTUDIO_BASE_URL", "LMSTUDIO_API_KEY", "OLLAMA_HOST", "QUORVEL_LOG",
    "QUORVEL_TIMEOUT", "QUORVEL_CONNECT_TIMEOUT", "QUORVEL_MAX_RETRIES", "QUORVEL_MAX_CONCURRENCY",
    "QUORVEL_JOURNAL",
]


@pytest.fixture(autouse=True)
def no_provider_env(monkeypatch, tmp_path_factory):
    """Every test starts with no model service configured (everything goes to the mock), and
    the command line's journal in a folder of its own rather than the user's."""
    for name in PROVIDER_VARS:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("XDG_STATE_HOME", str(tmp_path_factory.mktemp("state")))


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in PROVIDER_VARS}
    env.update(extra)
    return env


def run_python(code, env=None, timeout=60, **kwargs):
    """Runs `code` in a fresh interpreter and returns the CompletedProcess."""
    return subprocess.run(
        [sys.executable, "-c", code],
        env=env if env is not None else clean_env(),
        capture_output=True,
        text=True,
        timeout=timeout,
        **kwargs,
    )
