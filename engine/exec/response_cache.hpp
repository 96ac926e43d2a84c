#pragma once

// A run's response cache: answers a model request from an earlier identical one that
// completed, so that it is not paid for twice.

#include <cstdint>
#include <optional>
#include <string>

#include "engine/exec/run_events.hpp"

namespace quorvel {

// Everything that makes two model requests the same request.
struct CacheKey {
  std::string provider;
  std::string base_url;  // where the request goes, as the provider's endpoint() gives it
  std::string model;
  std::string system;
  std::string prompt;
  std::optional<double> temperature;
  std::optional<std::uint32_t> max_tokens;  // nullopt: the task did not choose one
};

// Called from any runtime thread, at once from several; implementations lock for themselves.
class ResponseCache {
 public:
  virtual ~ResponseCache() = default;
  // The completed record stored under the key, or nullopt (a miss, or a cache that cannot be
  // read: the request is then sent).
  virtual std::optional<TaskRecord> lookup(const CacheKey& key) = 0;
  // Keeps a completed record's answer under the key; any other record is ignored.
  virtual void store(const CacheKey& key, const TaskRecord& record) = 0;
};

}  // namespace quorvel
