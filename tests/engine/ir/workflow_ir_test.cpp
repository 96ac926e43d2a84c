/*
 * Pins the workflow record's JSON writer and strict reader to exact text. The compact and indented
 * writers must give set layouts with members in declaration order, and workflow_ir_from_json must
 * read either layout back into an equal record. Reader failures are checked message by message,
 * each ending in a position suffix that begins with " at line ". Accepted inputs cover unknown
 * keys, whitespace, null optionals, integer limits and nesting depth. doc, task and input build
 * small valid texts in which one member is replaced, removed or added, so each case differs from a
 * valid document in one place.
 */
#include "engine/ir/workflow_ir.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quorvel {
namespace {

// The compact text of default_workflow_ir has no spaces, writes version as null rather than
// leaving it out, and writes empty collections as [] and {}.
constexpr std::string_view kDefaultCompact =
    R"({"name":"unnamed","version":null,"model":"claude-sonnet-4-6","workers":4,"bus":"memory",)"
    R"("evolution":{"allow_mutations":true,"max_depth":10,"speculative":false},"tasks":[],)"
    R"("plugins":[],"inputs":{}})";

// The same record in the indented layout: two spaces per level, a space after each colon, and
// empty arrays and objects kept on one line.
constexpr std::string_view kDefaultIndented = R"({
  "name": "unnamed",
  "version": null,
  "model": "claude-sonnet-4-6",
  "workers": 4,
  "bus": "memory",
  "evolution": {
    "allow_mutations": true,
    "max_depth": 10,
    "speculative": false
  },
  "tasks": [],
  "plugins": [],
  "inputs": {}
})";

// Every field away from its default, both integer maxima, one input so the map order is fixed.
WorkflowIr populated_record() {
  WorkflowIr ir;
  ir.name = "w";
  ir.version = "1.0";
  ir.model = "m";
  ir.workers = 18446744073709551615u;
  ir.evolution = EvolutionIr{false, 4294967295u, true};
  ir.tasks.push_back(TaskIr{"a", "p", std::nullopt, false, {}});
  ir.tasks.push_back(TaskIr{"b", "q", "x", true, {"a"}});
  ir.plugins.push_back(PluginRef{"search", "builtin:search"});
  ir.inputs["topic"] = InputIr{"string", true, std::nullopt};
  return ir;
}

// Non-empty arrays and nested objects put each element on its own line, two spaces deeper, as the
// single depends_on entry shows. Null optionals such as model and default are still written.
constexpr std::string_view kPopulatedIndented = R"({
  "name": "w",
  "version": "1.0",
  "model": "m",
  "workers": 18446744073709551615,
  "bus": "memory",
  "evolution": {
    "allow_mutations": false,
    "max_depth": 4294967295,
    "speculative": true
  },
  "tasks": [
    {
      "id": "a",
      "prompt": "p",
      "model": null,
      "can_mutate": false,
      "depends_on": []
    },
    {
      "id": "b",
      "prompt": "q",
      "model": "x",
      "can_mutate": true,
      "depends_on": [
        "a"
      ]
    }
  ],
  "plugins": [
    {
      "name": "search",
      "source": "builtin:search"
    }
  ],
  "inputs": {
    "topic": {
      "input_type": "string",
      "required": true,
      "default": null
    }
  }
})";

// Pins every default value, including that version is unset and that tasks, plugins and inputs are
// empty.
TEST(WorkflowIrTest, DefaultRecordHasTheDocumentedValues) {
  const WorkflowIr ir = default_workflow_ir();
  EXPECT_EQ(ir.name, "unnamed");
  EXPECT_EQ(ir.version, std::nullopt);
  EXPECT_EQ(ir.model, "claude-sonnet-4-6");
  EXPECT_EQ(ir.workers, 4u);
  EXPECT_EQ(ir.bus, "memory");
  EXPECT_EQ(ir.evolution, (EvolutionIr{true, 10, false}));
  EXPECT_TRUE(ir.tasks.empty() && ir.plugins.empty() && ir.inputs.empty());
}

TEST(WorkflowIrTest, WritesDefaultRecordInBothLayouts) {
  EXPECT_EQ(workflow_ir_to_json(default_workflow_ir()), kDefaultCompact);
  EXPECT_EQ(workflow_ir_to_indented_json(default_workflow_ir()), kDefaultIndented);
}

TEST(WorkflowIrTest, WritesNestedRecordsIndented) {
  EXPECT_EQ(workflow_ir_to_indented_json(populated_record()), kPopulatedIndented);
}

