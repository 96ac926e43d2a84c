#pragma once

// What each of the three answer decoders must do with any body at all: read it, or refuse it
// with one clean message. Shared by the libFuzzer target (tests/fuzz/decoder_fuzz.cpp) and the
// bounded mutation test that runs in CI (tests/engine/providers/decoder_mutation_test.cpp).

#include <string>
#include <string_view>

#include "engine/base/redaction.hpp"
#include "engine/base/utf8.hpp"
#include "engine/providers/answers.hpp"

namespace quorvel::fuzzing {

// A credential the callers register once and the seeds and dictionaries contain: no message
// may show it.
inline constexpr std::string_view kSecret = "sk-fuzz-SECRET-0123456789";

// A message fit to print: valid UTF-8 without a control character a terminal would obey.
inline bool printable(std::string_view text) {
  if (!is_valid_utf8(text)) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b < 0x20 && b != '\n' && b != '\t') || b == 0x7F) return false;
    if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      return false;
    }
  }
  return true;
}

template <class Outcome>
std::string fault_of(std::string_view decoder, const Result<Outcome>& outcome) {
  if (outcome) return "";
  const std::string& message = outcome.error().message;
  const std::string where = std::string(decoder) + ": ";
  if (!message.starts_with(decoding::kErrorPrefix)) return where + "unprefixed: " + message;
  // The reader's own words, then at most the quoted part of the body.
  if (message.size() > 200 + 4 * kMaxQuotedBytes + kTruncatedMark.size()) {
    return where + "message of " + std::to_string(message.size()) + " bytes";
  }
  if (!printable(message)) return where + "not printable: " + message;
  if (message.find(kSecret) != std::string::npos) return where + "shows the key: " + message;
  return "";
}

// "" when every decoder either read `body` or refused it cleanly; otherwise what went wrong.
// An exception other than the decoders' own escapes, as it would from a provider.
// `read_by_any`, when given, tells whether some decoder read the body.
inline std::string decoder_fault(std::string_view body, bool* read_by_any = nullptr) {
  auto oai = decoding::decode_body(body, read_oai_answer);
  if (oai && !is_valid_utf8(oai->response.content + oai->response.model)) return "oai: bad text";
  auto anthropic = decoding::decode_body(body, read_anthropic_answer);
  if (anthropic && !is_valid_utf8(anthropic->content + anthropic->model)) {
    return "anthropic: bad text";
  }
  auto ollama = decoding::decode_body(body, read_ollama_answer);
  if (ollama && !is_valid_utf8(ollama->content)) return "ollama: bad text";
  if (read_by_any != nullptr) *read_by_any = oai || anthropic || ollama;
  for (const std::string& fault :
       {fault_of("oai", oai), fault_of("anthropic", anthropic), fault_of("ollama", ollama)}) {
    if (!fault.empty()) return fault;
  }
  return "";
}

}  // namespace quorvel::fuzzing
