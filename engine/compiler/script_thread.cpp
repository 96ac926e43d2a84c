#include "engine/compiler/script_thread.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>
#include <vector>

namespace quorvel::detail {
namespace {

// Abandons the calls awaited on one io_context when it is torn down. A call's thread completes
// the awaiting coroutine by queueing it on the context; after this service has shut down (before
// the parked coroutines and the queues, as services shut down in reverse order of creation),
// no call can do that any more.
class AbandonScriptCallsAtTeardown : public net::execution_context::service {
 public:
  static inline net::execution_context::id id;
  explicit AbandonScriptCallsAtTeardown(net::execution_context& context) : service(context) {}

  void add(std::weak_ptr<ScriptThreadCall> call) {
    std::lock_guard lock(mu_);
    std::erase_if(calls_, [](const auto& c) { return c.expired(); });
    calls_.push_back(std::move(call));
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<ScriptThreadCall>> calls;
    {
      std::lock_guard lock(mu_);
      calls.swap(calls_);
    }
    for (auto& weak : calls) {
      if (auto call = weak.lock()) call->abandon();
    }
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<ScriptThreadCall>> calls_;
};

}  // namespace

Result<void> start_script_thread(std::function<void()> body) {
  try {
    std::thread([body = std::move(body)] {
      pthread_setname_np(pthread_self(), "quorvel-script");
      body();
    }).detach();
    return {};
  } catch (const std::system_error& e) {
    return fail(std::string("cannot start a thread for the script: ") + e.what());
  }
}

void abandon_at_teardown(net::execution_context& context, std::weak_ptr<ScriptThreadCall> call) {
  net::use_service<AbandonScriptCallsAtTeardown>(context).add(std::move(call));
}

}  // namespace quorvel::detail