TEST(WorkflowIrTest, EscapesTextsAsJsonRequiresAndKeepsUtf8) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"\b\f\n\r\t", R"(\b\f\n\r\t)"},
      {std::string("\0", 1), R"(\u0000)"},
      {"\x01\x0b\x1f", R"(\u0001\u000b\u001f)"},
      {"\x7f/", "\x7f/"},
      {"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80", "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80"},
  };
  for (const auto& [raw, escaped] : cases) {
    WorkflowIr ir;
    ir.name = raw;
    const std::string text = workflow_ir_to_json(ir);
    EXPECT_EQ(text.substr(0, text.find(",\"version\"")), "{\"name\":\"" + escaped + "\"")
        << "escaping " << escaped;
    auto back = workflow_ir_from_json(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->name, raw);
  }
}

// Each byte that does not form valid UTF-8, here 0xff and the cut-off 0xc3, is written as the
// three-byte replacement character instead of making the writer fail. Reading back therefore gives
// the replacement characters, not the original bytes.
TEST(WorkflowIrTest, WritingNeverFailsOnTextThatIsNotUtf8) {
  WorkflowIr ir;
  ir.name = "a\xff\xc3(b";
  EXPECT_TRUE(workflow_ir_to_json(ir).starts_with("{\"name\":\"a\xef\xbf\xbd\xef\xbf\xbd(b\","));
  auto back = workflow_ir_from_json(workflow_ir_to_indented_json(ir));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->name, "a\xef\xbf\xbd\xef\xbf\xbd(b");
}

// The round trip covers a prompt with a newline, quotes, a control byte and non-ASCII text, plus
// an input with a default and an input with a non-ASCII key and empty strings. Both layouts must
// read back equal, and the indented default text must read back as default_workflow_ir.
TEST(WorkflowIrTest, ReadingWrittenTextGivesEqualRecord) {
  WorkflowIr ir = populated_record();
  ir.tasks[0].prompt = "line\n\"quoted\" \x01 \xc3\xa9 {{topic}}";
  ir.inputs["depth"] = InputIr{"number", false, "3"};
  ir.inputs["\xe6\x97\xa5"] = InputIr{"", false, ""};
  for (const std::string& text : {workflow_ir_to_json(ir), workflow_ir_to_indented_json(ir)}) {
    auto back = workflow_ir_from_json(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, ir);
  }
  auto defaults = workflow_ir_from_json(kDefaultIndented);
  ASSERT_TRUE(defaults) << defaults.error().message;
  EXPECT_EQ(*defaults, default_workflow_ir());
}

// Call parameters are written only when set: a task's follow depends_on, and the record's follow
// inputs, always in the order system, temperature, max_tokens, timeout. Doubles keep a fractional
// part, so a temperature of 0.0 stays 0.0 and the timeout 30 is written as 30.0.
TEST(WorkflowIrTest, CallParamsAreWrittenOnlyWhenSetAndReadBack) {
  WorkflowIr ir;
  ir.params.temperature = 0.7;
  ir.params.timeout = 30;
  TaskIr task{"a", "p", std::nullopt, false, {}};
  task.params = CallParams{"be brief", 0.0, 64u, 2.5};
  ir.tasks.push_back(task);
  ir.tasks.push_back(TaskIr{"b", "q", std::nullopt, false, {"a"}});
  const std::string compact = workflow_ir_to_json(ir);
  EXPECT_EQ(compact, R"({"name":"unnamed","version":null,"model":"claude-sonnet-4-6","workers":4,)"
                     R"("bus":"memory","evolution":{"allow_mutations":true,"max_depth":10,)"
                     R"("speculative":false},"tasks":[{"id":"a","prompt":"p","model":null,)"
                     R"("can_mutate":false,"depends_on":[],"system":"be brief","temperature":0.0,)"
                     R"("max_tokens":64,"timeout":2.5},{"id":"b","prompt":"q","model":null,)"
                     R"("can_mutate":false,"depends_on":["a"]}],"plugins":[],"inputs":{},)"
                     R"("temperature":0.7,"timeout":30.0})");
  for (const std::string& text : {compact, workflow_ir_to_indented_json(ir)}) {
    auto back = workflow_ir_from_json(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, ir);
  }
  // over fills each field the task leaves unset from the record's params. Task a sets all four and
  // keeps them; task b sets none, so it takes temperature 0.7 and timeout 30 and leaves system and
  // max_tokens unset.
  EXPECT_EQ(task.params.over(ir.params), (CallParams{"be brief", 0.0, 64u, 2.5}));
  EXPECT_EQ(ir.tasks[1].params.over(ir.params), (CallParams{std::nullopt, 0.7, std::nullopt, 30}));
}

