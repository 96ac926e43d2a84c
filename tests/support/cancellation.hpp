#pragma once

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <optional>

namespace quorvel::testing {

// The error code of the exception a coroutine ended with: nullopt without one, a generic
// failure for anything but a system_error. Call it in the completion handler, on the thread
// that ran the coroutine: the exception object must not be read on another thread while the
// coroutine's side may still be dropping its reference to it.
inline std::optional<boost::system::error_code> ended_with(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code();
  } catch (...) {
    return boost::system::errc::make_error_code(boost::system::errc::io_error);
  }
}

// Waits (up to five seconds) for the outcome that ended_with() reported, and checks that the
// coroutine ended by cancellation.
inline void expect_cancelled(std::future<std::optional<boost::system::error_code>> finished) {
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const std::optional<boost::system::error_code> code = finished.get();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, boost::asio::error::operation_aborted);
}

}  // namespace quorvel::testing
