// The detector's refusals: configuration values that are not finite, overflow where they are
// used, have no meaning, end the run in the middle of an exposure or ask for maps that cannot be
// allocated are refused by `configure` before the detector writes anything; photon noise of a
// mean that the 64-bit deviates cannot hold, and exposures that are not finite, negative or take
// more time steps than a run can, are refused before anything is drawn, stepped or written. Calls
// that loop forever without the refusal run in a child process that an alarm ends.
#include "BehaviourChains.h"
#include "ConfigurationChecks.h"
#include "ConfigurationParameters.h"
#include "Detector.h"
#include "Exceptions.h"
#include "HDF5File.h"
#include "MapComparison.h"
#include "ProbeDetector.h"
#include "RefusalSupport.h"
#include "SimulationChain.h"
#include "TestScratch.h"

#include <armadillo>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace detector_refusal_test {

constexpr unsigned int kAlarmSeconds = 20;  // far beyond any refusal, far below a hang

std::string number(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

std::string outOfRange(const std::string& value, const std::string& key,
                       const std::string& requirement) {
    return "Detector: configuration value " + value + " of \"" + key +
           "\" is out of range: it must be " + requirement + ".";
}

// A rank-1 dataset of doubles ("/Group/name") of a closed HDF5 file; none if it is absent (a
// writer that recorded nothing writes nothing).
std::vector<double> readDoubles(const std::string& fileName, const std::string& path) {
    HDF5File file(fileName, true);
    std::vector<double> values;
    const std::size_t slash = path.rfind('/');
    const std::string group = path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    if (file.hasDataset(group, name)) {
        file.readArray(group, name, values);
    }
    return values;
}

// The chain in front of the detector on a configuration of its own and an output file.
using Chain = OwningChain<ChainUpToCamera<>>;

class DetectorRefusal : public testing::Test {
protected:
    void SetUp() override { scratchFiles.setPrefix(testScratchName("detectorRefusal_") + "_"); }

    void TearDown() override {
        chains.clear();
        scratchFiles.removeAll();
    }

    ConfigurationParameters configurationWith(const ConfigurationOverrides& overrides) {
        return behaviour.configurationWith(overrides);
    }

    // Once the last chain is gone: the output holds the sky background of one exposure of 5 s
    // at 10 photons per pixel and second, and of no other.
    void expectBackgroundOfOneExposure(const std::string& outputFile) {
        chains.back().reset();
        HDF5File file(outputFile, true);
        std::vector<double> background;
        file.readArray("Background", "skyBackground", background);
        EXPECT_EQ(std::vector<double>({50.0}), background);
    }

    Chain& makeChain(const ConfigurationOverrides& overrides = {}) {
        chains.push_back(behaviour.make<ChainUpToCamera<>>(overrides));
        return *chains.back();
    }

    ScratchFiles scratchFiles;
    BehaviourChains behaviour{scratchFiles};
    std::vector<std::unique_ptr<Chain>> chains;
};

// The detector's groups: none of them may exist after a refused construction.
const char* const kDetectorGroups[] = {"Images",    "BiasMaps",   "SmearingMaps",
                                       "Flatfield", "Vignetting", "SubPixelImages"};

TEST_F(DetectorRefusal, ConfigurationValuesThatAreNotFiniteOverflowOrHaveNoMeaningAreRefused) {
    const std::string single =
        "finite and at most 3.4028235e+38 in magnitude, the single-precision range of the maps";
    const std::string readoutNoise =
        "at least 0 and at most 3.4028234663852886e+37, so that its deviates fit the "
        "single-precision maps";
    const std::string pixelSize =
        "positive and at most 1e+154 micrometres, so that the pixel area stays finite";
    const std::string readoutTime = "finite and at least 0 s";
    // The doubles next to the ends of [0, 1], as texts that read back as them.
    const std::string belowZero = ConfigurationChecks::formatNumber(std::nextafter(0.0, -1.0));
    const std::string aboveOne = ConfigurationChecks::formatNumber(std::nextafter(1.0, 2.0));
    ASSERT_EQ(std::nextafter(0.0, -1.0), configurationWith({{"CCD/FlatfieldPtPNoise", belowZero}})
                                             .getDouble("CCD/FlatfieldPtPNoise"));
    ASSERT_EQ(std::nextafter(1.0, 2.0), configurationWith({{"CCD/FlatfieldPtPNoise", aboveOne}})
                                            .getDouble("CCD/FlatfieldPtPNoise"));
    const std::string subPixelMapSides =
        "small enough for a sub-pixel map of at most 2147483647 rows and columns";
    const struct {
        ConfigurationOverrides overrides;
        std::string message;
    } cases[] = {
        // Values outside the range that the model gives a meaning.
        {{{"CCD/Gain", "0"}}, outOfRange("0", "CCD/Gain", "at least 1")},
        {{{"CCD/PixelSize", "0.0"}}, outOfRange("0", "CCD/PixelSize", pixelSize)},
        {{{"CCD/CTEMean", "1.5"}}, outOfRange("1.5", "CCD/CTEMean", "between 0 and 1")},
        {{{"CCD/CTEMean", "-0.1"}}, outOfRange("-0.1", "CCD/CTEMean", "between 0 and 1")},
        {{{"CCD/ReadoutNoise", "-1.0"}}, outOfRange("-1", "CCD/ReadoutNoise", readoutNoise)},
        {{{"CCD/FullWellSaturation", "-5"}},
         outOfRange("-5", "CCD/FullWellSaturation", "at least 0")},
        {{{"CCD/DigitalSaturation", "-1"}},
         outOfRange("-1", "CCD/DigitalSaturation", "at least 0")},
        {{{"CCD/ElectronicOffset", "-1"}}, outOfRange("-1", "CCD/ElectronicOffset", "at least 0")},
        {{{"SubField/ZeroPointRow", "-1"}},
         outOfRange("-1", "SubField/ZeroPointRow", "at least 0")},
        {{{"SubField/NumRows", "0"}}, outOfRange("0", "SubField/NumRows", "at least 1")},
        {{{"SubField/NumColumns", "-3"}}, outOfRange("-3", "SubField/NumColumns", "at least 1")},
        {{{"SubField/NumBiasPrescanRows", "-1"}},
         outOfRange("-1", "SubField/NumBiasPrescanRows", "at least 0")},
        {{{"SubField/SubPixels", "0"}}, outOfRange("0", "SubField/SubPixels", "at least 1")},
        // 10 pixels of 3 x 10^8 sub-pixels pass the int sizes of the sub-pixel map.
        {{{"SubField/SubPixels", "300000000"}},
         outOfRange("300000000", "SubField/SubPixels", subPixelMapSides)},
        // A count that is not a whole number is refused as the configuration reads it, at the
        // key's place in detectorBehaviour.yaml.
        {{{"SubField/NumRows", "2.5"}},
         "(another exception: yaml-cpp: error at line 88, column 14: bad conversion)"},
        // Values that are not finite, or overflow where they are used.
        {{{"CCD/OriginOffsetX", ".nan"}}, outOfRange("nan", "CCD/OriginOffsetX", "finite")},
        {{{"CCD/OriginOffsetY", "-.inf"}}, outOfRange("-inf", "CCD/OriginOffsetY", "finite")},
        {{{"CCD/Orientation", ".nan"}}, outOfRange("nan", "CCD/Orientation", "finite")},
        {{{"CCD/PixelSize", ".inf"}}, outOfRange("inf", "CCD/PixelSize", pixelSize)},
        // Its square, and with it the pixel's solid angle, would be infinite.
        {{{"CCD/PixelSize", "1e300"}}, outOfRange("1e+300", "CCD/PixelSize", pixelSize)},
        {{{"CCD/QuantumEfficiency", ".nan"}}, outOfRange("nan", "CCD/QuantumEfficiency", single)},
        // Infinite once rounded to single precision, as the pixel map is multiplied.
        {{{"CCD/QuantumEfficiency", "1e39"}}, outOfRange("1e+39", "CCD/QuantumEfficiency", single)},
        // A negative efficiency would turn the charge negative.
        {{{"CCD/QuantumEfficiency", "-0.9"}},
         outOfRange("-0.9", "CCD/QuantumEfficiency", "at least 0")},
        {{{"CCD/QuantumEfficiency", "-1e-30"}},
         outOfRange("-1e-30", "CCD/QuantumEfficiency", "at least 0")},
        {{{"CCD/ReadoutNoise", ".inf"}}, outOfRange("inf", "CCD/ReadoutNoise", readoutNoise)},
        {{{"CCD/ReadoutNoise", "1e300"}}, outOfRange("1e+300", "CCD/ReadoutNoise", readoutNoise)},
        {{{"CCD/ReadoutTime", ".nan"}}, outOfRange("nan", "CCD/ReadoutTime", readoutTime)},
        {{{"CCD/ReadoutTime", ".inf"}}, outOfRange("inf", "CCD/ReadoutTime", readoutTime)},
        // The next exposure would start in the past, which the telescope ends fatally.
        {{{"CCD/ReadoutTime", "-4"}}, outOfRange("-4", "CCD/ReadoutTime", readoutTime)},
        {{{"CCD/FlatfieldPtPNoise", ".nan"}}, outOfRange("nan", "CCD/FlatfieldPtPNoise", single)},
        {{{"CCD/FlatfieldPtPNoise", "-1e39"}},
         outOfRange("-1e+39", "CCD/FlatfieldPtPNoise", single)},
        // The flat field spans [1 - p, 1]: beyond 1 its responses turn negative, below 0 the
        // span turns upside down.
        {{{"CCD/FlatfieldPtPNoise", belowZero}},
         outOfRange(belowZero, "CCD/FlatfieldPtPNoise", "between 0 and 1")},
        {{{"CCD/FlatfieldPtPNoise", aboveOne}},
         outOfRange(aboveOne, "CCD/FlatfieldPtPNoise", "between 0 and 1")},
        {{{"CCD/FlatfieldPtPNoise", "1e6"}},
         outOfRange("1e+06", "CCD/FlatfieldPtPNoise", "between 0 and 1")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describeOverrides(c.overrides));
        Chain& chain = makeChain();
        ConfigurationParameters configuration = configurationWith(c.overrides);
        EXPECT_EQ(c.message,
                  refusalOf([&] { Detector detector(configuration, chain.file, chain.camera); }));
        for (const char* group : kDetectorGroups) {
            EXPECT_FALSE(chain.file.hasGroup(group)) << group;
        }
        // The refused configuration wrote nothing: a detector can still be made on the file.
        EXPECT_EQ("(nothing thrown)", refusalOf([&] {
                      Detector detector(chain.configuration, chain.file, chain.camera);
                  }));
    }
}

TEST_F(DetectorRefusal, LargestAcceptedValuesStillMakeADetector) {
    const ConfigurationOverrides cases[] = {{{"CCD/PixelSize", "1e154"}},
                                            {{"CCD/QuantumEfficiency", "3.4e38"}},
                                            {{"CCD/ReadoutNoise", "3.4e37"}},
                                            {{"CCD/ReadoutTime", "0"}},
                                            {{"CCD/FlatfieldPtPNoise", "0"}},
                                            {{"CCD/FlatfieldPtPNoise", "1"}}};
    for (const ConfigurationOverrides& overrides : cases) {
        SCOPED_TRACE(describeOverrides(overrides));
        Chain& chain = makeChain();
        ConfigurationParameters configuration = configurationWith(overrides);
        EXPECT_EQ("(nothing thrown)",
                  refusalOf([&] { Detector detector(configuration, chain.file, chain.camera); }));
    }
}

TEST_F(DetectorRefusal, MapsThatCannotBeAllocatedAreRefusedWithTheirSizes) {
    const struct {
        ConfigurationOverrides overrides;
        std::string start;
    } cases[] = {
        {{{"SubField/NumRows", "100000"}, {"SubField/NumColumns", "100000"}},
         "Detector: the maps of a sub-field of 100000 x 100000 pixels with 4 x 4 sub-pixels each "
         "(400000 x 400000 sub-pixels), 2 bias and 3 smearing rows (1.360002e+12 bytes kept, "
         "2.5600064e+12 of the flat field's transform grid) need 3.9200084e+12 bytes, more than "
         "the "},
        {{{"SubField/SubPixels", "100000"}},
         "Detector: the maps of a sub-field of 10 x 10 pixels with 100000 x 100000 sub-pixels each "
         "(1000000 x 1000000 sub-pixels), 2 bias and 3 smearing rows (8.000000001e+12 bytes "
         "kept, 1.6000016e+13 of the flat field's transform grid) need 2.4000016001e+13 bytes, "
         "more than the "},
        // With convolution an exposure is the fullest moment: the convolver's grids of 400010 x
        // 400010 (half the PSF of 5 pixels of 4 x 4 sub-pixels on each side) beside the copy of
        // the sub-pixel image.
        {{{"SubField/NumRows", "100000"},
          {"SubField/NumColumns", "100000"},
          {"CCD/IncludeConvolution", "yes"}},
         "Detector: the maps of a sub-field of 100000 x 100000 pixels with 4 x 4 sub-pixels each "
         "(400000 x 400000 sub-pixels), 2 bias and 3 smearing rows (1.360002e+12 bytes kept, "
         "4.48023360304e+12 of the convolver's grids, 6.4e+11 of the copy of the sub-pixel image "
         "that each exposure writes) need 6.48023560304e+12 bytes, more than the "},
    };
    const std::string end = " bytes of memory available to this process.";
    for (const auto& c : cases) {
        SCOPED_TRACE(describeOverrides(c.overrides));
        // The PSF of the chain keeps its own 4 sub-pixels; only the detector is asked for more.
        Chain& chain = makeChain();
        ConfigurationParameters configuration = configurationWith(c.overrides);
        const std::string message =
            refusalOf([&] { Detector detector(configuration, chain.file, chain.camera); });
        expectFramedMessage(message, c.start, end);
        for (const char* group : kDetectorGroups) {
            EXPECT_FALSE(chain.file.hasGroup(group)) << group;
        }
    }
}

TEST_F(DetectorRefusal, MapsThatFitOnlyWithoutTheAllocationsOfAnExposureAreRefused) {
    // Sub-fields whose kept maps and construction fit in this machine's memory M, but not what
    // an exposure adds beside them. Without the refusal the detector is built (in a child that
    // an alarm ends) and its exposure fails in the middle of the run.
    const double memory = ConfigurationChecks::availableMemoryBytes();
    ASSERT_TRUE(std::isfinite(memory));
    auto count = [](double value) { return std::to_string(static_cast<long long>(value)); };
    // Smearing rows of 1000 columns that take 0.55 M, written through a copy as large.
    const double smearingRows = std::ceil(0.55 * memory / 4000.0);
    // A sub-pixel map of 10 x 10 pixels of S x S sub-pixels whose construction (two maps and the
    // flat field's grid of four times their size) takes 0.75 M; the convolver's grids of about
    // eleven times the map (the PSF of 5 pixels widens them by a quarter) come on top from the
    // first exposure.
    const double subPixels = std::ceil(std::sqrt(0.75 * memory / 24.0 / 100.0));
    // A single column of rows whose maps and grid take 0.25 M; the work space of charge-transfer
    // inefficiency needs about 200 bytes a row beside them.
    const double cteRows = std::ceil(0.25 * memory / 48.0);
    const struct {
        ConfigurationOverrides overrides;
        std::string start;
        std::string largest;
    } cases[] = {
        {{{"SubField/NumColumns", "1000"},
          {"SubField/SubPixels", "1"},
          {"SubField/NumSmearingOverscanRows", count(smearingRows)}},
         "Detector: the maps of a sub-field of 10 x 1000 pixels with 1 x 1 sub-pixels each (10 x "
         "1000 sub-pixels), 2 bias and " +
             count(smearingRows) + " smearing rows (",
         ConfigurationChecks::formatNumber(4000.0 * smearingRows) +
             " of the copy of the smearing map that each exposure writes) need "},
        {{{"SubField/SubPixels", count(subPixels)}, {"CCD/IncludeConvolution", "yes"}},
         "Detector: the maps of a sub-field of 10 x 10 pixels with " + count(subPixels) + " x " +
             count(subPixels) + " sub-pixels each (" + count(10 * subPixels) + " x " +
             count(10 * subPixels) + " sub-pixels), 2 bias and 3 smearing rows (",
         " of the convolver's grids, "},
        {{{"SubField/NumRows", count(cteRows)},
          {"SubField/NumColumns", "1"},
          {"SubField/SubPixels", "1"},
          {"CCD/IncludeCTIeffects", "yes"}},
         "Detector: the maps of a sub-field of " + count(cteRows) +
             " x 1 pixels with 1 x 1 sub-pixels each (" + count(cteRows) +
             " x 1 sub-pixels), 2 bias and 3 smearing rows (",
         " of the work space of charge-transfer inefficiency) need "},
    };
    const std::string end = " bytes of memory available to this process.";
    for (const auto& c : cases) {
        SCOPED_TRACE(describeOverrides(c.overrides));
        Chain& chain = makeChain();
        ConfigurationParameters configuration = configurationWith(c.overrides);
        const std::string message = refusalWithinSeconds(
            kAlarmSeconds, [&] { Detector detector(configuration, chain.file, chain.camera); });
        expectFramedMessage(message, c.start, end);
        EXPECT_NE(std::string::npos, message.find(c.largest)) << message;
        for (const char* group : kDetectorGroups) {
            EXPECT_FALSE(chain.file.hasGroup(group)) << group;
        }
    }
}

TEST_F(DetectorRefusal, MapsBeyondTheMemoryLimitOfTheProcessAreRefusedAtOnce) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#else
    // 10^8 smearing rows of 8 columns take 3.2 GB, and the copy written of them as much again:
    // more than a process limited to 2 GiB can have, on a machine of any size. Without the limit
    // in the count, the exposure ran out of memory after a minute.
    const rlim_t limit = rlim_t{2} << 30;
    Chain& chain = makeChain();
    ConfigurationParameters configuration = configurationWith(
        {{"SubField/NumColumns", "8"}, {"SubField/NumSmearingOverscanRows", "100000000"}});
    const std::string message = refusalWithinSeconds(kAlarmSeconds, [&] {
        const rlimit memory{limit, limit};
        setrlimit(RLIMIT_AS, &memory);
        ProbeDetector detector(configuration, chain.file, chain.camera);
        detector.takeExposure(0.0, 1.0);
    });
    EXPECT_NE(std::string::npos, message.find("100000000 smearing rows")) << message;
    EXPECT_NE(std::string::npos,
              message.find(" bytes, more than the " +
                           ConfigurationChecks::formatNumber(static_cast<double>(limit)) +
                           " bytes of memory available to this process."))
        << message;
#endif
}

