#pragma once

// A group of concurrent tasks awaited in completion order and aborted together. Each member
// runs on a strand of its own, so an abort (terminal cancellation, emitted on that strand) is
// serialised with the member; an aborted member stops at its next suspension point.
// Destroying the group aborts whatever is still running (without waiting for it).
//
// The group forgets a member once it has finished, so a long-lived group that runs any number
// of members one after another stays as small as the number running at once; their results
// wait in the group until taken. The group itself is used by one coroutine at a time.

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <limits>
#include <memory>
#include <vector>

#include "engine/base/async.hpp"
#include "engine/base/error.hpp"
#include "engine/base/runtime.hpp"

namespace quorvel {

template <class T>
class TaskGroup {
 public:
  // T must be default-constructible (a co_spawn requirement).
  explicit TaskGroup(net::any_io_executor executor) : executor_(std::move(executor)) {
    auto [tx, rx] = make_channel<Result<T>>(std::numeric_limits<std::size_t>::max());
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { abort_all(); }

  void spawn(net::awaitable<T> task) {
    if (members_.size() >= compact_at_) forget_finished();
    auto member = std::make_shared<Member>(executor_);
    ++outstanding_;
    // The handler keeps the member (and with it the cancellation signal the coroutine is
    // bound to) alive until the coroutine has ended.
    auto on_end = [tx = tx_, member](std::exception_ptr error, T value) mutable {
      member->finished.store(true, std::memory_order_release);
      if (error) {
        tx.try_send(fail(describe_exception(error)));
      } else {
        tx.try_send(std::move(value));
      }
    };
    net::co_spawn(member->strand, std::move(task),
                  net::bind_cancellation_slot(member->signal.slot(), std::move(on_end)));
    members_.push_back(std::move(member));
  }

  // The next member to finish: its value, or an error describing its abnormal end (an
  // exception or a cancellation). nullopt once every spawned member has been returned.
  net::awaitable<std::optional<Result<T>>> next() {
    if (outstanding_ == 0) co_return std::nullopt;
    auto finished = co_await rx_.receive();
    --outstanding_;
    co_return finished;
  }

  // Like next(), without waiting: nullopt when no member has finished since the last call.
  std::optional<Result<T>> try_next() {
    if (outstanding_ == 0) return std::nullopt;
    auto finished = rx_.try_receive();
    if (finished) --outstanding_;
    return finished;
  }

  // Cancels every member still running. Their ends still arrive through next().
  void abort_all() {
    for (auto& m : members_) {
      net::post(m->strand, [m] {
        if (!m->finished.load(std::memory_order_acquire)) {
          m->signal.emit(net::cancellation_type::terminal);
        }
      });
    }
    members_.clear();
    compact_at_ = kMinCompactAt;
  }

  // Members spawned and not yet returned by next() or try_next().
  std::size_t outstanding() const { return outstanding_; }

 private:
  struct Member {
    explicit Member(const net::any_io_executor& executor) : strand(net::make_strand(executor)) {}
    net::strand<net::any_io_executor> strand;
    net::cancellation_signal signal;
    std::atomic<bool> finished{false};
  };

  static constexpr std::size_t kMinCompactAt = 16;

  // Amortised: the next pass comes when the list has doubled again.
  void forget_finished() {
    std::erase_if(members_, [](const std::shared_ptr<Member>& m) {
      return m->finished.load(std::memory_order_acquire);
    });
    compact_at_ = std::max(kMinCompactAt, 2 * members_.size());
  }

  net::any_io_executor executor_;
  std::vector<std::shared_ptr<Member>> members_;  // running, or finished since the last pass
  std::size_t compact_at_ = kMinCompactAt;
  Sender<Result<T>> tx_;
  Receiver<Result<T>> rx_;
  std::size_t outstanding_ = 0;
};

}  // namespace quorvel
