#include "StopSignalHold.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <mutex>
#include <pthread.h>
#include <unistd.h>

namespace {

constexpr std::array<int, 4> kStopSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::size_t kStops = kStopSignals.size();

// The recording handler may use only lock-free atomics.
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// The holds of the process. The lock orders the outermost holds' replacing and restoring of the
// dispositions; the recording handler takes no lock.
std::mutex processHoldsLock;
int processHolds = 0;
std::array<struct sigaction, kStops> callerActions;
std::array<bool, kStops> recording{};  // the caller's disposition was replaced
// Set before the dispositions are replaced and cleared after they are restored.
std::atomic<bool> deferring{false};
std::array<std::atomic<int>, kStops> arrivals{};

std::size_t stopIndex(int signal) {
    std::size_t k = 0;
    while (k + 1 < kStops && kStopSignals[k] != signal) {
        ++k;
    }
    return k;
}

// Only notes the arrival, for the release to deliver. A signal that comes in while the release
// restores the dispositions is seen either by the release, which takes the arrivals after it
// stops deferring, or here, after the arrival is noted: whichever takes it sends it on, once.
void recordArrival(int signal) {
    const int savedErrno = errno;
    std::atomic<int>& arrived = arrivals[stopIndex(signal)];
    arrived.store(1);
    if (!deferring.load() && arrived.exchange(0) != 0) {
        kill(getpid(), signal);
    }
    errno = savedErrno;
}

bool isRecording(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == recordArrival;
}

bool isIgnored(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
}

// One system call per signal, and one more at the release: a hold is taken for every change. A
// signal found ignored gets its disposition back at once, and what arrived of it meanwhile is
// dropped.
void deferStopSignals() {
    struct sigaction record {};
    record.sa_handler = recordArrival;
    sigemptyset(&record.sa_mask);
    // The system calls of the thread it lands on go on as if nothing had come.
    record.sa_flags = SA_RESTART;
    deferring.store(true);
    for (std::size_t k = 0; k < kStops; ++k) {
        recording[k] = sigaction(kStopSignals[k], &record, &callerActions[k]) == 0;
        if (recording[k] && isIgnored(callerActions[k])) {
            sigaction(kStopSignals[k], &callerActions[k], nullptr);
            recording[k] = false;
        }
    }
}

void restoreCallerActions() {
    for (std::size_t k = 0; k < kStops; ++k) {
        struct sigaction replaced;
        if (recording[k] && sigaction(kStopSignals[k], &callerActions[k], &replaced) == 0 &&
            !isRecording(replaced)) {
            // Another thread set this during the hold: it is newer than the caller's.
            sigaction(kStopSignals[k], &replaced, nullptr);
        }
    }
    deferring.store(false);
}

// As if the signal came now: in this thread, which runs the caller's handler before it goes on,
// or, where the caller's mask blocks it here, in the process.
void deliver(int signal) {
    sigset_t mask;
    if (pthread_sigmask(SIG_SETMASK, nullptr, &mask) == 0 && sigismember(&mask, signal) == 0) {
        raise(signal);
    } else {
        kill(getpid(), signal);
    }
}

}  // namespace

StopSignalHold::StopSignalHold(bool inForce) : counted(inForce) {
    if (!counted) {
        return;
    }
    std::lock_guard<std::mutex> lock(processHoldsLock);
    if (processHolds++ == 0) {
        deferStopSignals();
    }
}

StopSignalHold::~StopSignalHold() { release(); }

void StopSignalHold::release() {
    if (!counted) {
        return;
    }
    counted = false;
    std::array<bool, kStops> arrived{};
    {
        std::lock_guard<std::mutex> lock(processHoldsLock);
        if (--processHolds == 0) {
            restoreCallerActions();
            for (std::size_t k = 0; k < kStops; ++k) {
                arrived[k] = arrivals[k].exchange(0) != 0 && recording[k];
            }
        }
    }
    for (std::size_t k = 0; k < kStops; ++k) {
        if (arrived[k]) {
            deliver(kStopSignals[k]);
        }
    }
}
