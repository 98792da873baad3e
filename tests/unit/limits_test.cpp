// The product's time limits, as the shipped program is built with them.

#include "local/limits.hpp"

#include <gtest/gtest.h>

namespace orvel::local {
namespace {

using namespace std::chrono_literals;

TEST(Limits, ShippedTableHoldsTheRuntimeLimits) {
    EXPECT_EQ(k_limits.request_read, 5s);
    EXPECT_EQ(k_limits.reply_write, 10s);
    EXPECT_EQ(k_limits.engine_readiness, 180s);
    EXPECT_EQ(k_limits.readiness_poll, 100ms);
    EXPECT_EQ(k_limits.idle, 300s);
    EXPECT_EQ(k_limits.job, 900s);
    EXPECT_EQ(k_limits.owner_exit, 10s);
}

}  // namespace
}  // namespace orvel::local