TEST_F(DetectorRefusal, PhotonNoiseOfAMeanThatCannotBeDrawnIsRefusedBeforeAnyDraw) {
    constexpr float kLargest = 9.2233715e18f;  // the largest float below 2^63
    const std::string limit =
        " photons is not a finite number below 2^63 = "
        "9.223372036854776e+18, the range of the 64-bit deviates.";
    const struct {
        const char* map;
        float mean;
        arma::uword row, column;
        std::string message;
    } cases[] = {
        // The draw would never return.
        {"pixel", 1e30f, 3, 4,
         "Detector: cannot add photon noise to element (3, 4) of the pixel map: its mean of "
         "1e+30" +
             limit},
        {"pixel", std::numeric_limits<float>::infinity(), 3, 4,
         "Detector: cannot add photon noise to element (3, 4) of the pixel map: its mean of inf" +
             limit},
        {"pixel", std::numeric_limits<float>::quiet_NaN(), 3, 4,
         "Detector: cannot add photon noise to element (3, 4) of the pixel map: its mean of nan" +
             limit},
        {"pixel", -std::numeric_limits<float>::infinity(), 3, 4,
         "Detector: cannot add photon noise to element (3, 4) of the pixel map: its mean of -inf" +
             limit},
        {"pixel", 9.223372e18f, 3, 4,
         "Detector: cannot add photon noise to element (3, 4) of the pixel map: its mean of "
         "9.223372e+18" +
             limit},
        {"smearing", 1e20f, 1, 4,
         "Detector: cannot add photon noise to element (1, 4) of the smearing map: its mean of "
         "1e+20" +
             limit},
        // The last elements, after the blocks of 16 that the check takes at a time.
        {"pixel", 1e30f, 9, 9,
         "Detector: cannot add photon noise to element (9, 9) of the pixel map: its mean of "
         "1e+30" +
             limit},
        {"smearing", std::numeric_limits<float>::quiet_NaN(), 2, 9,
         "Detector: cannot add photon noise to element (2, 9) of the smearing map: its mean of "
         "nan" +
             limit},
    };
    const arma::Mat<float> pixels = arma::randu<arma::Mat<float>>(10, 10) * 1000.0f;
    const arma::Mat<float> smearing = arma::randu<arma::Mat<float>>(3, 10) * 1000.0f;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.map) + " map, mean " + number(c.mean));
        Chain& chain = makeChain();
        ProbeDetector detector(chain.configuration, chain.file, chain.camera);
        arma::Mat<float> badPixels = pixels;
        arma::Mat<float> badSmearing = smearing;
        (std::string(c.map) == "pixel" ? badPixels : badSmearing)(c.row, c.column) = c.mean;
        detector.setSubfield(badPixels);
        detector.presetSmearing(badSmearing);

        const std::string answer =
            refusalWithinSeconds(kAlarmSeconds, [&] { detector.addPhotonNoise(); });
        EXPECT_EQ(c.message, answer);
        if (answer != c.message) {
            continue;  // the call may not return
        }
        // Now known not to hang: refused here too, with both maps and the engine unchanged.
        EXPECT_EQ(c.message, refusalOf([&] { detector.addPhotonNoise(); }));
        EXPECT_TRUE(bitIdentical(badPixels, detector.getSubfield()));
        EXPECT_TRUE(bitIdentical(badSmearing, detector.smearing()));

        // The same draws follow as from a detector that never saw the refused maps.
        Chain& freshChain = makeChain();
        ProbeDetector fresh(freshChain.configuration, freshChain.file, freshChain.camera);
        arma::Mat<float> drawable = pixels;
        drawable(3, 4) = kLargest;
        for (ProbeDetector* d : {&detector, &fresh}) {
            d->setSubfield(drawable);
            d->presetSmearing(smearing);
            d->addPhotonNoise();
        }
        EXPECT_TRUE(bitIdentical(fresh.getSubfield(), detector.getSubfield()));
        EXPECT_TRUE(bitIdentical(fresh.smearing(), detector.smearing()));
        EXPECT_GT(detector.getSubfield()(3, 4), 9e18f);
    }
}