// A small valid document in which one top-level member can be replaced, removed or added.
std::string doc(std::vector<std::pair<std::string, std::string>> overrides = {}) {
  // The base document leaves out version and the call parameters, so overriding either one appends
  // it as a new member.
  std::vector<std::pair<std::string, std::string>> members = {
      {"name", R"("n")"},
      {"model", R"("m")"},
      {"workers", "1"},
      {"bus", R"("b")"},
      {"evolution", R"({"allow_mutations":true,"max_depth":1,"speculative":false})"},
      {"tasks", "[]"},
      {"plugins", "[]"},
      {"inputs", "{}"},
  };
  // An override replaces the member with the same key, or is appended when the key is new. Values
  // are pasted in verbatim, so one value can carry further members, as the duplicate-version case
  // does.
  for (auto& [key, value] : overrides) {
    bool found = false;
    for (auto& member : members) {
      if (member.first == key) {
        member.second = value;
        found = true;
      }
    }
    if (!found) members.emplace_back(key, value);
  }
  std::string out = "{";
  for (const auto& [key, value] : members) {
    if (value.empty()) continue;  // removed
    // A comma goes before every written member except the first, so a removed member leaves no
    // stray comma.
    if (out.size() > 1) out += ",";
    out += "\"" + key + "\":" + value;
  }
  return out + "}";
}

// A one-element tasks array whose task has every required member. members is pasted after
// depends_on and must begin with a comma.
std::string task(std::string_view members) {
  return R"([{"id":"t","prompt":"p","can_mutate":false,"depends_on":[])" + std::string(members) +
         "}]";
}

// An inputs map with one entry, i, holding only input_type. members must begin with a comma and
// usually supplies required.
std::string input(std::string_view members) {
  return R"({"i":{"input_type":"string")" + std::string(members) + "}}";
}

// A text the reader must refuse, and the start of the message it must give.
struct RejectCase {
  std::string name;
  std::string text;
  std::string message;  // without the position
};

