#include "engine/base/async.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/runtime.hpp"
#include "tests/support/cancellation.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, DeliversInOrderAndEndsWhenSendersAreGone) {
  Runtime rt(2);
  auto result = rt.block_on([]() -> net::awaitable<std::vector<int>> {
    auto [tx, rx] = make_channel<int>(2);
    auto producer = [](Sender<int> tx) -> net::awaitable<void> {
      for (int i = 0; i < 100; ++i) co_await tx.send(i);
    };
    net::co_spawn(co_await net::this_coro::executor, producer(std::move(tx)), net::detached);
    std::vector<int> got;
    while (auto v = co_await rx.receive()) got.push_back(*v);
    co_return got;
  }());
  ASSERT_TRUE(result && *result);
  ASSERT_EQ((*result)->size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ((**result)[i], i);
}

TEST(ChannelTest, TrySendFailsWhenFullOrReceiverGone) {
  auto [tx, rx] = make_channel<std::string>(1);
  EXPECT_TRUE(tx.try_send("a"));
  EXPECT_FALSE(tx.try_send("b"));
  EXPECT_EQ(rx.try_receive(), std::optional<std::string>("a"));
  { auto dropped = std::move(rx); }
  EXPECT_FALSE(tx.try_send("c"));
}

TEST(ChannelTest, BlockedSenderFailsWhenReceiverIsDropped) {
  Runtime rt(2);
  auto result = rt.block_on([]() -> net::awaitable<bool> {
    auto [tx, rx] = make_channel<int>(1);
    co_await tx.send(1);
    auto holder = std::make_shared<std::optional<Receiver<int>>>(std::move(rx));
    net::steady_timer t(co_await net::this_coro::executor, 20ms);
    t.async_wait([holder](auto) { holder->reset(); });
    co_return co_await tx.send(2);
  }());
  ASSERT_TRUE(result && *result);
  EXPECT_FALSE(**result);
}

TEST(OneShotTest, ValueOrDropIsSeen) {
  Runtime rt(2);
  auto result = rt.block_on([]() -> net::awaitable<std::pair<int, bool>> {
    auto [tx, rx] = make_oneshot<int>();
    tx.send(7);
    auto v = co_await rx.receive();
    auto [tx2, rx2] = make_oneshot<int>();
    { auto gone = std::move(tx2); }
    auto none = co_await rx2.receive();
    co_return std::pair{v.value_or(-1), none.has_value()};
  }());
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->first, 7);
  EXPECT_FALSE((*result)->second);
}

TEST(SemaphoreTest, BoundsConcurrency) {
  Runtime rt(4);
  auto result = rt.block_on([]() -> net::awaitable<int> {
    auto sem = Semaphore::create(3);
    auto active = std::make_shared<std::atomic<int>>(0);
    auto peak = std::make_shared<std::atomic<int>>(0);
    auto done = std::make_shared<Notify>();
    auto left = std::make_shared<std::atomic<int>>(20);
    auto ex = co_await net::this_coro::executor;
    for (int i = 0; i < 20; ++i) {
      auto permit = co_await sem->acquire();
      net::co_spawn(
          ex,
          [](Semaphore::Permit p, auto active, auto peak, auto done,
             auto left) -> net::awaitable<void> {
            int now = ++*active;
            int seen = peak->load();
            while (now > seen && !peak->compare_exchange_weak(seen, now)) {
            }
            co_await sleep_for(2ms);
            --*active;
            p.release();
            if (--*left == 0) done->notify();
          }(std::move(permit), active, peak, done, left),
          net::detached);
    }
    for (;;) {
      const bool finished = co_await done->wait_for(1s);
      if (finished) break;
    }
    co_return peak->load();
  }());
  ASSERT_TRUE(result && *result);
  EXPECT_LE(**result, 3);
  EXPECT_GE(**result, 1);
}

// A waiter cancelled just before a release picks it out of the list must hand the wake-up on:
// the next waiter gets the permit instead of sleeping with one free.
TEST(SemaphoreTest, CancelledWaiterHandsOnAWakeUpMeantForIt) {
  Runtime rt(1);  // one thread, so the cancellation and the release land in a known order
  auto semaphore = Semaphore::create(1);
  auto held = semaphore->try_acquire();
  ASSERT_TRUE(held);
  net::cancellation_signal cancel;
  std::promise<bool> first_aborted;
  std::promise<void> second_acquired;
  auto waiter = [](std::shared_ptr<Semaphore> s) -> net::awaitable<void> {
    Semaphore::Permit permit = co_await s->acquire();
  };
  net::co_spawn(rt.executor(), waiter(semaphore),
                net::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error) {
                  first_aborted.set_value(error != nullptr);
                }));
  net::co_spawn(rt.executor(), waiter(semaphore),
                [&](std::exception_ptr) { second_acquired.set_value(); });
  std::this_thread::sleep_for(20ms);  // both parked, the first one first

  // The cancellation queues the first waiter's resumption; the release, before it runs,
  // picks that same waiter to wake.
  net::post(rt.executor(), [&] {
    cancel.emit(net::cancellation_type::terminal);
    held->release();
  });
  auto aborted = first_aborted.get_future();
  ASSERT_EQ(aborted.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(aborted.get());
  EXPECT_EQ(second_acquired.get_future().wait_for(5s), std::future_status::ready);
}