TEST_F(DetectorRefusal, ExposuresThatAreNotFiniteOrTakeTooManyStepsAreRefusedBeforeTheFirstStep) {
    const std::string tooMany =
        " time steps, more than the 1e+09 that a run can take; shorten the "
        "exposure or lengthen \"Telescope/DriftTimeScale\".";
    const struct {
        ConfigurationOverrides overrides;
        double exposureTime;  // [s]
        std::string message;
    } cases[] = {
        {{},
         std::numeric_limits<double>::infinity(),
         "Camera: cannot expose the detector for an exposure time of inf s: it must be finite."},
        {{},
         -std::numeric_limits<double>::infinity(),
         "Camera: cannot expose the detector for an exposure time of -inf s: it must be finite."},
        {{},
         std::numeric_limits<double>::quiet_NaN(),
         "Camera: cannot expose the detector for an exposure time of nan s: it must be finite."},
        // A heartbeat of 2 s.
        {{},
         1e12,
         "Camera: an exposure time of 1e+12 s in time steps of 2 s (the telescope's heartbeat "
         "interval, \"Telescope/DriftTimeScale\" / 20) takes 5e+11" +
             tooMany},
        // Half a step more than the most a run can take is one step too many.
        {{},
         2000000001.0,
         "Camera: an exposure time of 2000000001 s in time steps of 2 s (the telescope's "
         "heartbeat interval, \"Telescope/DriftTimeScale\" / 20) takes 1000000001" +
             tooMany},
        {{{"Telescope/DriftTimeScale", "1e-12"}},
         5.0,
         "Camera: an exposure time of 5 s in time steps of 5e-14 s (the telescope's heartbeat "
         "interval, \"Telescope/DriftTimeScale\" / 20) takes 1e+14" +
             tooMany},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describeOverrides(c.overrides) + "exposure time " + number(c.exposureTime));
        Chain& chain = makeChain(c.overrides);
        Detector detector(chain.configuration, chain.file, chain.camera);
        const std::string answer = refusalWithinSeconds(
            kAlarmSeconds, [&] { detector.takeExposure(0.0, c.exposureTime); });
        EXPECT_EQ(c.message, answer);
        if (answer != c.message) {
            continue;  // the exposure may not end
        }
        EXPECT_EQ(c.message, refusalOf([&] { detector.takeExposure(0.0, c.exposureTime); }));
        EXPECT_FALSE(chain.file.hasDataset("/Images", "image000000"));

        // Nothing was stepped: the next exposure is the first, and may start at 0 s.
        if (c.overrides.empty()) {
            EXPECT_EQ(5.0 + 4.0, detector.takeExposure(0.0, 5.0));
            EXPECT_TRUE(chain.file.hasDataset("/Images", "image000000"));
        }
    }
}

