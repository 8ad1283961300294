// StopSignalHold across threads: holds of two threads that overlap without nesting, as two files
// written from two threads make them. A stop sent to the process waits for whichever hold ends
// last, comes once, and the caller's dispositions come back. Each case runs in a forked child.
#include "ChildProcess.h"
#include "StopSignalHold.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

namespace stop_signal_hold_edges_test {

std::atomic<int> stopsHandled{0};

void countStop(int) { stopsHandled.fetch_add(1); }

// A thread that runs what it is given, one task at a time, and keeps what the tasks leave (a
// hold, which only the thread that made it may release).
class TaskThread {
public:
    TaskThread() : thread([this] { serve(); }) {}
    ~TaskThread() {
        run(nullptr);
        thread.join();
    }
    TaskThread(const TaskThread&) = delete;
    TaskThread& operator=(const TaskThread&) = delete;

    // Runs `work` in the thread and waits for it; no work ends the thread.
    void run(std::function<void()> work) {
        std::unique_lock<std::mutex> lock(mutex);
        task = std::move(work);
        pending = true;
        changed.notify_all();
        changed.wait(lock, [this] { return !pending; });
    }

private:
    void serve() {
        for (;;) {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [this] { return pending; });
            const bool last = !task;
            if (task) {
                task();
            }
            pending = false;
            changed.notify_all();
            if (last) {
                return;
            }
        }
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::function<void()> task;
    bool pending = false;
    std::thread thread;
};

TEST(StopSignalHoldAcrossThreads, AStopWaitsForTheLastOfTwoOverlappingHolds) {
    const struct {
        const char* name;
        bool firstHolderReleasesFirst;  // not nested: the hold taken first ends first
        bool sentBeforeTheFirstRelease;
    } cases[] = {
        {"first taken, first released; sent during both", true, true},
        {"first taken, first released; sent during the second only", true, false},
        {"first taken, last released; sent during both", false, true},
        {"first taken, last released; sent during the first only", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildOutcome outcome = runInChild([&](ChildReport& report) {
            alarm(10);  // a stop that keeps coming back ends the child
            struct sigaction counting {};
            counting.sa_handler = countStop;
            sigemptyset(&counting.sa_mask);
            sigaction(SIGTERM, &counting, nullptr);
            struct sigaction before;
            sigaction(SIGTERM, nullptr, &before);
            const auto sendStop = [] {
                kill(getpid(), SIGTERM);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            };
            std::optional<StopSignalHold> mine;
            std::optional<StopSignalHold> theirs;
            TaskThread other;
            mine.emplace();
            other.run([&] { theirs.emplace(); });
            if (c.sentBeforeTheFirstRelease) {
                sendStop();
            }
            if (c.firstHolderReleasesFirst) {
                mine.reset();
            } else {
                other.run([&] { theirs.reset(); });
            }
            if (!c.sentBeforeTheFirstRelease) {
                sendStop();
            }
            report += "one hold left: " + std::to_string(stopsHandled.load()) + "\n";
            if (c.firstHolderReleasesFirst) {
                other.run([&] { theirs.reset(); });
            } else {
                mine.reset();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            report += "none left: " + std::to_string(stopsHandled.load()) + "\n";
            struct sigaction after;
            sigaction(SIGTERM, nullptr, &after);
            report += after.sa_handler == before.sa_handler ? "restored\n" : "changed\n";
            // And a stop after the holds takes its course at once.
            kill(getpid(), SIGTERM);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            report += "later: " + std::to_string(stopsHandled.load()) + "\n";
        });
        EXPECT_EQ("one hold left: 0\nnone left: 1\nrestored\nlater: 2\n", outcome.report);
        EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0)
            << describeStatus(outcome.status);
    }
}

}  // namespace stop_signal_hold_edges_test
