#pragma once

// Stores one run's task records from a thread of its own and hands them on once committed.
//
// The engine's threads only queue a record. The writer takes what has queued, waits a moment
// (up to `linger`) for more while the group is small, stores the group in one transaction and
// then hands it to `deliver`: whoever reads the run is only ever given records already on
// disk, without paying a commit per record or making the engine wait for the disk.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/journal/journal.hpp"

namespace quorvel {

class JournalWriter {
 public:
  using Deliver = std::function<void(std::vector<TaskRecord>)>;

  // `journal` should batch (Durability::Batched): the writer flushes each group itself.
  JournalWriter(std::shared_ptr<Journal> journal, std::string run_id, Deliver deliver,
                std::chrono::microseconds linger = std::chrono::milliseconds(2),
                std::size_t group = 256);
  ~JournalWriter();
  JournalWriter(const JournalWriter&) = delete;
  JournalWriter& operator=(const JournalWriter&) = delete;

  // Queues a record; ignored once closed. Never blocks on the disk.
  void add(TaskRecord record);

  // Stores and delivers every record added so far, then ends the thread. Idempotent.
  void close();

  // The first failure to store a group. A group that failed is not delivered: nobody is told
  // of a record that is not on disk.
  std::optional<Error> error() const;

 private:
  void run();

  const std::shared_ptr<Journal> journal_;
  const std::string run_id_;
  const Deliver deliver_;
  const std::chrono::microseconds linger_;
  const std::size_t group_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<TaskRecord> queued_;
  bool closing_ = false;
  std::optional<Error> error_;
  std::thread thread_;  // last: starts once everything above is ready
};

}  // namespace quorvel
