#include "engine/base/runtime.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel {

std::string describe_exception(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

net::awaitable<void> sleep_for(Clock::duration duration) {
  net::steady_timer timer(co_await net::this_coro::executor, duration);
  co_await timer.async_wait(net::use_awaitable);
}

Runtime::Runtime(std::size_t threads) : ctx_(), work_(ctx_.get_executor()) {
  // Services shut down in reverse order of creation. Creating these two now means that the
  // services made later (the HTTP engine's withdrawal of this runtime's requests, which wakes
  // parked coroutines) shut down while strands still queue handlers and before parked
  // handlers are destroyed. The strands go after the parked handlers: a strand that has shut
  // down destroys a handler handed to it at once, on the thread that hands it over, so a
  // coroutine woken then would be destroyed inside the primitive that woke it, under that
  // primitive's lock, and its own destructors would take that lock again. By the time the
  // strands shut down nothing is parked any more, so nothing can be woken.
  (void)net::make_strand(ctx_);
  detail::prepare_parking(ctx_);
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads_.reserve(threads);
  try {
    for (std::size_t i = 0; i < threads; ++i) {
      threads_.emplace_back([this] { ctx_.run(); });
    }
  } catch (...) {
    // Join the threads already started; destroying them joinable would terminate.
    shutdown();
    throw;
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  work_.reset();
  ctx_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace quorvel
