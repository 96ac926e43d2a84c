#pragma once

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <future>

namespace quorvel::testing {

// Waits (up to five seconds) for a coroutine's completion handler to report, and checks that
// the coroutine ended by cancellation: boost::system::system_error with operation_aborted.
inline void expect_cancelled(std::future<std::exception_ptr> finished) {
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  std::exception_ptr error = finished.get();
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
  }
}

}  // namespace quorvel::testing