TEST(NotifyTest, TimesOutOrWakesEarly) {
  Runtime rt(2);
  auto result = rt.block_on([]() -> net::awaitable<std::pair<bool, bool>> {
    Notify n;
    bool first = co_await n.wait_for(10ms);
    n.notify();
    bool second = co_await n.wait_for(10s);
    co_return std::pair{first, second};
  }());
  ASSERT_TRUE(result && *result);
  EXPECT_FALSE((*result)->first);
  EXPECT_TRUE((*result)->second);
}

TEST(NotifyTest, CancelledWaitThrowsAndLeavesNoWaiter) {
  using namespace net::experimental::awaitable_operators;
  Runtime rt(2);
  auto result = rt.block_on([]() -> net::awaitable<bool> {
    Notify n;
    // The sleep wins; the wait is cancelled through its cancellation slot.
    co_await (n.wait_for(10s) || sleep_for(5ms));
    n.notify();
    co_return co_await n.wait_for(0ms);
  }());
  ASSERT_TRUE(result && *result);
  EXPECT_TRUE(**result);
}

TEST(ChannelTest, CancelledReceiveThrowsAndLeavesTheChannelUsable) {
  Runtime rt(2);
  auto [tx, rx] = make_channel<int>(1);
  auto shared_rx = std::make_shared<Receiver<int>>(std::move(rx));
  net::cancellation_signal cancel;
  std::promise<std::optional<boost::system::error_code>> finished;
  net::co_spawn(
      rt.executor(),
      [](std::shared_ptr<Receiver<int>> rx) -> net::awaitable<void> {
        co_await rx->receive();
      }(shared_rx),
      net::bind_cancellation_slot(cancel.slot(), [&finished](std::exception_ptr e) {
        finished.set_value(testing::ended_with(e));
      }));
  std::this_thread::sleep_for(20ms);  // parked by now
  net::post(rt.executor(), [&cancel] { cancel.emit(net::cancellation_type::terminal); });
  testing::expect_cancelled(finished.get_future());

  // The withdrawn waiter took nothing: the next value reaches the next receive.
  EXPECT_TRUE(tx.try_send(7));
  auto got =
      rt.block_on([](std::shared_ptr<Receiver<int>> rx) -> net::awaitable<std::optional<int>> {
        co_return co_await rx->receive();
      }(shared_rx));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, std::optional<int>(7));
}

// Many coroutines on both runtime threads, plus a thread outside the runtime, contending for
// a one-slot channel and a two-permit semaphore: every value arrives exactly once and the
// permits are never exceeded.
TEST(ChannelTest, ContendedWaitsOnSeveralThreadsLoseAndRepeatNothing) {
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 2000;
  Runtime rt(2);
  auto [tx, rx] = make_channel<int>(1);
  auto permits = Semaphore::create(2);
  auto inside = std::make_shared<std::atomic<int>>(0);
  auto too_many = std::make_shared<std::atomic<bool>>(false);
  for (int p = 0; p < kProducers; ++p) {
    net::co_spawn(
        rt.executor(),
        [](Sender<int> tx, int first, std::shared_ptr<Semaphore> permits,
           std::shared_ptr<std::atomic<int>> inside,
           std::shared_ptr<std::atomic<bool>> too_many) -> net::awaitable<void> {
          for (int i = 0; i < kPerProducer; ++i) {
            Semaphore::Permit permit = co_await permits->acquire();
            if (inside->fetch_add(1) + 1 > 2) too_many->store(true);
            const bool sent = co_await tx.send(first + i);
            inside->fetch_sub(1);
            if (!sent) co_return;
          }
        }(tx, p * kPerProducer, permits, inside, too_many),
        net::detached);
  }
  // One more producer outside the runtime, offering without waiting.
  std::thread outside([tx = tx]() mutable {
    for (int i = 0; i < kPerProducer;) {
      if (tx.try_send(kProducers * kPerProducer + i)) {
        ++i;
      } else {
        std::this_thread::yield();
      }
    }
  });
  tx.reset();
  auto got = rt.block_on([](Receiver<int> rx) -> net::awaitable<std::vector<int>> {
    std::vector<int> values;
    while (auto v = co_await rx.receive()) values.push_back(*v);
    co_return values;
  }(std::move(rx)));
  outside.join();
  ASSERT_TRUE(got && *got);
  std::vector<int> values = **got;
  std::sort(values.begin(), values.end());
  ASSERT_EQ(values.size(), static_cast<std::size_t>((kProducers + 1) * kPerProducer));
  for (std::size_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], static_cast<int>(i));
  EXPECT_FALSE(too_many->load());
}

