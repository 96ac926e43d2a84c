#pragma once

#include <memory>

#include "engine/providers/router.hpp"

namespace quorvel {

struct RouterFromEnv {
  std::shared_ptr<const Router> router;
  // Whether any model service is configured; when false every task goes to the mock.
  bool any_configured = false;
};

// Reads the provider environment variables afresh and builds the run's router: the
// configured services in their fixed order, then LM Studio, Ollama and the mock. Never fails.
// Every key and token read is registered as a credential (engine/base/redaction.hpp), so the
// engine's messages and log lines show "[redacted]" in its place from then on.
RouterFromEnv router_from_env();

}  // namespace quorvel
