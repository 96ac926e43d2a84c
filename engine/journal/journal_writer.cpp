#include "engine/journal/journal_writer.hpp"

namespace quorvel {

JournalWriter::JournalWriter(std::shared_ptr<Journal> journal, std::string run_id, Deliver deliver,
                             std::chrono::microseconds linger, std::size_t group)
    : journal_(std::move(journal)),
      run_id_(std::move(run_id)),
      deliver_(std::move(deliver)),
      linger_(linger),
      group_(group == 0 ? 1 : group),
      thread_([this] { run(); }) {}

JournalWriter::~JournalWriter() { close(); }

void JournalWriter::add(TaskRecord record) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    queued_.push_back(std::move(record));
    // The writer sleeps only on an empty queue, or lingers for a full group.
    wake = queued_.size() == 1 || queued_.size() >= group_;
  }
  if (wake) cv_.notify_one();
}

void JournalWriter::close() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::optional<Error> JournalWriter::error() const {
  std::lock_guard lock(mu_);
  return error_;
}

void JournalWriter::run() {
  std::vector<TaskRecord> taken;
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return closing_ || !queued_.empty(); });
    if (queued_.empty()) return;  // closing, and nothing left
    // A moment for the group to fill: one transaction for many records costs little more
    // than one for a single record.
    if (!closing_ && queued_.size() < group_) {
      cv_.wait_for(lock, linger_, [&] { return closing_ || queued_.size() >= group_; });
    }
    taken.clear();
    taken.swap(queued_);
    lock.unlock();

    Result<void> stored;
    for (const TaskRecord& record : taken) {
      stored = journal_->record_task(run_id_, record);
      if (!stored) break;
    }
    if (stored) stored = journal_->flush();
    if (stored) {
      deliver_(std::move(taken));
      taken = {};
    }

    lock.lock();
    if (!stored && !error_) error_ = stored.error();
  }
}

}  // namespace quorvel
