#pragma once

// The answer records of the three protocols, read out of a parsed answer. Each reader throws
// decoding::DecodeError naming the member that is not as the record wants; run it through
// decoding::decode_body, which turns every failure into an error value.

#include "engine/providers/decoding.hpp"
#include "engine/providers/provider.hpp"

namespace quorvel {

// The OpenAI chat-completions answer: the first choice's text and finish reason, the model
// and the usage counters. Every choice is checked; `has_choice` is false for an empty list.
struct OaiAnswer {
  bool has_choice = false;
  ChatResponse response;
};
OaiAnswer read_oai_answer(const decoding::Value& answer);

// The Anthropic Messages answer: the text blocks joined, the model, the stop reason and the
// usage counters.
ChatResponse read_anthropic_answer(const decoding::Value& answer);

// The Ollama generate answer: "response" and the two counters (absent ones are zero). The
// model is left empty: the answer carries none that is read.
ChatResponse read_ollama_answer(const decoding::Value& answer);

}  // namespace quorvel
