#pragma once

// Runtime primitives for the engine's coroutines: a bounded multi-producer channel with a
// waiting send and a non-waiting offer, a one-shot reply channel, a counting semaphore with
// owned permits, a wake-up signal with a deadline, and sleep.
//
// A waiting coroutine parks its completion handler in the primitive; a notifier hands it
// back to the coroutine's own executor (never running it inline), so a wake-up costs one
// queued handler instead of a trip through the reactor. A deadline adds a timer that releases
// the handler in the same way, and cancelling the waiting coroutine releases it with
// operation_aborted. While parked, a waiter counts as outstanding work of its io_context, and
// a per-io_context service destroys every handler still parked when the io_context is torn
// down, so a runtime's teardown destroys parked coroutines like any other pending operation.
//
// Every primitive is thread-safe; waits may be cancelled (terminal cancellation of the
// awaiting coroutine), in which case they throw boost::system::system_error
// (operation_aborted) and leave the primitive unchanged.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quorvel {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

namespace detail {

using ParkedHandler = net::any_completion_handler<void(boost::system::error_code)>;

class ParkingLot;

// One parked coroutine.
struct Parked {
  bool woken = false;  // guarded by the owning primitive's mutex

  std::mutex mu;  // guards the members below
  std::optional<ParkedHandler> handler;
  net::any_io_executor work;  // outstanding work of the handler's io_context while parked
  ParkingLot* lot = nullptr;
  Parked* prev = nullptr;  // membership of the lot's list; guarded by the lot's mutex
  Parked* next = nullptr;
};

// Stores `handler` in `parked` and registers it with the execution context of `executor`
// (the handler's own), whose work it holds until released. Cancelling the handler's
// coroutine releases it with operation_aborted.
void park(const std::shared_ptr<Parked>& parked, ParkedHandler handler,
          net::any_io_executor executor);
// Hands the stored handler, if it is still there, to its executor with `ec`. Safe from any
// thread; returns whether this call released it.
bool unpark(Parked& parked, boost::system::error_code ec);
// Like unpark(), but the coroutine resumes at once, on the calling thread, when its executor
// allows that (it is idle and the caller runs on its io_context), before this returns. Call
// with no lock held: the resumed coroutine may take any.
bool resume_now(Parked& parked);
// Sets up the registry of parked handlers of `context` now rather than at the first wait, so
// that at teardown it runs after the services created later (see the HTTP client's).
void prepare_parking(net::execution_context& context);
// Leaves the io_context's registry; the handler must already be gone (resumed or destroyed).
void forget(Parked& parked);

// Coroutines parked on one condition of a primitive. Every member requires the primitive's
// mutex to be held.
class WaitList {
 public:
  void add(std::shared_ptr<Parked> parked) { parked_.push_back(std::move(parked)); }

  void remove(const Parked* parked) {
    for (auto it = parked_.begin(); it != parked_.end(); ++it) {
      if (it->get() == parked) {
        parked_.erase(it);
        return;
      }
    }
  }

  void notify_one() {
    if (parked_.empty()) return;
    wake(*parked_.front());
    parked_.pop_front();
  }

  // Like notify_one(), but leaves the wake-up itself (resume_now) to the caller, once it has
  // let go of the primitive's mutex.
  std::shared_ptr<Parked> take_one() {
    if (parked_.empty()) return nullptr;
    auto p = std::move(parked_.front());
    parked_.pop_front();
    p->woken = true;
    return p;
  }

  void notify_all() {
    for (auto& p : parked_) wake(*p);
    parked_.clear();
  }

  bool empty() const { return parked_.empty(); }

 private:
  static void wake(Parked& p) {
    p.woken = true;
    unpark(p, {});
  }

