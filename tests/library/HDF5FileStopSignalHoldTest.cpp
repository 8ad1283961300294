// Stop signals that HDF5File holds during a change (suite HDF5FileStopSignalHold), in this
// process: a stop asked for during a change comes once it is written out, and the caller's signal
// mask comes back exactly. StopSignalHold itself: StopSignalHoldTest.cpp.
#include "HDF5File.h"
#include "HDF5FileWalk.h"
#include "StopPointWriterFixture.h"

#include <armadillo>
#include <gtest/gtest.h>
#include <hdf5.h>

#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <signal.h>

namespace hdf5_file_stop_signal_hold_test {

using namespace stop_point_writer_fixture;

// Adds nothing to StopPointWriterFixture; the tests write to its fileName and remove it between
// signals.
class HDF5FileStopSignalHold : public StopPointWriterFixture {};

// Written from the signal handler and read by the test body, so it is volatile std::sig_atomic_t;
// reset to 0 before each signal.
volatile std::sig_atomic_t stopsSeen = 0;

void countStop(int) { stopsSeen = stopsSeen + 1; }

TEST_F(HDF5FileStopSignalHold, AStopAskedForDuringAChangeComesAfterItIsWrittenOut) {
    const struct {
        const char* name;
        int signal;
    } stops[] = {
        {"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGQUIT", SIGQUIT}};
    for (const auto& stop : stops) {
        SCOPED_TRACE(stop.name);
        std::remove(fileName.c_str());
        struct sigaction handler {};
        handler.sa_handler = countStop;
        sigemptyset(&handler.sa_mask);
        struct sigaction previous {};
        // With countStop installed, a released stop is counted instead of ending the test process;
        // the previous action is put back once the case is checked.
        ASSERT_EQ(0, sigaction(stop.signal, &handler, &previous));
        stopsSeen = 0;
        {
            HDF5File file(fileName, false);
            arma::Mat<float> image(4, 3, arma::fill::value(2.5f));
            // The batch is opened before any change, so the group, the image and the raised signal
            // all fall within one change.
            HDF5File::Batch batch(file, "the test's image");
            file.createGroup("/Images");
            raise(stop.signal);
            file.writeArray("/Images", "image00", image);
            // Still 0: the stop raised inside the batch is held, not delivered, while the change
            // is under way.
            EXPECT_EQ(0, stopsSeen);
            batch.writeOut();
            // writeOut releases the hold and the stop arrives exactly once, after the image is
            // written out.
            EXPECT_EQ(1, stopsSeen);
        }
        sigaction(stop.signal, &previous, nullptr);
        EXPECT_EQ("", unreadableParts(fileName));
        const hid_t file = H5Fopen(fileName.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
        EXPECT_GT(H5Lexists(file, "/Images/image00", H5P_DEFAULT), 0);
        H5Fclose(file);
    }
}

TEST_F(HDF5FileStopSignalHold, AChangeRestoresTheCallersSignalMaskExactly) {
    sigset_t before;
    sigemptyset(&before);
    sigaddset(&before, SIGUSR2);  // the caller's own
    // One signal of HDF5File's own and one it never touches, so the check covers both kinds.
    sigaddset(&before, SIGHUP);   // already held by the caller: stays held
    sigset_t saved;
    ASSERT_EQ(0, pthread_sigmask(SIG_SETMASK, &before, &saved));
    {
        HDF5File file(fileName, false);
        file.createGroup("/G");
        double value = 1.0;
        file.writeArray("/G", "d", &value, 1);
    }
    sigset_t after;
    // Puts the saved mask back and receives in `after` the mask left by the change, which must
    // match `before` for every signal from 1 to NSIG - 1.
    pthread_sigmask(SIG_SETMASK, &saved, &after);
    for (int signal = 1; signal < NSIG; ++signal) {
        SCOPED_TRACE(signal);
        EXPECT_EQ(sigismember(&before, signal), sigismember(&after, signal));
    }
}

}  // namespace hdf5_file_stop_signal_hold_test
