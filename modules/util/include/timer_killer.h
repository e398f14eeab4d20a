// An interruptible sleep shared by a worker thread and the threads that stop
// it. A stop is final: once killed, every wait returns false at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace Util {

class TimerKiller {
public:
    // Sleeps for `duration` on the steady clock. Returns true when the time
    // passed without a stop, false as soon as a stop is seen (also when it came
    // before the call). Spurious wake-ups go back to waiting.
    template <class Rep, class Period>
    bool wait_for(const std::chrono::duration<Rep, Period>& duration) {
        std::unique_lock<std::mutex> lock(mutex_);
        return !cv_.wait_for(lock, duration, [this] { return killed_; });
    }

    // Sets the stop flag and wakes every waiter.
    void kill() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            killed_ = true;
        }
        cv_.notify_all();
    }

private:
    std::condition_variable cv_;
    std::mutex mutex_;
    bool killed_ = false;  // guarded by mutex_
};

}  // namespace Util