// Each case breaks one rule of an otherwise valid document; the message is compared up to " at
// line ", and that suffix must be present. Missing and duplicate fields are named in backticks.
// Type errors give the offending value and the expected type, and out-of-range integers are
// invalid values. Unknown members are skipped but still fully checked, so bad UTF-8 or excess
// nesting inside them is still refused, for 200 levels and for a million unclosed brackets alike.
TEST(WorkflowIrReaderTest, RejectsEachRuleBreakWithItsMessage) {
  const std::vector<RejectCase> cases = {
      {"missing bus", doc({{"bus", ""}}), "missing field `bus`"},
      {"empty object", "{}", "missing field `name`"},
      {"missing prompt", doc({{"tasks", R"([{"id":"t","can_mutate":false,"depends_on":[]}])"}}),
       "missing field `prompt`"},
      {"missing required", doc({{"inputs", R"({"i":{"input_type":"string"}})"}}),
       "missing field `required`"},
      {"missing evolution member",
       doc({{"evolution", R"({"allow_mutations":true,"max_depth":1})"}}),
       "missing field `speculative`"},
      {"duplicate optional", doc({{"version", R"(null,"x":1,"version":null)"}}),
       "duplicate field `version`"},
      {"duplicate in task", doc({{"tasks", task(R"(,"prompt":"again")")}}),
       "duplicate field `prompt`"},
      {"name number", doc({{"name", "5"}}), "invalid type: integer `5`, expected a string"},
      {"workers text", doc({{"workers", R"("4")"}}), "invalid type: string \"4\", expected u64"},
      {"workers null", doc({{"workers", "null"}}), "invalid type: null, expected u64"},
      {"workers negative", doc({{"workers", "-1"}}), "invalid value: integer `-1`, expected u64"},
      {"workers fraction", doc({{"workers", "4.0"}}),
       "invalid type: floating point `4.0`, expected u64"},
      {"workers exponent", doc({{"workers", "1e2"}}),
       "invalid type: floating point `1e2`, expected u64"},
      {"workers 2^64", doc({{"workers", "18446744073709551616"}}),
       "invalid value: integer `18446744073709551616`, expected u64"},
      {"max_depth 2^32",
       doc({{"evolution",
             R"({"allow_mutations":true,"max_depth":4294967296,"speculative":false})"}}),
       "invalid value: integer `4294967296`, expected u32"},
      {"evolution array", doc({{"evolution", "[]"}}),
       "invalid type: sequence, expected struct EvolutionIr"},
      {"tasks object", doc({{"tasks", "{}"}}), "invalid type: map, expected a sequence"},
      {"task not object", doc({{"tasks", "[1]"}}),
       "invalid type: integer `1`, expected struct TaskIr"},
      {"depends_on entry",
       doc({{"tasks", R"([{"id":"t","prompt":"p","can_mutate":false,"depends_on":[true]}])"}}),
       "invalid type: boolean `true`, expected a string"},
      {"can_mutate text",
       doc({{"tasks", R"([{"id":"t","prompt":"p","can_mutate":"no","depends_on":[]}])"}}),
       "invalid type: string \"no\", expected a boolean"},
      {"inputs array", doc({{"inputs", "[]"}}), "invalid type: sequence, expected a map"},
      {"required text", doc({{"inputs", input(R"(,"required":"yes")")}}),
       "invalid type: string \"yes\", expected a boolean"},
      {"default number", doc({{"inputs", input(R"(,"required":true,"default":5)")}}),
       "invalid type: integer `5`, expected a string"},
      {"root array", "[]", "invalid type: sequence, expected struct WorkflowIr"},
      {"root string", R"("x")", "invalid type: string \"x\", expected struct WorkflowIr"},
      {"trailing garbage", doc() + " x", "trailing characters"},
      {"second document", doc() + doc(), "trailing characters"},
      {"truncated", doc().substr(0, doc().size() - 1), "EOF while parsing an object"},
      {"truncated string", R"({"name":"abc)", "EOF while parsing a string"},
      {"empty input", "", "EOF while parsing a value"},
      {"whitespace only", " \n ", "EOF while parsing a value"},
      {"invalid UTF-8", doc({{"name", "\"\xff\""}}), "invalid UTF-8 in string"},
      {"overlong UTF-8", doc({{"name", "\"\xc0\xaf\""}}), "invalid UTF-8 in string"},
      {"encoded surrogate", doc({{"name", "\"\xed\xa0\x80\""}}), "invalid UTF-8 in string"},
      {"invalid UTF-8 skipped value", doc({{"extra", "[\"\xe2\x82\""}}), "invalid UTF-8 in string"},
      {"lone surrogate escape", doc({{"name", R"("\ud800x")"}}),
       "lone leading surrogate in hex escape"},
      {"unknown escape", doc({{"name", R"("\q")"}}), "invalid escape"},
      {"raw control char", doc({{"name", "\"a\tb\""}}),
       "control character (\\u0000-\\u001F) found while parsing a string"},
      {"leading zero", doc({{"workers", "01"}}), "invalid number"},
      {"trailing comma in object", R"({"name":"n",})", "trailing comma"},
      {"trailing comma in array", doc({{"extra", "[1,]"}}), "trailing comma"},
      {"single quotes", "{'name':1}", "key must be a string"},
      {"bare word", doc({{"extra", "nan"}}), "expected ident"},
      {"missing colon", R"({"name" "n"})", "expected `:`"},
      {"deep nesting", doc({{"extra", std::string(200, '[') + std::string(200, ']')}}),
       "recursion limit exceeded"},
      {"very deep nesting", doc({{"extra", std::string(1'000'000, '[')}}),
       "recursion limit exceeded"},
      {"temperature text", doc({{"temperature", R"("hot")"}}),
       "invalid type: string \"hot\", expected a number"},
      {"temperature negative", doc({{"tasks", task(R"(,"temperature":-0.5)")}}),
       "invalid value: number `-0.5`, expected a number"},
      {"timeout beyond double", doc({{"timeout", "1e400"}}),
       "invalid value: number `1e400`, expected a number"},
      {"max_tokens fraction", doc({{"tasks", task(R"(,"max_tokens":1.5)")}}),
       "invalid type: floating point `1.5`, expected u32"},
      {"system number", doc({{"tasks", task(R"(,"system":1)")}}),
       "invalid type: integer `1`, expected a string"},
      {"duplicate parameter", doc({{"tasks", task(R"(,"timeout":1,"timeout":2)")}}),
       "duplicate field `timeout`"},
  };
  for (const RejectCase& c : cases) {
    auto result = workflow_ir_from_json(c.text);
    ASSERT_FALSE(result) << c.name;
    const std::string& message = result.error().message;
    EXPECT_EQ(message.substr(0, message.find(" at line ")), c.message) << c.name;
    EXPECT_NE(message.find(" at line "), std::string::npos) << c.name << ": " << message;
  }
}

