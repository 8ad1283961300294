// Defers the stop signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT) of the whole process while a change
// that must not be cut short is made: `kill PID` or a batch system's time limit is delivered to
// any thread that does not block it (a BLAS library's workers, say), not only to the one making
// the change.
//
// The outermost hold replaces the disposition of each stop signal that the caller does not ignore
// by a handler that only records its arrival, in whichever thread it lands (its system calls go
// on: SA_RESTART). The outermost release puts back the dispositions it found (the same struct
// sigaction; the C library marks each disposition it sets with its restorer flag), then lets each
// signal that arrived take its course: in the releasing thread, which runs the caller's handler
// or ends by the default action before release() returns, or, where the caller's mask blocks it
// there, sent to the process again. No signal mask is changed. A signal the caller ignores stays
// ignored. Nor is a signal held that every thread blocks and a thread takes with sigwait(): it is
// never delivered, so its disposition is not consulted, and the waiting thread gets it during
// the change; such a caller must itself wait for the change to end before it stops.
//
// Unlike an undisturbed delivery: a signal that arrived more than once during a hold comes once;
// a handler of SA_SIGINFO sees a signal that this process sent itself; a disposition that another
// thread sets during a hold ends the deferral of that signal and is kept at the release. A signal
// that another thread has taken but not yet recorded when the release restores the dispositions
// comes once, a moment after the release, from the recording handler.
#ifndef STOP_SIGNAL_HOLD_H
#define STOP_SIGNAL_HOLD_H

class StopSignalHold {
public:
    // Holds for its lifetime, or until release(); a hold made with inForce false holds nothing
    // (durability switched off). Holds nest, also across threads: the signals wait for the last
    // hold in force. Released by the thread that made it. A disposition that cannot be replaced
    // is left as it is.
    explicit StopSignalHold(bool inForce = true);
    ~StopSignalHold();
    void release();
    StopSignalHold(const StopSignalHold&) = delete;
    StopSignalHold& operator=(const StopSignalHold&) = delete;

private:
    bool counted;  // one of the holds in force
};

#endif
