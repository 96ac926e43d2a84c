"""The README's Python examples run as written (on the mock provider)."""

import os
import re

import pytest

from conftest import clean_env, run_python

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def python_blocks():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    return re.findall(r"```python\n(.*?)```", text, flags=re.S)


def test_the_readme_has_python_examples():
    assert len(python_blocks()) >= 2


@pytest.mark.parametrize("code", python_blocks(), ids=lambda code: code.splitlines()[0][:40])
def test_readme_python_example_runs(code):
    # Blocks after the first may use names the first one defined, as a reader would.
    prelude = "import quorvel\n"
    done = run_python(prelude + code, env=clean_env(), cwd=ROOT)
    assert done.returncode == 0, done.stderr