// Unknown members are skipped at the root and inside evolution, tasks, plugins and inputs. 127
// nested brackets inside a root member stay within the nesting limit, while 200 are refused.
// workers accepts the whole u64 range, from 0 to its maximum.
TEST(WorkflowIrReaderTest, AcceptsWhatTheRulesAllow) {
  const std::string nested_unknown =
      R"({"a":[1,-2.5e-3,null,true,false,{"b":"\u00e9\ud83d\ude00"}],"c":{}})";
  struct AcceptCase {
    std::string name;
    std::string text;
  };
  const std::vector<AcceptCase> cases = {
      {"unknown keys at every level",
       doc({{"extra", nested_unknown},
            {"evolution", R"({"x":1,"allow_mutations":true,"max_depth":1,"speculative":false})"},
            {"tasks", task(R"(,"y":[[]])")},
            {"plugins", R"([{"name":"p","source":"s","z":null}])"},
            {"inputs", input(R"(,"required":true,"w":{})")}})},
      {"surrounding whitespace", " \t\r\n" + doc() + "\n\n "},
      {"version null", doc({{"version", "null"}})},
      {"nesting at the limit", doc({{"extra", std::string(127, '[') + std::string(127, ']')}})},
      {"workers maximum", doc({{"workers", "18446744073709551615"}})},
      {"workers zero", doc({{"workers", "0"}})},
  };
  for (const AcceptCase& c : cases) {
    auto result = workflow_ir_from_json(c.text);
    EXPECT_TRUE(result) << c.name << ": " << (result ? "" : result.error().message);
  }
}

// A missing optional and an explicit null both read as nullopt, for the record's version, a task's
// model and an input's default, so the two records compare equal.
TEST(WorkflowIrReaderTest, AbsentAndNullOptionalsReadTheSame) {
  auto absent =
      workflow_ir_from_json(doc({{"tasks", task("")}, {"inputs", input(R"(,"required":true)")}}));
  auto null = workflow_ir_from_json(doc({{"version", "null"},
                                         {"tasks", task(R"(,"model":null)")},
                                         {"inputs", input(R"(,"required":true,"default":null)")}}));
  ASSERT_TRUE(absent) << absent.error().message;
  ASSERT_TRUE(null) << null.error().message;
  EXPECT_EQ(*absent, *null);
  EXPECT_EQ(absent->version, std::nullopt);
  EXPECT_EQ(absent->tasks.at(0).model, std::nullopt);
  EXPECT_EQ(absent->inputs.at("i").default_value, std::nullopt);
}

TEST(WorkflowIrReaderTest, DecodesEscapesAndKeepsLastDuplicateInput) {
  auto ir = workflow_ir_from_json(
      doc({{"name", R"("\"\\\/\b\f\n\r\t\u0041\u00e9\ud83d\ude00")"},
           {"inputs",
            R"({"i":{"input_type":"a","required":true},"j":{"input_type":"x","required":false},)"
            R"("i":{"input_type":"b","required":false,"default":"d"}})"}}));
  ASSERT_TRUE(ir) << ir.error().message;
  EXPECT_EQ(ir->name, "\"\\/\b\f\n\r\tA\xc3\xa9\xf0\x9f\x98\x80");
  ASSERT_EQ(ir->inputs.size(), 2u);
  EXPECT_EQ(ir->inputs.at("i"), (InputIr{"b", false, "d"}));
}

TEST(WorkflowIrReaderTest, ReportsLineAndColumnOfTheProblem) {
  std::string text(kDefaultIndented);
  text.replace(text.find("\"workers\": 4"), 12, "\"workers\": \"4\"");
  auto bad_type = workflow_ir_from_json(text);
  ASSERT_FALSE(bad_type);
  EXPECT_EQ(bad_type.error().message,
            "invalid type: string \"4\", expected u64 at line 5 column 14");

  auto missing = workflow_ir_from_json("{\n  \"name\": \"n\"\n}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `model` at line 3 column 1");

  const std::string dup = R"({"name":"a","name":"b"})";
  auto duplicate = workflow_ir_from_json(dup);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().message, "duplicate field `name` at line 1 column 13");

  auto trailing = workflow_ir_from_json(std::string(kDefaultCompact) + "\n  }");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().message, "trailing characters at line 2 column 3");
}

}  // namespace
}  // namespace quorvel
