// One exposure, one commit: the camera holds its records of an exposure taken through a detector
// pending, and the detector commits them once the exposure's maps are written. An exposure whose
// maps cannot be written, or whose read-out is refused, leaves nothing in any of the camera's
// histories (star positions, star catalogue, sky background); the exposure before keeps its own.
#include "Camera.h"
#include "DetectorBehaviourFixture.h"
#include "Exceptions.h"
#include "HDF5File.h"
#include "ProbeDetector.h"
#include "RefusalSupport.h"

#include <armadillo>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace camera_exposure_commit_test {

using detector_behaviour::Chain;

// The camera's histories in a closed output file; empty where a dataset is absent.
struct CameraHistories {
    std::vector<double> startTimes;
    std::vector<double> backgrounds;
    std::vector<unsigned int> catalogueStars;
    std::vector<double> fluxes;  // of the stars of each exposure group, one after the other
    std::vector<double> xPositions;
};

CameraHistories historiesIn(const std::string& outputFile) {
    HDF5File file(outputFile, true);
    CameraHistories histories;
    if (file.hasDataset("/StarPositions", "Time")) {
        file.readArray("/StarPositions", "Time", histories.startTimes);
    }
    for (std::size_t k = 0; k < histories.startTimes.size(); ++k) {
        char group[48];
        std::snprintf(group, sizeof group, "/StarPositions/Exposure%06zu", k);
        std::vector<double> flux, x;
        file.readArray(group, "flux", flux);
        file.readArray(group, "xFPmm", x);
        histories.fluxes.insert(histories.fluxes.end(), flux.begin(), flux.end());
        histories.xPositions.insert(histories.xPositions.end(), x.begin(), x.end());
    }
    if (file.hasDataset("/StarCatalog", "starIDs")) {
        file.readArray("/StarCatalog", "starIDs", histories.catalogueStars);
    }
    file.readArray("/Background", "skyBackground", histories.backgrounds);
    return histories;
}

class CameraExposureCommit : public detector_behaviour::DetectorBehaviour {
protected:
    // One time step per exposure (no drift), a star on the map that a second star, off the
    // field, does not join in the catalogue group.
    ConfigurationOverrides starOnTheMap() {
        return {{"ObservingParameters/StarCatalogFile",
                 writeStarCatalogue({{22, 22, 8.0}, {0, 0, -9.0}})},
                {"Telescope/DriftTimeScale", "0"}};
    }
};

TEST_F(CameraExposureCommit, AnExposureKeepsItsCameraRecordsOnlyOnceItsMapsAreWritten) {
    arma::Mat<float> obstacle(1, 1, arma::fill::zeros);
    const struct {
        const char* name;
        // Done to the chain before the second exposure, at 10 s; it is refused unless kept.
        std::function<void(Chain&, RefusingDetector&)> before;
        bool kept;
    } cases[] = {
        {"maps written", [](Chain&, RefusingDetector&) {}, true},
        {"image in the way",
         [&](Chain& chain, RefusingDetector&) {
             chain.file.writeArray("/Images", "image000001", obstacle);
         },
         false},
        {"sub-pixel map in the way, after the image",
         [&](Chain& chain, RefusingDetector&) {
             chain.file.writeArray("/SubPixelImages", "subPixelImage000001", obstacle);
         },
         false},
        {"read-out refused", [](Chain&, RefusingDetector& detector) { detector.refuse = true; },
         false},
    };
    const ConfigurationOverrides overrides = starOnTheMap();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto chain = makeChain(overrides, false);
        const std::string outputFile = scratchFiles.back();
        {
            RefusingDetector detector(chain->configuration, chain->file, chain->camera);
            detector.takeExposure(0.0, 5.0);
            c.before(*chain, detector);
            if (c.kept) {
                detector.takeExposure(10.0, 5.0);
            } else {
                EXPECT_ANY_THROW(detector.takeExposure(10.0, 5.0));
            }
        }
        chain.reset();

        const CameraHistories histories = historiesIn(outputFile);
        const std::vector<double> times =
            c.kept ? std::vector<double>{0.0, 10.0} : std::vector<double>{0.0};
        EXPECT_EQ(times, histories.startTimes);
        EXPECT_EQ(times.size(), histories.fluxes.size());
        EXPECT_EQ(std::vector<double>(times.size(), 50.0), histories.backgrounds);
        EXPECT_EQ(std::vector<unsigned int>({0}), histories.catalogueStars);
    }
}

TEST_F(CameraExposureCommit, CommittedExposuresOfOneStartTimeAddUpAsExposuresTakenWithoutOne) {
    // Three exposures from 0 s share one record: taken without a commit, or the last two held
    // in one commit, committed, and committed again with nothing new.
    const ConfigurationOverrides overrides = starOnTheMap();
    auto historiesOf = [&](bool committed) {
        auto chain = makeChain(overrides);
        const std::string outputFile = scratchFiles.back();
        Camera& camera = chain->camera;
        Detector& detector = *chain->detector;
        camera.exposeDetector(detector, 0.0, 5.0);
        if (committed) {
            Camera::ExposureCommit commit(camera);
            camera.exposeDetector(detector, 0.0, 3.0);
            camera.exposeDetector(detector, 0.0, 4.0);
            commit.commit();
            commit.commit();
        } else {
            camera.exposeDetector(detector, 0.0, 3.0);
            camera.exposeDetector(detector, 0.0, 4.0);
        }
        chain.reset();
        return historiesIn(outputFile);
    };
    const CameraHistories expected = historiesOf(false);
    const CameraHistories committed = historiesOf(true);
    ASSERT_EQ(std::vector<double>({0.0}), expected.startTimes);
    ASSERT_EQ(1u, expected.fluxes.size());
    EXPECT_EQ(std::vector<double>({50.0, 30.0, 40.0}), expected.backgrounds);
    EXPECT_EQ(expected.startTimes, committed.startTimes);
    EXPECT_EQ(expected.fluxes, committed.fluxes);
    EXPECT_EQ(expected.xPositions, committed.xPositions);
    EXPECT_EQ(expected.backgrounds, committed.backgrounds);
}

TEST_F(CameraExposureCommit, OneCommitAtATimeAndTheRecordsHeldGoWithIt) {
    auto chain = makeChain(starOnTheMap());
    const std::string outputFile = scratchFiles.back();
    {
        Camera::ExposureCommit commit(chain->camera);
        EXPECT_THROW(Camera::ExposureCommit(chain->camera), std::logic_error);
        chain->camera.exposeDetector(*chain->detector, 0.0, 5.0);
    }
    // The one open commit ended without committing: a new one may open, and nothing was kept.
    { Camera::ExposureCommit next(chain->camera); }
    chain.reset();
    const CameraHistories histories = historiesIn(outputFile);
    EXPECT_TRUE(histories.startTimes.empty());
    EXPECT_TRUE(histories.backgrounds.empty());
    EXPECT_TRUE(histories.catalogueStars.empty());
}

}  // namespace camera_exposure_commit_test
