#include "engine/base/redaction.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/base/utf8.hpp"

namespace quorvel {

namespace {

// Longest first, so that where one credential begins another the longer is replaced whole.
using Credentials = std::vector<std::string>;

std::atomic<bool> g_any{false};
std::mutex g_mu;
std::shared_ptr<const Credentials> g_credentials;  // guarded by g_mu; replaced, never changed

std::shared_ptr<const Credentials> credentials() {
  if (!g_any.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(g_mu);
  return g_credentials;
}

// The length of the credential that begins at text[pos], or 0.
std::size_t credential_at(const Credentials& all, std::string_view text, std::size_t pos) {
  for (const auto& c : all) {
    if (text.size() - pos >= c.size() && text[pos] == c[0] && text.compare(pos, c.size(), c) == 0) {
      return c.size();
    }
  }
  return 0;
}

void append_escaped(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : bytes) {
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
}

// Control characters a terminal would act on: C0 but line feed and tab, DEL, and C1.
bool is_control(std::string_view sequence) {
  const auto b0 = static_cast<unsigned char>(sequence[0]);
  if (sequence.size() == 1) return (b0 < 0x20 && b0 != '\n' && b0 != '\t') || b0 == 0x7F;
  return sequence.size() == 2 && b0 == 0xC2 && static_cast<unsigned char>(sequence[1]) < 0xA0;
}

}  // namespace

void register_credential(std::string_view value) {
  if (value.size() < kMinRedactedLength) return;
  std::lock_guard lock(g_mu);
  if (g_credentials &&
      std::find(g_credentials->begin(), g_credentials->end(), value) != g_credentials->end()) {
    return;
  }
  auto grown = std::make_shared<Credentials>(g_credentials ? *g_credentials : Credentials{});
  grown->emplace_back(value);
  std::stable_sort(grown->begin(), grown->end(),
                   [](const auto& a, const auto& b) { return a.size() > b.size(); });
  g_credentials = std::move(grown);
  g_any.store(true, std::memory_order_release);
}

void redact_in_place(std::string& text) {
  auto all = credentials();
  if (!all) return;
  // Where each credential next occurs at or after `pos`; found once, looked up again only
  // when a replacement moved past it.
  std::vector<std::size_t> next(all->size(), 0);
  for (std::size_t i = 0; i < all->size(); ++i) next[i] = text.find((*all)[i]);
  if (std::all_of(next.begin(), next.end(), [](auto n) { return n == std::string::npos; })) {
    return;
  }
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t best = std::string::npos;
    std::size_t best_length = 0;
    for (std::size_t i = 0; i < all->size(); ++i) {
      if (next[i] != std::string::npos && next[i] < pos) next[i] = text.find((*all)[i], pos);
      // Longest first: at the same place the first found is the longer.
      if (next[i] < best) {
        best = next[i];
        best_length = (*all)[i].size();
      }
    }
    if (best == std::string::npos) break;
    out.append(text, pos, best - pos);
    out += kRedacted;
    pos = best + best_length;
  }
  out.append(text, pos);
  text = std::move(out);
}

std::string redact(std::string_view text) {
  std::string out(text);
  redact_in_place(out);
  return out;
}

std::string quote_outside_text(std::string_view text, std::size_t max_bytes) {
  auto all = credentials();
  std::string out;
  out.reserve(std::min(text.size(), max_bytes) + kTruncatedMark.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (all) {
      if (std::size_t n = credential_at(*all, text, pos)) {
        if (n > max_bytes - pos) break;
        out += kRedacted;
        pos += n;
        continue;
      }
    }
    const std::size_t n = utf8_sequence_length(text, pos);
    if (std::max<std::size_t>(n, 1) > max_bytes - pos) break;
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++pos;
      continue;
    }
    const std::string_view sequence = text.substr(pos, n);
    if (is_control(sequence)) {
      append_escaped(out, sequence);
    } else {
      out += sequence;
    }
    pos += n;
  }
  if (pos < text.size()) out += kTruncatedMark;
  return out;
}

}  // namespace quorvel