  std::deque<std::shared_ptr<Parked>> parked_;
};

// Evaluates `ready` under `mu` and, while it is false, parks on `list` until a notify or the
// deadline. `ready` may change state (it runs under the lock exactly when it returns true).
// Returns true when `ready` returned true, false when the deadline passed first.
template <class Ready>
net::awaitable<bool> park_until(std::mutex& mu, WaitList& list, Ready ready,
                                std::optional<Clock::time_point> deadline = std::nullopt) {
  {
    std::lock_guard lock(mu);
    if (ready()) co_return true;
  }
  for (;;) {
    auto parked = std::make_shared<Parked>();
    // Whether the wait ends by a wake-up, an error or the frame's destruction (runtime
    // teardown), leave no entry behind.
    struct Leave {
      std::mutex& mu;
      WaitList& list;
      Parked* parked;
      bool listed = true;  // false once the entry is known to be out of the list
      ~Leave() {
        if (listed) {
          std::lock_guard lock(mu);
          list.remove(parked);
        }
        forget(*parked);
      }
    } leave{mu, list, parked.get()};
    std::optional<net::steady_timer> timer;

    bool satisfied = false;
    auto token = net::as_tuple(net::use_awaitable);
    // Once the handler is parked, cancellation may resume the coroutine on another thread
    // without `mu`, and resuming destroys this closure: everything used after park() is
    // copied to the stack first. The resumed coroutine takes `mu` before it touches its
    // frame, and everything below happens under `mu`.
    auto [ec] = co_await net::async_initiate<decltype(token), void(boost::system::error_code)>(
        [&](auto handler) {
          std::mutex& guard = mu;
          WaitList& waiters = list;
          Ready& condition = ready;
          bool& met = satisfied;
          std::optional<net::steady_timer>& deadline_timer = timer;
          const std::optional<Clock::time_point> until = deadline;
          const std::shared_ptr<Parked> self = parked;
          net::any_io_executor executor = net::prefer(net::get_associated_executor(handler),
                                                      net::execution::outstanding_work.tracked);
          std::lock_guard lock(guard);
          park(self, ParkedHandler(std::move(handler)), executor);
          met = condition();
          if (met) {
            unpark(*self, {});
            return;
          }
          waiters.add(self);
          if (until) {
            deadline_timer.emplace(std::move(executor), *until);
            deadline_timer->async_wait(
                [weak = std::weak_ptr<Parked>(self)](boost::system::error_code e) {
                  if (e) return;  // cancelled: the wait ended otherwise
                  if (auto p = weak.lock()) unpark(*p, net::error::timed_out);
                });
          }
        },
        token);
    bool done = false;
    bool aborted = false;
    {
      std::lock_guard lock(mu);
      const bool woken = parked->woken;
      // A wake-up took the entry out of the list already; a timeout or cancellation did not.
      if (!satisfied && !woken) list.remove(parked.get());
      leave.listed = false;
      if (satisfied) {
        done = true;
      } else if (ec == net::error::operation_aborted) {
        // Cancelled: take nothing. A wake-up that reached this waiter meanwhile was meant
        // for one that still wants the condition, so it is handed on.
        if (woken) list.notify_one();
        aborted = true;
      } else {
        // Woken, or the deadline passed: take the condition if it holds now.
        done = ready();
      }
    }
    if (done) co_return true;
    if (aborted) throw boost::system::system_error(net::error::operation_aborted);
    if (ec == net::error::timed_out) co_return false;
    // Woken, but someone else took the condition meanwhile: wait again.
  }
}

}  // namespace detail

// Suspends the calling coroutine for `duration`.
net::awaitable<void> sleep_for(Clock::duration duration);

// ---------------------------------------------------------------------------------------
// Bounded channel. Senders are counted: when the last Sender is gone, receive() drains the
// buffer and then yields nullopt. When the Receiver is gone, sends fail and the buffer is
// dropped.

template <class T>
class Receiver;
template <class T>
class Sender;

