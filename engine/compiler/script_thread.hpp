#pragma once

// Script evaluation on a thread of its own. A workflow script may run for as long as it likes:
// on a runtime thread it would hold up every other run there, and on the caller's thread nobody
// would be left to notice Ctrl-C. So each evaluation gets a new thread (named "quorvel-script"),
// and its caller waits for the result.
//
// The work receives a stop flag, set when its caller gives up: an interruption of the blocking
// wait, cancellation or destruction of the awaiting coroutine, or the teardown of the runtime it
// is awaited on. Pass it to the evaluation (ScriptLimits::stop), which then ends within
// microseconds. The thread is detached and owns everything it uses, so work that cannot end
// (a script blocked inside a single library call) never holds its caller up; its result is
// dropped, and it never touches a runtime that has been torn down.
//
// Neither function throws; failing to start a thread gives "cannot start a thread for the
// script: {cause}". An exception escaping the work becomes an error carrying its message.

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "engine/base/async.hpp"
#include "engine/base/error.hpp"

namespace quorvel {

template <class T>
using ScriptWork = std::function<Result<T>(const std::atomic<bool>& stop)>;

namespace detail {

// What a call's thread shares with its caller.
struct ScriptThreadCall {
  virtual ~ScriptThreadCall() = default;
  // The runtime that would resume the awaiting coroutine is being torn down: stop the work and
  // make sure its result never reaches the runtime.
  virtual void abandon() = 0;

  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable finished_cv;
  bool finished = false;  // guarded by mu
};

template <class T>
struct ScriptThreadResult final : ScriptThreadCall {
  void abandon() override {
    std::lock_guard lock(mu);
    stop = true;
    reply = OneShotSender<Result<T>>();
  }

  // Runs on the call's thread; `reply` is used under `mu`, so never after abandon().
  void finish(Result<T> value) {
    std::lock_guard lock(mu);
    if (awaited) {
      reply.send(std::move(value));
    } else {
      result.emplace(std::move(value));
    }
    finished = true;
    finished_cv.notify_all();
  }

  bool awaited = false;             // set before the thread starts
  std::optional<Result<T>> result;  // guarded by mu; the blocking wait's
  OneShotSender<Result<T>> reply;   // guarded by mu; the awaiting coroutine's
};

// Runs `body` on a new detached thread named "quorvel-script".
Result<void> start_script_thread(std::function<void()> body);

// Abandons `call` when `context` is torn down, before the context destroys its queues.
void abandon_at_teardown(net::execution_context& context, std::weak_ptr<ScriptThreadCall> call);

template <class T>
Result<T> run_script_work(const ScriptWork<T>& work, const std::atomic<bool>& stop) {
  try {
    return work(stop);
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("unknown exception");
  }
}

template <class T>
Result<void> start_call(const std::shared_ptr<ScriptThreadResult<T>>& call, ScriptWork<T> work) {
  return start_script_thread(
      [call, work = std::move(work)] { call->finish(run_script_work(work, call->stop)); });
}

}  // namespace detail

// Runs `work` on its own thread while the calling thread waits. Every `poll` the caller is asked
// `interrupted` (when given); when it answers true, the work is told to stop and given up to
// `grace` to finish, and nullopt is returned.
template <class T>
std::optional<Result<T>> wait_on_script_thread(ScriptWork<T> work,
                                               const std::function<bool()>& interrupted,
                                               Clock::duration poll, Clock::duration grace) {
  try {
    auto call = std::make_shared<detail::ScriptThreadResult<T>>();
    if (auto started = detail::start_call(call, std::move(work)); !started) {
      return Result<T>(std::unexpected(std::move(started.error())));
    }
    std::unique_lock lock(call->mu);
    auto finished = [&call] { return call->finished; };
    while (!call->finished_cv.wait_for(lock, poll, finished)) {
      if (!interrupted) continue;
      lock.unlock();
      const bool stop = interrupted();
      lock.lock();
      if (stop) {
        call->stop = true;
        // Well-behaved work ends at once; after that, nothing it does is seen by the caller.
        call->finished_cv.wait_for(lock, grace, finished);
        return std::nullopt;
      }
    }
    return std::move(call->result);
  } catch (const std::exception& e) {
    return Result<T>(fail(e.what()));
  }
}

// Runs `work` on its own thread and awaits its result. Cancelling the awaiting coroutine throws
// operation_aborted from here, as every wait in the engine does, and tells the work to stop.
template <class T>
net::awaitable<Result<T>> await_on_script_thread(ScriptWork<T> work) {
  auto call = std::make_shared<detail::ScriptThreadResult<T>>();
  auto channel = make_oneshot<Result<T>>();
  call->awaited = true;
  call->reply = std::move(channel.first);
  auto executor = co_await net::this_coro::executor;
  detail::abandon_at_teardown(net::query(executor, net::execution::context), call);
  if (auto started = detail::start_call(call, std::move(work)); !started) {
    co_return std::unexpected(std::move(started.error()));
  }
  // Leaving before the answer (cancellation, the runtime's teardown) stops the work.
  struct StopOnLeave {
    detail::ScriptThreadCall& call;
    ~StopOnLeave() { call.stop = true; }
  } stop_on_leave{*call};
  auto value = co_await channel.second.receive();
  if (!value) co_return fail("the script thread ended without an answer");
  co_return std::move(*value);
}

}  // namespace quorvel