TEST_F(DetectorRefusal, ExposuresReadOutAtNoFiniteTimeOrRatioAreRefusedBeforeAnythingOfThem) {
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    auto endOf = [](const std::string& start, const std::string& exposure,
                    const std::string& readout, const std::string& end) {
        return "Detector: cannot take an exposure starting at " + start +
               " s with an exposure time of " + exposure +
               " s and a read-out time (\"CCD/ReadoutTime\") of " + readout +
               " s: the end of its read-out, " + end + " s, must be finite.";
    };
    auto smearOf = [](const std::string& exposure, const std::string& readout) {
        return "Detector: cannot apply open-shutter smearing to an exposure time of " + exposure +
               " s with a read-out time (\"CCD/ReadoutTime\") of " + readout +
               " s: their ratio, inf in single precision, must be finite.";
    };
    const ConfigurationOverrides hugeReadout = {{"CCD/ReadoutTime", "1e308"}};
    const ConfigurationOverrides smearing = {{"CCD/IncludeOpenShutterSmearing", "yes"}};
    const struct {
        ConfigurationOverrides overrides;
        bool afterAnExposure;  // of 5 s from 0 s, whose read-out end starts the refused one
        double startTime, exposureTime;  // [s]; the start unless after an exposure
        std::string message;
    } cases[] = {
        // The first ends at 1e308 s, the next one would end at infinity.
        {hugeReadout, true, 0.0, 5.0, endOf("1e+308", "5", "1e+308", "inf")},
        {{}, false, kInfinity, 5.0, endOf("inf", "5", "4", "inf")},
        {{}, false, -kInfinity, 5.0, endOf("-inf", "5", "4", "-inf")},
        {{}, false, std::numeric_limits<double>::quiet_NaN(), 5.0, endOf("nan", "5", "4", "nan")},
        // The smear adds the ratio of read-out to exposure time in single precision.
        {{{"CCD/ReadoutTime", "1e308"}, {"CCD/IncludeOpenShutterSmearing", "yes"}},
         false,
         0.0,
         5.0,
         smearOf("5", "1e+308")},
        // Finite in double precision (4e+44), not in single.
        {smearing, false, 0.0, 1e-44, smearOf("1e-44", "4")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describeOverrides(c.overrides) + "start " + number(c.startTime) + ", exposure time " +
                     number(c.exposureTime));
        // The exposure before, if any, then the refused one; returns the closed output file.
        auto expose = [&](bool refused) {
            Chain& chain = makeChain(c.overrides);
            const std::string outputFile = scratchFiles.back();
            {
                Detector detector(chain.configuration, chain.file, chain.camera);
                double startTime = c.startTime;
                if (c.afterAnExposure) {
                    startTime = detector.takeExposure(0.0, 5.0);
                    EXPECT_EQ(1e308, startTime);
                }
                if (refused) {
                    const std::string answer = refusalWithinSeconds(
                        kAlarmSeconds, [&] { detector.takeExposure(startTime, c.exposureTime); });
                    EXPECT_EQ(c.message, answer);
                    // Known not to hang, it runs here too.
                    if (answer == c.message) {
                        EXPECT_EQ(c.message, refusalOf([&] {
                                      detector.takeExposure(startTime, c.exposureTime);
                                  }));
                    }
                }
            }
            chains.back().reset();
            return outputFile;
        };
        // Nothing of the refused exposure is recorded: neither its maps nor the camera's, the
        // telescope's or the platform's records.
        const std::string refused = expose(true);
        const std::string without = expose(false);
        EXPECT_EQ(hdf5Contents(without), hdf5Contents(refused));
        for (const char* dataset : {"/Background/skyBackground", "/Telescope/Time", "/ACS/Time"}) {
            SCOPED_TRACE(dataset);
            EXPECT_EQ(readDoubles(without, dataset), readDoubles(refused, dataset));
        }
        EXPECT_EQ(c.afterAnExposure ? std::vector<double>({50.0}) : std::vector<double>(),
                  readDoubles(refused, "/Background/skyBackground"));
    }
}

