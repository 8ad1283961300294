// StopSignalHold: a stop signal sent to the process during a hold waits for the last release,
// whichever thread it reaches, then takes its course (the caller's handler once, or the default
// action); the caller's dispositions and mask come back exactly. Each case runs in a forked child
// with a worker thread that lives alongside the holding one and blocks no signal, as a BLAS
// library's workers do.
#include "ChildProcess.h"
#include "StopSignalHold.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace stop_signal_hold_test {

const struct Stop {
    const char* name;
    int signal;
} kStops[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGQUIT", SIGQUIT}};

// What the caller made of the signal before the hold.
enum class Disposition {
    Default,
    Handler,
    Ignored,
    // The caller's handler, and another thread sets a handler of its own during the hold: that
    // one takes the signal at once and stays.
    HandlerSetDuringTheHold,
};

enum class Sender {
    HoldingThreadToItself,   // raise() in the holding thread
    HoldingThreadToProcess,  // kill(getpid()) in the holding thread
    HoldingThreadToWorker,   // pthread_kill() of the worker, asleep, in the holding thread
    WorkerToItself,          // raise() in the worker
    WorkerToProcess,         // kill(getpid()) in the worker
};

struct HoldCase {
    const char* name;
    Disposition disposition;
    Sender sender;
    bool nested = false;        // the signal comes during an inner hold
    bool callerBlocks = false;  // the caller's mask blocks the signal in the holding thread
    bool inForce = true;
};

const HoldCase kCases[] = {
    {"default, raised in the holding thread", Disposition::Default, Sender::HoldingThreadToItself},
    {"default, sent from the holding thread", Disposition::Default, Sender::HoldingThreadToProcess},
    {"default, raised in the worker", Disposition::Default, Sender::WorkerToItself},
    {"default, sent from the worker, nested", Disposition::Default, Sender::WorkerToProcess, true},
    {"default, sent from the holding thread, whose mask blocks it", Disposition::Default,
     Sender::HoldingThreadToProcess, false, true},
    {"default, raised in the worker, not in force", Disposition::Default, Sender::WorkerToItself,
     false, false, false},
    {"handler, raised in the holding thread", Disposition::Handler, Sender::HoldingThreadToItself},
    {"handler, raised in the worker, nested", Disposition::Handler, Sender::WorkerToItself, true},
    {"handler, sent from the worker", Disposition::Handler, Sender::WorkerToProcess},
    {"handler, sent from the holding thread, whose mask blocks it", Disposition::Handler,
     Sender::HoldingThreadToProcess, false, true},
    {"ignored, sent from the holding thread", Disposition::Ignored, Sender::HoldingThreadToProcess},
    {"ignored, raised in the worker, nested", Disposition::Ignored, Sender::WorkerToItself, true},
    {"ignored, sent to the worker", Disposition::Ignored, Sender::HoldingThreadToWorker},
    {"default, sent to the worker", Disposition::Default, Sender::HoldingThreadToWorker},
    {"handler set by another thread during the hold", Disposition::HandlerSetDuringTheHold,
     Sender::WorkerToItself},
};

std::atomic<int> callersHandled{0};
std::atomic<int> othersHandled{0};

void callersHandler(int, siginfo_t*, void*) { callersHandled.fetch_add(1); }
void othersHandler(int) { othersHandled.fetch_add(1); }

// Every stop signal's disposition and the calling thread's mask.
struct SignalState {
    std::array<struct sigaction, 4> actions;
    sigset_t mask;
};

SignalState currentState() {
    SignalState state;
    for (std::size_t k = 0; k < state.actions.size(); ++k) {
        sigaction(kStops[k].signal, nullptr, &state.actions[k]);
    }
    pthread_sigmask(SIG_SETMASK, nullptr, &state.mask);
    return state;
}

bool sameSets(const sigset_t& a, const sigset_t& b) {
    for (int signal = 1; signal < NSIG; ++signal) {
        if (sigismember(&a, signal) != sigismember(&b, signal)) {
            return false;
        }
    }
    return true;
}

// The flags that the C library adds to every disposition it sets (SA_RESTORER on Linux: where a
// handler returns to, which means nothing for a disposition without one).
int flagsOfTheLibrary() {
    struct sigaction asked {};
    asked.sa_handler = SIG_DFL;
    sigemptyset(&asked.sa_mask);
    struct sigaction before;
    struct sigaction set;
    sigaction(SIGURG, &asked, &before);
    sigaction(SIGURG, nullptr, &set);
    sigaction(SIGURG, &before, nullptr);
    return set.sa_flags;
}

// What differs, "" if nothing.
std::string differences(const SignalState& expected, const SignalState& actual) {
    std::string text;
    for (std::size_t k = 0; k < expected.actions.size(); ++k) {
        const struct sigaction& a = expected.actions[k];
        const struct sigaction& b = actual.actions[k];
        const bool withHandler =
            (a.sa_flags & SA_SIGINFO) != 0 || (a.sa_handler != SIG_DFL && a.sa_handler != SIG_IGN);
        const bool sameHandler = (a.sa_flags & SA_SIGINFO) ? a.sa_sigaction == b.sa_sigaction
                                                           : a.sa_handler == b.sa_handler;
        const int ignored = withHandler ? 0 : flagsOfTheLibrary();
        if (!sameHandler || (a.sa_flags & ~ignored) != (b.sa_flags & ~ignored) ||
            !sameSets(a.sa_mask, b.sa_mask)) {
            text += std::string(" the disposition of ") + kStops[k].name;
        }
    }
    if (!sameSets(expected.mask, actual.mask)) {
        text += " the mask";
    }
    return text;
}

// Waits up to five seconds for `done`.
bool waitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

// A thread that idles in short sleeps without blocking any signal, counts the handlers that cut
// a sleep short, and runs what it is given.
class Worker {
public:
    Worker() : thread([this] { idle(); }) {
        waitFor([this] { return started.load(); });
    }
    ~Worker() {
        done = true;
        thread.join();
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void run(const std::function<void()>& work) {
        task = &work;
        waitFor([this] { return task.load() == nullptr; });
    }

    void receive(int signal) { pthread_kill(thread.native_handle(), signal); }

    int interruptions() const { return interrupted.load(); }

private:
    void idle() {
        started = true;
        while (!done) {
            if (const std::function<void()>* work = task.load()) {
                (*work)();
                task = nullptr;
            }
            const timespec pause{0, 1000000};
            if (nanosleep(&pause, nullptr) != 0) {
                interrupted.fetch_add(1);
            }
        }
    }

    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    std::atomic<const std::function<void()>*> task{nullptr};
    std::atomic<int> interrupted{0};
    std::thread thread;
};

bool isPending(int signal) {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, signal) == 1;
}

// The child's side: reports the handlers run at each step ("caller's, other's") and, for a
// process that lives on, whether the state came back.
void holdAndSend(const HoldCase& c, int signal, ChildReport& report) {
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);  // SIGQUIT's default action dumps core
    sigset_t mask;
    sigemptyset(&mask);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    Worker worker;  // started before the caller's mask, which it would inherit

    struct sigaction caller {};
    sigemptyset(&caller.sa_mask);
    if (c.disposition == Disposition::Ignored) {
        caller.sa_handler = SIG_IGN;
    } else if (c.disposition != Disposition::Default) {
        caller.sa_sigaction = callersHandler;
        caller.sa_flags = SA_SIGINFO | SA_RESTART | SA_NODEFER;
        sigaddset(&caller.sa_mask, SIGUSR1);
        sigaddset(&caller.sa_mask, SIGWINCH);
    }
    sigaction(signal, &caller, nullptr);
    sigaddset(&mask, SIGUSR2);  // the caller's own
    if (c.callerBlocks) {
        sigaddset(&mask, signal);
    }
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    SignalState expected = currentState();

    auto handled = [&] {
        return std::to_string(callersHandled.load()) + " " + std::to_string(othersHandled.load());
    };
    StopSignalHold outer(c.nested && c.inForce);  // holds nothing unless nested
    StopSignalHold hold(c.inForce);
    if (c.disposition == Disposition::HandlerSetDuringTheHold) {
        worker.run([&] {
            struct sigaction other {};
            other.sa_handler = othersHandler;
            sigemptyset(&other.sa_mask);
            sigaction(signal, &other, nullptr);
        });
        // Kept at the release.
        for (std::size_t k = 0; k < expected.actions.size(); ++k) {
            if (kStops[k].signal == signal) {
                sigaction(signal, nullptr, &expected.actions[k]);
            }
        }
    }
    switch (c.sender) {
        case Sender::HoldingThreadToItself:
            raise(signal);
            break;
        case Sender::HoldingThreadToProcess:
            kill(getpid(), signal);
            // Until a thread has taken it (or it was discarded), and run a handler.
            waitFor([&] { return !isPending(signal); });
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            break;
        case Sender::HoldingThreadToWorker:
            worker.receive(signal);
            // Until a handler cut its sleep short; an ignored signal cuts nothing short.
            waitFor([&] {
                return worker.interruptions() > 0 || c.disposition == Disposition::Ignored;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            break;
        case Sender::WorkerToItself:
            // Taken by the worker as the call returns.
            worker.run([&] { raise(signal); });
            break;
        case Sender::WorkerToProcess:
            worker.run([&] { kill(getpid(), signal); });
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            break;
    }
    report += "held: " + handled() + "\n";
    if (c.nested) {
        hold.release();
        report += "inner released: " + handled() + "\n";
    }
    report += "releasing\n";
    (c.nested ? outer : hold).release();
    if (c.callerBlocks) {
        // Sent to the process again, for the worker to take.
        waitFor([&] { return callersHandled.load() > 0; });
    }
    report += "released: " + handled() + "\n";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    report += "later: " + handled() + "\n";
    if (c.disposition == Disposition::Ignored) {
        report += "worker interrupted " + std::to_string(worker.interruptions()) + " times\n";
    }
    const std::string changed = differences(expected, currentState());
    report += changed.empty() ? "restored\n" : "changed:" + changed + "\n";
}

// What the child reports; `ends` tells whether the signal ends it.
std::string expectedReport(const HoldCase& c, bool& ends) {
    ends = c.disposition == Disposition::Default;
    if (!c.inForce) {
        return "";  // ended as the signal came
    }
    // Handlers run, the caller's and the other thread's: none before the release but the other
    // thread's, which is not deferred.
    const bool othersRuns = c.disposition == Disposition::HandlerSetDuringTheHold;
    const std::string held = othersRuns ? "0 1" : "0 0";
    std::string report = "held: " + held + "\n";
    if (c.nested) {
        report += "inner released: " + held + "\n";
    }
    report += "releasing\n";
    if (ends) {
        return report;
    }
    const std::string after = c.disposition == Disposition::Handler ? "1 0" : held;
    report += "released: " + after + "\nlater: " + after + "\n";
    if (c.disposition == Disposition::Ignored) {
        report += "worker interrupted 0 times\n";
    }
    return report + "restored\n";
}

// One stop signal per test, so that ctest runs them side by side.
class StopSignalHoldPerSignal : public testing::TestWithParam<Stop> {};

TEST_P(StopSignalHoldPerSignal, AStopSentToTheProcessWaitsForTheLastReleaseThenTakesItsCourse) {
    const Stop& stop = GetParam();
    for (const HoldCase& c : kCases) {
        SCOPED_TRACE(std::string(stop.name) + ", " + c.name);
        bool ends = false;
        const std::string expected = expectedReport(c, ends);
        const ChildOutcome outcome =
            runInChild([&](ChildReport& report) { holdAndSend(c, stop.signal, report); });
        EXPECT_EQ(expected, outcome.report);
        if (ends) {
            EXPECT_TRUE(WIFSIGNALED(outcome.status) && WTERMSIG(outcome.status) == stop.signal)
                << describeStatus(outcome.status);
        } else {
            EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0)
                << describeStatus(outcome.status);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryStop, StopSignalHoldPerSignal, testing::ValuesIn(kStops),
                         [](const testing::TestParamInfo<Stop>& info) {
                             return std::string(info.param.name);
                         });

std::array<std::atomic<int>, NSIG> handledOfEach{};

void countEach(int signal) { handledOfEach[signal].fetch_add(1); }

TEST(StopSignalHold, EveryStopThatCameDuringAHoldIsDeliveredOnceAtTheRelease) {
    const ChildOutcome outcome = runInChild([](ChildReport& report) {
        Worker worker;
        struct sigaction counting {};
        counting.sa_handler = countEach;
        sigemptyset(&counting.sa_mask);
        for (const Stop& stop : kStops) {
            sigaction(stop.signal, &counting, nullptr);
        }
        const SignalState before = currentState();
        auto handled = [] {
            std::string text;
            for (const Stop& stop : kStops) {
                text += std::string(" ") + stop.name + " " +
                        std::to_string(handledOfEach[stop.signal].load());
            }
            return text + "\n";
        };
        {
            StopSignalHold hold;
            worker.run([] {
                for (const Stop& stop : kStops) {
                    kill(getpid(), stop.signal);
                }
            });
            report += "held:" + handled();
        }
        report += "released:" + handled();
        const std::string changed = differences(before, currentState());
        report += changed.empty() ? "restored\n" : "changed:" + changed + "\n";
    });
    EXPECT_EQ(
        "held: SIGINT 0 SIGTERM 0 SIGHUP 0 SIGQUIT 0\n"
        "released: SIGINT 1 SIGTERM 1 SIGHUP 1 SIGQUIT 1\n"
        "restored\n",
        outcome.report);
    EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0)
        << describeStatus(outcome.status);
}

std::atomic<pid_t> handlingThread{0};

void recordHandlingThread(int) { handlingThread.store(gettid()); }

TEST(StopSignalHold, AStopIsDeliveredInTheThreadThatReleasesBeforeTheReleaseReturns) {
    // The hold is taken and released in a second thread while the main thread, which a stop
    // sent to the process reaches first, waits without blocking it: the stop that came during
    // the hold is raised in the releasing thread, not sent to the process again.
    const ChildOutcome outcome = runInChild([](ChildReport& report) {
        struct sigaction recording {};
        recording.sa_handler = recordHandlingThread;
        sigemptyset(&recording.sa_mask);
        sigaction(SIGTERM, &recording, nullptr);
        std::thread releasing([&report] {
            {
                StopSignalHold hold;
                pthread_kill(pthread_self(), SIGTERM);  // recorded at once, in this thread
            }
            report += handlingThread.load() == gettid() ? "in the releasing thread\n"
                      : handlingThread.load() == 0      ? "not yet handled\n"
                                                        : "in another thread\n";
        });
        releasing.join();
    });
    EXPECT_EQ("in the releasing thread\n", outcome.report);
    EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0)
        << describeStatus(outcome.status);
}

std::atomic<int> stopsCounted{0};

void countStop(int) { stopsCounted.fetch_add(1); }

TEST(StopSignalHold, AStopThatLandsOnAThreadInASystemCallLetsTheCallGoOn) {
    // A worker waits in read() on a pipe when a stop reaches it during a hold: the read goes on,
    // and returns the byte written after the stop came; the stop comes at the release.
    const ChildOutcome outcome = runInChild([](ChildReport& report) {
        for (const Stop& stop : kStops) {
            struct sigaction counting {};
            counting.sa_handler = countStop;
            sigemptyset(&counting.sa_mask);
            sigaction(stop.signal, &counting, nullptr);
            int channel[2];
            if (pipe(channel) != 0) {
                report += "no pipe\n";
                return;
            }
            stopsCounted = 0;
            std::string readResult;
            {
                StopSignalHold hold;
                std::thread reader([&] {
                    char byte = 0;
                    const ssize_t n = read(channel[0], &byte, 1);
                    readResult = n == 1 ? std::string("read ") + byte
                                        : std::string("read failed: ") + std::strerror(errno);
                });
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                pthread_kill(reader.native_handle(), stop.signal);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                if (write(channel[1], "x", 1) != 1) {
                    report += "cannot write\n";
                }
                reader.join();
                report += std::string(stop.name) + ": " + readResult + ", " +
                          std::to_string(stopsCounted.load()) + " stops held; ";
            }
            report += std::to_string(stopsCounted.load()) + " after the release\n";
            close(channel[0]);
            close(channel[1]);
        }
    });
    EXPECT_EQ(
        "SIGINT: read x, 0 stops held; 1 after the release\n"
        "SIGTERM: read x, 0 stops held; 1 after the release\n"
        "SIGHUP: read x, 0 stops held; 1 after the release\n"
        "SIGQUIT: read x, 0 stops held; 1 after the release\n",
        outcome.report);
    EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0)
        << describeStatus(outcome.status);
}

}  // namespace stop_signal_hold_test
