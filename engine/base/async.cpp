#include "engine/base/async.hpp"

#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <vector>

namespace quorvel::detail {

// Every handler parked on one execution context. At the context's teardown the handlers
// still parked are destroyed, which destroys their coroutines, just as the context destroys
// the operations pending in it.
class ParkingLot : public net::execution_context::service {
 public:
  static net::execution_context::id id;

  explicit ParkingLot(net::execution_context& context) : service(context) {}

  void add(Parked& p) {
    std::lock_guard lock(mu_);
    p.prev = nullptr;
    p.next = head_;
    if (head_) head_->prev = &p;
    head_ = &p;
  }

  void remove(Parked& p) {
    std::lock_guard lock(mu_);
    if (p.prev) {
      p.prev->next = p.next;
    } else if (head_ == &p) {
      head_ = p.next;
    }
    if (p.next) p.next->prev = p.prev;
    p.prev = p.next = nullptr;
  }

 private:
  void shutdown() override {
    std::vector<ParkedHandler> handlers;
    std::vector<net::any_io_executor> work;
    {
      std::lock_guard lock(mu_);
      for (Parked* p = head_; p; p = p->next) {
        std::lock_guard parked_lock(p->mu);
        if (p->handler) handlers.push_back(std::move(*std::exchange(p->handler, std::nullopt)));
        work.push_back(std::move(p->work));
      }
    }
    // Outside the lock: destroying a coroutine removes its own entry.
    handlers.clear();
    work.clear();
  }

  std::mutex mu_;
  Parked* head_ = nullptr;
};

net::execution_context::id ParkingLot::id;

void prepare_parking(net::execution_context& context) { net::use_service<ParkingLot>(context); }

void park(const std::shared_ptr<Parked>& parked, ParkedHandler handler,
          net::any_io_executor executor) {
  // The type-erased handler forwards its coroutine's cancellation to a slot of its own.
  auto slot = handler.get_cancellation_slot();
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<Parked>(parked)](net::cancellation_type) {
      if (auto p = weak.lock()) unpark(*p, net::error::operation_aborted);
    });
  }
  auto& lot = net::use_service<ParkingLot>(net::query(executor, net::execution::context));
  lot.add(*parked);
  std::lock_guard lock(parked->mu);
  parked->lot = &lot;
  parked->handler.emplace(std::move(handler));
  parked->work = std::move(executor);
}

namespace {

// The parked handler and its own executor, taken out once; nullopt when already released.
std::optional<std::pair<ParkedHandler, net::any_io_executor>> take_parked(Parked& parked) {
  std::lock_guard lock(parked.mu);
  if (!parked.handler) return std::nullopt;
  std::pair<ParkedHandler, net::any_io_executor> taken{std::move(*parked.handler),
                                                       std::move(parked.work)};
  parked.handler.reset();
  return taken;
}

}  // namespace

bool unpark(Parked& parked, boost::system::error_code ec) {
  auto taken = take_parked(parked);
  if (!taken) return false;
  // A continuation: queued on the current runtime thread when there is one, so a wake-up
  // between coroutines of one run does not cross threads.
  net::defer(taken->second, [h = std::move(taken->first), ec]() mutable { std::move(h)(ec); });
  return true;
}

bool resume_now(Parked& parked) {
  auto taken = take_parked(parked);
  if (!taken) return false;
  net::dispatch(taken->second, [h = std::move(taken->first)]() mutable {
    std::move(h)(boost::system::error_code());
  });
  return true;
}

void forget(Parked& parked) {
  ParkingLot* lot;
  {
    std::lock_guard lock(parked.mu);
    lot = std::exchange(parked.lot, nullptr);
  }
  if (lot) lot->remove(parked);
}

}  // namespace quorvel::detail