TEST_F(DetectorRefusal, NegativeExposureTimesAreRefusedBeforeAnythingOfTheExposure) {
    const std::string message =
        "Camera: cannot expose the detector for an exposure time of -5 s: it must be at least 0.";
    const struct {
        const char* call;
        void (*expose)(Chain& chain, Detector& detector);
    } cases[] = {
        {"takeExposure", [](Chain&, Detector& detector) { detector.takeExposure(0.0, -5.0); }},
        {"exposeDetector",
         [](Chain& chain, Detector& detector) {
             chain.camera.exposeDetector(detector, 0.0, -5.0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        Chain& chain = makeChain();
        const std::string outputFile = scratchFiles.back();
        {
            Detector detector(chain.configuration, chain.file, chain.camera);
            EXPECT_EQ(message, refusalOf([&] { c.expose(chain, detector); }));
            EXPECT_FALSE(chain.file.hasDataset("/Images", "image000000"));
            // Nothing ran backwards: the next exposure is the first, and may start at 0 s.
            EXPECT_EQ(5.0 + 4.0, detector.takeExposure(0.0, 5.0));
        }
        // The camera recorded the background of the exposure taken (10 photons per pixel and
        // second), and none of the refused one.
        expectBackgroundOfOneExposure(outputFile);
    }
}

TEST_F(DetectorRefusal, AnExposureRefusedByTheCameraLeavesNothingPendingOfTheOneBefore) {
    // Dropping the pending records after the refusal must not take the records of the exposure
    // before it.
    Chain& chain = makeChain();
    const std::string outputFile = scratchFiles.back();
    {
        Detector detector(chain.configuration, chain.file, chain.camera);
        chain.camera.exposeDetector(detector, 0.0, 5.0);
        Camera::ExposureCommit refused(chain.camera);
        EXPECT_EQ(
            "Camera: cannot expose the detector for an exposure time of -5 s: it must be at "
            "least 0.",
            refusalOf([&] { chain.camera.exposeDetector(detector, 10.0, -5.0); }));
    }
    expectBackgroundOfOneExposure(outputFile);
}

TEST_F(DetectorRefusal, AnExposureDroppedTakesOnlyItsOwnRecords) {
    // A second commit that ends with nothing pending finds nothing to drop: the exposure before
    // keeps its own.
    Chain& chain = makeChain();
    const std::string outputFile = scratchFiles.back();
    {
        Detector detector(chain.configuration, chain.file, chain.camera);
        chain.camera.exposeDetector(detector, 0.0, 5.0);
        {
            Camera::ExposureCommit dropped(chain.camera);
            chain.camera.exposeDetector(detector, 10.0, 5.0);
        }
        Camera::ExposureCommit empty(chain.camera);
    }
    expectBackgroundOfOneExposure(outputFile);
}

TEST_F(DetectorRefusal, QuantumEfficiencyOf1e30EndsTheExposureWithARefusalOfThePhotonNoise) {
    // 10 photons per pixel and second for 5 s, times 1e30, before the photon noise.
    Chain& chain =
        makeChain({{"CCD/QuantumEfficiency", "1e30"}, {"CCD/IncludePhotonNoise", "yes"}});
    Detector detector(chain.configuration, chain.file, chain.camera);
    const std::string message =
        "Detector: cannot add photon noise to element (0, 0) of the pixel map: its mean of "
        "5e+31 photons is not a finite number below 2^63 = 9.223372036854776e+18, the "
        "range of the 64-bit deviates.";
    ASSERT_EQ(message,
              refusalWithinSeconds(kAlarmSeconds, [&] { detector.takeExposure(0.0, 5.0); }));
    EXPECT_EQ(message, refusalOf([&] { detector.takeExposure(0.0, 5.0); }));
    EXPECT_FALSE(chain.file.hasDataset("/Images", "image000000"));
}

}  // namespace detector_refusal_test
