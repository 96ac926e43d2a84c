#include "engine/providers/registry.hpp"

#include "engine/providers/mock.hpp"

namespace quorvel {

// Until the network providers land, only the mock is built and nothing counts as configured.
RouterFromEnv router_from_env() {
  std::vector<std::shared_ptr<const Provider>> providers;
  providers.push_back(std::make_shared<MockProvider>("[Task completed by agent]"));
  return {std::make_shared<const Router>(std::move(providers)), false};
}

}  // namespace quorvel
