"""The engine's events in Python's logging (quorvel.log_to_python), each case in a fresh process
because the engine's sink is process-wide."""

import json
import os

from conftest import clean_env, run_python

SUPPORT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support")
EXAMPLE = os.path.join(os.path.dirname(SUPPORT), "..", "examples", "research.quorvel")

# Runs the example against a stand-in whose first answer is a 429, and prints every record the
# "quorvel" loggers received as JSON lines.
PROGRAM = f"""
import json, logging, os, sys, time
sys.path.insert(0, {SUPPORT!r})
from standin import StandIn, Step
import quorvel

class Keep(logging.Handler):
    def emit(self, record):
        print(json.dumps({{"logger": record.name, "level": record.levelname,
                          "message": record.getMessage(),
                          "fields": getattr(record, "quorvel_fields", None),
                          "input_tokens": getattr(record, "gen_ai.usage.input_tokens", None)}}))

root = logging.getLogger("quorvel")
root.addHandler(Keep())
root.setLevel(logging.DEBUG)
if sys.argv[1] != "none":
    quorvel.log_to_python(sys.argv[1])
with StandIn(name="svc") as server:
    server.script = [Step(status=429, headers=[("Retry-After", "0")])]
    os.environ["LMSTUDIO_BASE_URL"] = server.base_url
    os.environ["no_proxy"] = "127.0.0.1"
    quorvel.run({EXAMPLE!r}, {{"topic": "t"}}, retries=1)
time.sleep(0.6)  # the reader thread hands over what is queued every 0.25 s
"""


def records(level, **env):
    done = run_python(PROGRAM.replace("sys.argv[1]", repr(level)), env=clean_env(**env))
    assert done.returncode == 0, done.stderr
    return [json.loads(line) for line in done.stdout.splitlines()], done.stderr


def test_model_calls_and_retries_arrive_as_records_with_their_fields():
    got, stderr = records("INFO", QUORVEL_LOG="debug")
    chats = [r for r in got if r["message"] == "gen_ai.chat"]
    assert len(chats) == 3  # one per task of the example
    for chat in chats:
        assert chat["logger"] == "quorvel.providers.lmstudio"
        assert chat["level"] == "INFO"
        assert chat["fields"]["gen_ai.usage.input_tokens"] == "3"
        assert chat["fields"]["gen_ai.usage.output_tokens"] == "5"
        assert chat["input_tokens"] == "3"  # each field is also an attribute of the record
    retries = [r for r in got if r["logger"] == "quorvel.providers.retry"]
    assert [(r["fields"]["attempt"], r["fields"]["status"]) for r in retries] == [("1", "429")]
    # Python's logging replaces QUORVEL_LOG's writer.
    assert stderr == ""


def test_the_level_filters_and_without_the_call_nothing_reaches_logging():
    got, _ = records("WARNING")
    assert [r for r in got if r["level"] in ("INFO", "DEBUG")] == []
    got, stderr = records("none", QUORVEL_LOG="info")
    assert got == []
    assert "Retrying model request" in stderr  # QUORVEL_LOG still writes to standard error
