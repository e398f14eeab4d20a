#include "timer_killer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(TimerKiller, ElapsedWaitReturnsTrue) {
    Util::TimerKiller killer;
    EXPECT_TRUE(killer.wait_for(1ms));
    EXPECT_TRUE(killer.wait_for(std::chrono::seconds(0)));
}

TEST(TimerKiller, StopIsFinal) {
    Util::TimerKiller killer;
    killer.kill();
    // A stop before the wait ends every later wait, however long.
    EXPECT_FALSE(killer.wait_for(std::chrono::hours(1)));
    EXPECT_FALSE(killer.wait_for(std::chrono::hours(1)));
}

TEST(TimerKiller, StopWakesAWaiter) {
    Util::TimerKiller killer;
    bool result = true;
    std::thread waiter([&] { result = killer.wait_for(std::chrono::hours(1)); });
    killer.kill();  // before or during the wait: either way it ends now
    waiter.join();
    EXPECT_FALSE(result);
}

}  // namespace
