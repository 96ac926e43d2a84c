/*
 * Names chat roles for the wire format and sends each request to the first provider in the
 * router's list that accepts its model. The chosen provider's name and the model are stamped onto
 * whatever comes back.
 */
#include "engine/providers/router.hpp"

#include "engine/base/tracing.hpp"

namespace quorvel {

std::string_view role_name(Role role) {
  switch (role) {
    case Role::System:
      return "system";
    case Role::User:
      return "user";
    case Role::Assistant:
      return "assistant";
  }
  // Reached only for a value outside the listed enumerators, which is then named "user".
  return "user";
}

boost::asio::awaitable<ProviderResult> Router::route(ChatRequest request) const {
  for (const auto& provider : providers_) {
    if (!provider->supports(request.model)) continue;
    if (trace::enabled(trace::Level::Debug, "quorvel_providers::router")) {
      trace::event(trace::Level::Debug, "quorvel_providers::router", "Routing request",
                   {{"model", request.model}, {"provider", provider->name()}});
    }
    // Keep the provider alive for the whole call even if the router goes first.
    auto chosen = provider;
    // Copied before the request is moved into complete(), so the model can still be written onto a
    // failure afterwards.
    std::string model = request.model;
    ProviderResult result = co_await chosen->complete(std::move(request));
    if (!result) {
      result.error().model = std::move(model);
      result.error().provider = chosen->name();
    } else {
      result->provider = chosen->name();
    }
    // Returns after the first accepting provider, success or failure; later providers are never
    // tried.
    co_return result;
  }
  // Reached only when no provider accepts the model, including an empty provider list.
  auto missing = fail("No provider found for model: " + request.model);
  missing.error().model = request.model;
  co_return missing;
}

}  // namespace quorvel
