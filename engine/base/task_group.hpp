#pragma once

// A group of concurrent tasks awaited in completion order and aborted together. Each member
// runs on a strand of its own, so an abort (terminal cancellation, emitted on that strand) is
// serialised with the member; an aborted member stops at its next suspension point.
// Destroying the group aborts whatever is still running.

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
    Member member{net::make_strand(executor_), std::make_shared<net::cancellation_signal>()};
    ++outstanding_;
    net::co_spawn(member.strand, std::move(task),
                  net::bind_cancellation_slot(member.signal->slot(),
                                              [tx = tx_, signal = member.signal](
                                                  std::exception_ptr error, T value) mutable {
                                                if (error) {
                                                  tx.try_send(fail(describe_exception(error)));
                                                } else {
                                                  tx.try_send(std::move(value));
                                                }
                                              }));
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

  void abort_all() {
    for (auto& m : members_) {
      net::post(m.strand, [signal = m.signal] { signal->emit(net::cancellation_type::terminal); });
    }
    members_.clear();
  }

  std::size_t outstanding() const { return outstanding_; }

 private:
  struct Member {
    net::strand<net::any_io_executor> strand;
    std::shared_ptr<net::cancellation_signal> signal;
  };

  net::any_io_executor executor_;
  std::vector<Member> members_;
  Sender<Result<T>> tx_;
  Receiver<Result<T>> rx_;
  std::size_t outstanding_ = 0;
};

}  // namespace quorvel
