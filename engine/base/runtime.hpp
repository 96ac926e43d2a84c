#pragma once

// A multi-threaded asynchronous runtime: one io_context run by N threads. Blocking callers
// build one per call and drop it before returning; dropping it stops the threads and
// destroys every coroutine still pending on it.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "engine/base/async.hpp"
#include "engine/base/error.hpp"

namespace quorvel {

// Message of an exception that escaped a coroutine.
std::string describe_exception(const std::exception_ptr& error);

class Runtime {
 public:
  // threads == 0: one per available core.
  explicit Runtime(std::size_t threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  net::any_io_executor executor() { return ctx_.get_executor(); }
  std::size_t thread_count() const { return threads_.size(); }

  // Stops the threads and destroys pending work. Idempotent; the destructor calls it.
  void shutdown();

  // Runs `task` to completion while the calling thread waits. Every `poll` the calling
  // thread asks `interrupted` (when given); if it answers true, nullopt is returned at once
  // and the task is left to be destroyed with the runtime. An exception escaping the task
  // becomes an error carrying its message.
  template <class T>
  std::optional<Result<T>> block_on(net::awaitable<T> task,
                                    const std::function<bool()>& interrupted = {},
                                    Clock::duration poll = std::chrono::milliseconds(100)) {
    struct Outcome {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<Result<T>> result;
    };
    auto outcome = std::make_shared<Outcome>();
    net::co_spawn(ctx_, std::move(task), [outcome](std::exception_ptr error, T value) {
      std::lock_guard lock(outcome->mu);
      if (error) {
        outcome->result.emplace(fail(describe_exception(error)));
      } else {
        outcome->result.emplace(std::move(value));
      }
      outcome->cv.notify_all();
    });
    std::unique_lock lock(outcome->mu);
    while (!outcome->result) {
      if (interrupted) {
        outcome->cv.wait_for(lock, poll);
        if (!outcome->result) {
          lock.unlock();
          if (interrupted()) return std::nullopt;
          lock.lock();
        }
      } else {
        outcome->cv.wait(lock);
      }
    }
    return std::move(outcome->result);
  }

 private:
  net::io_context ctx_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace quorvel