namespace detail {
template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t capacity) : capacity(capacity) {}
  std::mutex mu;
  std::deque<T> buffer;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;
  WaitList receivers;
  WaitList senders_waiting;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    if (state_) {
      std::lock_guard lock(state_->mu);
      ++state_->senders;
    }
  }
  Sender(const Sender& other) : Sender(other.state_) {}
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  void reset() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      if (--state_->senders == 0) state_->receivers.notify_all();
    }
    state_.reset();
  }

  explicit operator bool() const { return state_ != nullptr; }

  // Waits while the channel is full. Returns false when the receiver is gone.
  net::awaitable<bool> send(T value) {
    bool delivered = false;
    auto& s = *state_;
    co_await detail::park_until(s.mu, s.senders_waiting, [&] {
      if (!s.receiver_alive) return true;
      if (s.buffer.size() >= s.capacity) return false;
      s.buffer.push_back(std::move(value));
      s.receivers.notify_one();
      delivered = true;
      return true;
    });
    co_return delivered;
  }

  // Never waits. Returns false when the channel is full or the receiver is gone.
  bool try_send(T value) {
    if (!state_) return false;
    std::lock_guard lock(state_->mu);
    if (!state_->receiver_alive || state_->buffer.size() >= state_->capacity) return false;
    state_->buffer.push_back(std::move(value));
    state_->receivers.notify_one();
    return true;
  }

  // Like try_send(), but a receiver waiting for the value takes it at once: it runs on the
  // calling thread, nested in this call, when its executor allows that (see resume_now),
  // rather than being queued to run later. For a coroutine handing work to an idle one.
  bool try_hand_over(T value) {
    if (!state_) return false;
    std::shared_ptr<detail::Parked> waiting;
    {
      std::lock_guard lock(state_->mu);
      if (!state_->receiver_alive || state_->buffer.size() >= state_->capacity) return false;
      state_->buffer.push_back(std::move(value));
      waiting = state_->receivers.take_one();
    }
    if (waiting) detail::resume_now(*waiting);
    return true;
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  ~Receiver() { close(); }

  // Waits for the next value; nullopt once every sender is gone and the buffer is empty.
  net::awaitable<std::optional<T>> receive() {
    std::optional<T> out;
    auto& s = *state_;
    co_await detail::park_until(s.mu, s.receivers, [&] {
      if (!s.buffer.empty()) {
        out.emplace(std::move(s.buffer.front()));
        s.buffer.pop_front();
        s.senders_waiting.notify_one();
        return true;
      }
      return s.senders == 0;
    });
    co_return out;
  }

  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mu);
    if (state_->buffer.empty()) return std::nullopt;
    std::optional<T> out(std::move(state_->buffer.front()));
    state_->buffer.pop_front();
    state_->senders_waiting.notify_one();
    return out;
  }

  std::size_t size() const {
    std::lock_guard lock(state_->mu);
    return state_->buffer.size();
  }

 private:
  void close() {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed outside the lock: values may own other channels
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_alive = false;
      dropped.swap(state_->buffer);
      state_->senders_waiting.notify_all();
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// ---------------------------------------------------------------------------------------
// One-shot reply: at most one value; the receiver learns when the sender was dropped
// without sending.

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mu;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  WaitList waiting;
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    drop();
    state_ = std::move(other.state_);
    return *this;
  }
  ~OneShotSender() { drop(); }

  // Never waits. Returns false when the receiver is gone (the value is dropped).
  bool send(T value) {
    if (!state_) return false;
    bool taken;
    {
      std::lock_guard lock(state_->mu);
      taken = state_->receiver_alive;
      if (taken) {
        state_->value.emplace(std::move(value));
        state_->sender_alive = false;
        state_->waiting.notify_all();
      }
    }
    state_.reset();
    return taken;
  }

 private:
  void drop() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      state_->sender_alive = false;
      state_->waiting.notify_all();
    }
    // Outside the lock: this may be the last reference, and the mutex goes with the state.
    state_.reset();
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
  ~OneShotReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->receiver_alive = false;
  }

  // The sent value, or nullopt when the sender was dropped without sending.
  net::awaitable<std::optional<T>> receive() {
    auto& s = *state_;
    co_await detail::park_until(s.mu, s.waiting, [&] { return !s.sender_alive; });
    std::lock_guard lock(s.mu);
    co_return std::exchange(s.value, std::nullopt);
  }

 private:
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

// ---------------------------------------------------------------------------------------
// Counting semaphore. A Permit returns itself on destruction, on every path.

