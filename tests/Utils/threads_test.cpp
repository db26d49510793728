#include "Utils/threads.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace kestrelvane {
namespace {

TEST(Threads, OsNameIsCutTo15BytesOnACharacterBoundary) {
  EXPECT_EQ(os_thread_name("WS-Connect-ZerodhaBroker"), "WS-Connect-Zero");
  EXPECT_EQ(os_thread_name("Short"), "Short");
  EXPECT_EQ(os_thread_name("ABCDEFGHIJKLMN₹X"), "ABCDEFGHIJKLMN");  // "₹" would straddle byte 15
}

TEST(Threads, NamedThreadKeepsItsFullNameAndReportsEscapes) {
  test::LogCapture capture;
  std::string seen;
  auto t = start_named_thread("BalanceFetchThread", [&] {
    seen = current_thread_name();
    throw std::runtime_error("lost connection");
  });
  t.join();
  EXPECT_EQ(seen, "BalanceFetchThread");
  EXPECT_TRUE(capture.contains("Unhandled exception in thread BalanceFetchThread: lost connection"));
}

}  // namespace
}  // namespace kestrelvane