TEST(ChannelTest, HandOverRunsAWaitingReceiverBeforeReturning) {
  // On a runtime thread, a receiver parked on an idle executor takes the value nested in
  // try_hand_over, before the call returns.
  Runtime rt(1);
  auto seen = rt.block_on([]() -> net::awaitable<std::vector<std::string>> {
    auto [tx, rx] = make_channel<int>(2);
    auto log = std::make_shared<std::vector<std::string>>();
    net::co_spawn(
        co_await net::this_coro::executor,
        [](Receiver<int> rx,
           std::shared_ptr<std::vector<std::string>> log) -> net::awaitable<void> {
          while (auto v = co_await rx.receive()) log->push_back("got " + std::to_string(*v));
        }(std::move(rx), log),
        net::detached);
    co_await sleep_for(10ms);  // the receiver is parked by now
    EXPECT_TRUE(tx.try_hand_over(1));
    log->push_back("handed over");
    EXPECT_TRUE(tx.try_hand_over(2));
    EXPECT_TRUE(tx.try_hand_over(3));
    log->push_back("both handed over");
    co_await sleep_for(10ms);
    co_return *log;
  }());
  ASSERT_TRUE(seen && *seen);
  // Each time the receiver has parked again by the next call, so each value is taken nested.
  EXPECT_EQ(**seen, (std::vector<std::string>{"got 1", "handed over", "got 2", "got 3",
                                              "both handed over"}));
}

TEST(RuntimeTest, DroppingRuntimeDestroysParkedCoroutines) {
  auto [tx, rx] = make_channel<int>(1);
  {
    Runtime rt(2);
    net::co_spawn(
        rt.executor(),
        [](Receiver<int> rx) -> net::awaitable<void> { co_await rx.receive(); }(std::move(rx)),
        net::detached);
    std::this_thread::sleep_for(20ms);
  }
  // The receiver went down with the runtime.
  EXPECT_FALSE(tx.try_send(1));
}

TEST(RuntimeTest, TeardownDestroysAStrandsQueuedCoroutineHoldingTheLastSender) {
  // A coroutine parked on a channel, and one queued behind a busy handler on the same strand
  // that holds the channel's last sender, when the runtime is dropped: destroying the second
  // lets go of the sender, which wakes the first. That wake-up must not destroy the first
  // coroutine inside the channel's lock (where its own destructors take the lock again).
  auto dropped = std::make_shared<std::promise<void>>();
  auto finished = dropped->get_future();
  std::thread([dropped] {
    auto busy = std::make_shared<std::promise<void>>();
    {
      Runtime rt(1);
      auto strand = net::make_strand(rt.executor());
      auto [tx, rx] = make_channel<int>(1);
      net::co_spawn(
          strand,
          [](Receiver<int> rx) -> net::awaitable<void> { co_await rx.receive(); }(std::move(rx)),
          net::detached);
      auto released = busy->get_future().share();
      std::promise<void> started;
      net::post(strand, [released, &started] {
        started.set_value();
        released.wait();
      });
      // The receiver ran first on the strand, so it is parked by now.
      started.get_future().wait();
      net::co_spawn(
          strand,
          [](Sender<int> tx) -> net::awaitable<void> { co_await tx.send(1); }(std::move(tx)),
          net::detached);
      // Lets the strand go once the runtime is stopping, so the sender stays queued.
      std::thread([busy] {
        std::this_thread::sleep_for(100ms);
        busy->set_value();
      }).detach();
    }
    dropped->set_value();
  }).detach();
  EXPECT_EQ(finished.wait_for(5s), std::future_status::ready)
      << "the runtime's teardown did not finish";
}

TEST(RuntimeTest, InterruptedBlockOnReturnsNullopt) {
  Runtime rt(2);
  int polls = 0;
  auto result = rt.block_on(
      []() -> net::awaitable<int> {
        co_await sleep_for(10s);
        co_return 1;
      }(),
      [&] { return ++polls >= 2; }, 5ms);
  EXPECT_FALSE(result.has_value());
}

}  // namespace
}  // namespace quorvel