class Semaphore : public std::enable_shared_from_this<Semaphore> {
 public:
  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<Semaphore> owner) : owner_(std::move(owner)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& other) noexcept {
      release();
      owner_ = std::move(other.owner_);
      return *this;
    }
    ~Permit() { release(); }
    void release() {
      if (owner_) std::exchange(owner_, nullptr)->give_back();
    }

   private:
    std::shared_ptr<Semaphore> owner_;
  };

  static std::shared_ptr<Semaphore> create(std::size_t permits) {
    return std::shared_ptr<Semaphore>(new Semaphore(permits));
  }

  // Waits for a free permit.
  net::awaitable<Permit> acquire() {
    co_await detail::park_until(mu_, waiting_, [&] {
      if (available_ == 0) return false;
      --available_;
      return true;
    });
    co_return Permit(shared_from_this());
  }

  std::optional<Permit> try_acquire() {
    std::lock_guard lock(mu_);
    if (available_ == 0) return std::nullopt;
    --available_;
    return Permit(shared_from_this());
  }

  std::size_t available() const {
    std::lock_guard lock(mu_);
    return available_;
  }

 private:
  explicit Semaphore(std::size_t permits) : available_(permits) {}
  void give_back() {
    std::lock_guard lock(mu_);
    ++available_;
    waiting_.notify_one();
  }

  mutable std::mutex mu_;
  std::size_t available_;
  detail::WaitList waiting_;
};

// ---------------------------------------------------------------------------------------
// Wake-up signal: notify() wakes one waiter, or is remembered (once) until the next wait.

class Notify {
 public:
  void notify() {
    std::lock_guard lock(mu_);
    pending_ = true;
    waiting_.notify_one();
  }

  // Returns true when notified, false when `timeout` passed first.
  net::awaitable<bool> wait_for(Clock::duration timeout) {
    // Named, not converted inside the co_await: see the note in the executor.
    std::optional<Clock::time_point> deadline = Clock::now() + timeout;
    const bool notified = co_await detail::park_until(
        mu_, waiting_, [&] { return std::exchange(pending_, false); }, std::move(deadline));
    co_return notified;
  }

 private:
  std::mutex mu_;
  bool pending_ = false;
  detail::WaitList waiting_;
};

// ---------------------------------------------------------------------------------------
// Asynchronous read-write lock around a value: many readers or one writer. Guards release
// on destruction.

template <class T>
class RwLock {
 public:
  explicit RwLock(T value = T()) : value_(std::move(value)) {}

  class ReadGuard {
   public:
    explicit ReadGuard(RwLock* lock) : lock_(lock) {}
    ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    ~ReadGuard() {
      if (lock_) lock_->release_read();
    }
    const T& operator*() const { return lock_->value_; }
    const T* operator->() const { return &lock_->value_; }

   private:
    RwLock* lock_;
  };

  class WriteGuard {
   public:
    explicit WriteGuard(RwLock* lock) : lock_(lock) {}
    WriteGuard(WriteGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    ~WriteGuard() {
      if (lock_) lock_->release_write();
    }
    T& operator*() const { return lock_->value_; }
    T* operator->() const { return &lock_->value_; }

   private:
    RwLock* lock_;
  };

  net::awaitable<ReadGuard> read() {
    co_await detail::park_until(mu_, waiting_, [&] {
      if (writer_) return false;
      ++readers_;
      return true;
    });
    co_return ReadGuard(this);
  }

  net::awaitable<WriteGuard> write() {
    co_await detail::park_until(mu_, waiting_, [&] {
      if (writer_ || readers_ > 0) return false;
      writer_ = true;
      return true;
    });
    co_return WriteGuard(this);
  }

 private:
  void release_read() {
    std::lock_guard lock(mu_);
    if (--readers_ == 0) waiting_.notify_all();
  }
  void release_write() {
    std::lock_guard lock(mu_);
    writer_ = false;
    waiting_.notify_all();
  }

  std::mutex mu_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  detail::WaitList waiting_;
  T value_;
};

}  // namespace quorvel
