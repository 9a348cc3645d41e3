#include "platform/stop_signals.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace kovalin::platform::stop_signals {
namespace {

// One test: the request is the process's own, and a second test in the same
// process would find the first one's.
TEST(StopSignals, EitherSignalBecomesOneRequestAndTheProcessGoesOn) {
  ASSERT_FALSE(requested().has_value());
  ASSERT_TRUE(install().has_value());
  // A second call changes nothing and does not fail.
  ASSERT_TRUE(install().has_value());

  ASSERT_EQ(std::raise(SIGINT), 0);
  EXPECT_EQ(wait(), SIGINT);
  EXPECT_EQ(requested(), std::optional<int>(SIGINT));

  // Still routed (the default would end this process), and the first
  // request stands.
  ASSERT_EQ(std::raise(SIGTERM), 0);
  request(SIGTERM);
  EXPECT_EQ(wait(), SIGINT);
  EXPECT_EQ(requested(), std::optional<int>(SIGINT));
}

}  // namespace
}  // namespace kovalin::platform::stop_signals
