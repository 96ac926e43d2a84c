// Credentials and outside text as the providers quote them (engine/base/redaction), and the
// tracing facade's redaction before any sink. Registered credentials stay registered for the
// whole test program, so every value here is one no other test uses.

#include "engine/base/redaction.hpp"

#include <gtest/gtest.h>

#include "engine/base/tracing.hpp"
#include "engine/base/utf8.hpp"

namespace quorvel {
namespace {

const std::string kCut = "\u2026[truncated]";

class RedactionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* value : {"rk-alpha-1234", "rk-alpha-1234-long", "rk-beta", "abc"}) {
      register_credential(value);
    }
  }
};

TEST_F(RedactionTest, ReplacesEveryRegisteredCredential) {
  struct Case {
    std::string text;
    std::string redacted;
  };
  const Case cases[] = {
      {"nothing here", "nothing here"},
      {"Bearer rk-alpha-1234", "Bearer [redacted]"},
      {"rk-beta rk-beta,rk-betark-beta", "[redacted] [redacted],[redacted][redacted]"},
      // At the same place the longer wins; where two overlap, the earlier.
      {"k=rk-alpha-1234-long!", "k=[redacted]!"},
      {"rk-alpha-1234-lon", "[redacted]-lon"},
      // Values under four bytes would garble ordinary words.
      {"abc", "abc"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.text), c.redacted) << c.text;
  register_credential("");
  register_credential("rk-beta");  // again: no change
  EXPECT_EQ(redact("rk-beta"), "[redacted]");
}

TEST_F(RedactionTest, QuotesOutsideTextBoundedAndPrintable) {
  struct Case {
    std::string label;
    std::string text;
    std::size_t max_bytes;
    std::string quoted;
  };
  const Case cases[] = {
      {"short", "fine\n\ttext", 1000, "fine\n\ttext"},
      {"controls", std::string("\x1b[0m\r\x00\x7f", 7), 1000, "\\x1b[0m\\x0d\\x00\\x7f"},
      {"C1 control",
       "\xc2\x85"
       "x",
       1000, "\\xc2\\x85x"},
      {"ill-formed", "\xe2\x82", 1000, "\xef\xbf\xbd\xef\xbf\xbd"},
      {"at the bound", "abcdef", 6, "abcdef"},
      {"one over", "abcdefg", 6, "abcdef" + kCut},
      {"character across the bound", "abcde\xe2\x82\xac", 6, "abcde" + kCut},
      {"escape inside the bound", "abcde\x1b", 6, "abcde\\x1b"},
      {"credential", "key rk-alpha-1234 end", 1000, "key [redacted] end"},
      // A credential that would cross the bound is left out whole, never shown in part.
      {"credential across the bound", "key rk-alpha-1234", 10, "key " + kCut},
      {"credential ending at the bound", "key rk-beta", 11, "key [redacted]"},
      {"nothing fits", "rk-beta", 3, kCut},
      {"empty", "", 1000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string quoted = quote_outside_text(c.text, c.max_bytes);
    EXPECT_EQ(quoted, c.quoted);
    EXPECT_TRUE(is_valid_utf8(quoted));
    EXPECT_LE(quoted.size(), 4 * c.max_bytes + kCut.size());
  }
}

TEST_F(RedactionTest, SinksNeverSeeACredential) {
  auto sink = std::make_shared<trace::CapturingSink>();
  trace::ScopedSink scoped(sink);
  trace::event(trace::Level::Info, "t", "sent rk-alpha-1234", {{"header", "Bearer rk-beta"}});
  {
    trace::Span span(trace::Level::Info, "t", "s", {{"opened", "rk-beta"}, {"later", {}}});
    span.record("later", "x rk-alpha-1234");
    span.event(trace::Level::Warn, "inside rk-beta", {{"f", "rk-beta"}});
  }
  auto events = sink->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "sent [redacted]");
  EXPECT_EQ(events[0].fields, (std::vector<trace::Field>{{"header", "Bearer [redacted]"}}));
  EXPECT_EQ(events[1].message, "inside [redacted]");
  EXPECT_EQ(events[1].fields, (std::vector<trace::Field>{{"f", "[redacted]"}}));
  auto spans = sink->spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].attribute("opened")->value, "[redacted]");
  EXPECT_EQ(spans[0].attribute("later")->value, "x [redacted]");
}

}  // namespace
}  // namespace quorvel
