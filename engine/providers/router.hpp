#pragma once

#include <memory>
#include <vector>

#include "engine/providers/provider.hpp"

namespace quorvel {

// Sends each request to the first provider, in a fixed order, whose supports() accepts the
// model. Immutable; shared by every worker of a run.
class Router {
 public:
  explicit Router(std::vector<std::shared_ptr<const Provider>> providers)
      : providers_(std::move(providers)) {}

  // Yields what the chosen provider's complete() yields, unchanged (no fallback, no retry),
  // or "No provider found for model: {model}".
  boost::asio::awaitable<ProviderResult> route(ChatRequest request) const;

  const std::vector<std::shared_ptr<const Provider>>& providers() const { return providers_; }

  // The provider route() would send `model` to, or null.
  const Provider* choose(std::string_view model) const {
    for (const auto& provider : providers_) {
      if (provider->supports(model)) return provider.get();
    }
    return nullptr;
  }

 private:
  std::vector<std::shared_ptr<const Provider>> providers_;
};

}  // namespace quorvel
