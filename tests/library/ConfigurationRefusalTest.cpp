// Tests the refusals of several classes' configure: JitterFromRedNoise, Platform, Telescope, Camera
// and PointSpreadFunction (the detector's are in DetectorRefusalTest.cpp).
//
// Configuration values that would make the jitter generator, the platform, the telescope, the
// camera or the PSF meaningless (NaN, infinities, overflowing derived values, values the model
// gives no meaning such as negative light or a declination beyond the poles), end the run
// fatally in the middle of an exposure, or allocate maps that cannot exist are refused by
// `configure` with IllegalArgumentException naming the key and the value, before anything but
// the object's own empty groups is in the output file.
//
// Paths that are not regular files (a FIFO, a device, a directory) are refused where a file is to
// be read or written, at once and with the message of a file that cannot be read.
#include "Camera.h"
#include "ConfigurationParameters.h"
#include "Exceptions.h"
#include "HDF5File.h"
#include "JitterFromRedNoise.h"
#include "Logger.h"
#include "OpticsScratchFiles.h"
#include "Platform.h"
#include "PointSpreadFunction.h"
#include "RefusalSupport.h"
#include "SimulationChain.h"
#include "Sky.h"
#include "Telescope.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace configuration_refusal_test {

constexpr char kConfigurationFile[] = "../testData/input_CameraTest.yaml";

// One refused configuration: the values set and the whole message of the refusal.
struct Refusal {
    ConfigurationOverrides overrides;
    std::string message;
};

// The camera test configuration (a FromFile PSF, a background from the sky model) with the
// overrides. A key ending in "[i]" sets element i of a sequence.
ConfigurationParameters configurationWith(const ConfigurationOverrides& overrides) {
    ConfigurationParameters configuration(kConfigurationFile);
    for (const auto& [key, value] : overrides) {
        const std::size_t bracket = key.find('[');
        if (bracket == std::string::npos) {
            configuration.setParameter(key, value);
        } else {
            YAML::Node sequence = configuration.getNode(key.substr(0, bracket));
            sequence[std::stoi(key.substr(bracket + 1))] = value;
        }
    }
    return configuration;
}

std::string outOfRange(const std::string& owner, const std::string& value, const std::string& key,
                       const std::string& requirement) {
    return owner + ": configuration value " + value + " of \"" + key +
           "\" is out of range: it must be " + requirement + ".";
}

class ConfigurationRefusal : public OpticsScratchFiles {
protected:
    ConfigurationRefusal() : OpticsScratchFiles("configurationRefusal_") {}

    // Runs construct(configuration, file) on a new output file for each case; the refusal must
    // be exactly the case's message, and afterwards the file must hold exactly `expectedFile`.
    template <typename Construct>
    void expectRefusals(const std::vector<Refusal>& cases, Construct construct,
                        const std::vector<std::string>& expectedFile) {
        int row = 0;
        for (const Refusal& c : cases) {
            SCOPED_TRACE(describeOverrides(c.overrides));
            const std::string name = scratch("row" + std::to_string(row++));
            {
                ConfigurationParameters configuration = configurationWith(c.overrides);
                HDF5File file(name, false);
                EXPECT_EQ(c.message, refusalOf([&] { construct(configuration, file); }));
            }
            EXPECT_EQ(expectedFile, hdf5Contents(name));
        }
    }
};

// The chain up to the telescope and the sky, whose objects the camera needs.
using PointingChain = ChainInFrontOfCamera<SkyOrder::afterTelescope>;

TEST_F(ConfigurationRefusal, JitterGeneratorRefusesAmplitudesAndTimeScalesThatAreNotFinite) {
    const std::string owner = "JitterFromRedNoise";
    const std::vector<Refusal> cases = {
        {{{"Platform/JitterYawRms", ".nan"}},
         outOfRange(owner, "nan", "Platform/JitterYawRms", "finite")},
        {{{"Platform/JitterPitchRms", ".inf"}},
         outOfRange(owner, "inf", "Platform/JitterPitchRms", "finite")},
        {{{"Platform/JitterRollRms", "-.inf"}},
         outOfRange(owner, "-inf", "Platform/JitterRollRms", "finite")},
        {{{"Platform/JitterTimeScale", ".inf"}},
         outOfRange(owner, "inf", "Platform/JitterTimeScale", "positive and finite")},
    };
    expectRefusals(cases,
                   [](ConfigurationParameters& configuration, HDF5File&) {
                       JitterFromRedNoise jitter(configuration);
                   },
                   {});
}

TEST_F(ConfigurationRefusal, PlatformRefusesAPointingThatIsNotFinite) {
    const std::vector<Refusal> cases = {
        {{{"ObservingParameters/RApointing", ".nan"}},
         outOfRange("Platform", "nan", "ObservingParameters/RApointing", "finite")},
        {{{"ObservingParameters/DecPointing", "-.inf"}},
         outOfRange("Platform", "-inf", "ObservingParameters/DecPointing", "finite")},
    };
    // The group is created before the configuration is read, and stays empty.
    expectRefusals(cases,
                   [](ConfigurationParameters& configuration, HDF5File& file) {
                       JitterFromRedNoise jitter(configuration);
                       Platform platform(configuration, file, jitter);
                   },
                   {"/ACS (group, 0 attributes)"});
}

TEST_F(ConfigurationRefusal, PlatformRefusesADeclinationBeyondThePoles) {
    const std::string poles = "between -90 and 90 degrees";
    const std::vector<Refusal> cases = {
        {{{"ObservingParameters/DecPointing", "90.5"}},
         outOfRange("Platform", "90.5", "ObservingParameters/DecPointing", poles)},
        {{{"ObservingParameters/DecPointing", "-180"}},
         outOfRange("Platform", "-180", "ObservingParameters/DecPointing", poles)},
    };
    expectRefusals(cases,
                   [](ConfigurationParameters& configuration, HDF5File& file) {
                       JitterFromRedNoise jitter(configuration);
                       Platform platform(configuration, file, jitter);
                   },
                   {"/ACS (group, 0 attributes)"});
}

TEST_F(ConfigurationRefusal, TelescopeRefusesMeaninglessAnglesOpticsAndDriftTimeScales) {
    const std::string owner = "Telescope";
    const std::string drift = "at least 0 s (0 for no drift)";
    const std::vector<Refusal> cases = {
        {{{"Telescope/AzimuthAngle", ".nan"}},
         outOfRange(owner, "nan", "Telescope/AzimuthAngle", "finite")},
        {{{"Telescope/TiltAngle", ".inf"}},
         outOfRange(owner, "inf", "Telescope/TiltAngle", "finite")},
        {{{"Telescope/LightCollectingArea", ".nan"}},
         outOfRange(owner, "nan", "Telescope/LightCollectingArea", "finite")},
        {{{"Telescope/TransmissionEfficiency", ".nan"}},
         outOfRange(owner, "nan", "Telescope/TransmissionEfficiency", "finite")},
        {{{"Telescope/TransmissionEfficiency", "-.inf"}},
         outOfRange(owner, "-inf", "Telescope/TransmissionEfficiency", "finite")},
        // A negative area or transmission would collect negative light.
        {{{"Telescope/LightCollectingArea", "-113.1"}},
         outOfRange(owner, "-113.1", "Telescope/LightCollectingArea", "at least 0")},
        {{{"Telescope/TransmissionEfficiency", "-0.8"}},
         outOfRange(owner, "-0.8", "Telescope/TransmissionEfficiency", "at least 0")},
        // A negative heartbeat could not advance any exposure.
        {{{"Telescope/DriftTimeScale", "-200"}},
         outOfRange(owner, "-200", "Telescope/DriftTimeScale", drift)},
        {{{"Telescope/DriftTimeScale", ".nan"}},
         outOfRange(owner, "nan", "Telescope/DriftTimeScale", drift)},
    };
    // The platform records nothing: the telescope asks it only after its configuration.
    expectRefusals(cases,
                   [](ConfigurationParameters& configuration, HDF5File& file) {
                       JitterFromRedNoise jitter(configuration);
                       Platform platform(configuration, file, jitter);
                       Telescope telescope(configuration, file, platform);
                   },
                   {"/ACS (group, 0 attributes)", "/Telescope (group, 0 attributes)"});
}

TEST_F(ConfigurationRefusal, CameraRefusesMeaninglessOpticsAndAPassbandBeyondTheSolarSpectrum) {
    const std::string owner = "Camera";
    const std::string beyondSpectrum =
        "such that the passband of \"Camera/ThroughputBandwidth\" 400 nm around it, [-200, 200] "
        "nm, lies within the solar spectrum's [199.5, 10075] nm, since the negative "
        "\"ObservingParameters/SkyBackground\" asks for the background of the sky model";
    const std::string widerThanSpectrum =
        "at most 9875.5 nm, the width of the solar spectrum's [199.5, 10075] nm, since the "
        "negative \"ObservingParameters/SkyBackground\" asks for the background of the sky model";
    const std::vector<Refusal> cases = {
        {{{"Camera/PlateScale", ".nan"}}, outOfRange(owner, "nan", "Camera/PlateScale", "finite")},
        {{{"Camera/FocalLength", ".inf"}},
         outOfRange(owner, "inf", "Camera/FocalLength", "finite, also in millimetres")},
        // Finite in metres, infinite in millimetres.
        {{{"Camera/FocalLength", "1e306"}},
         outOfRange(owner, "1e+306", "Camera/FocalLength", "finite, also in millimetres")},
        {{{"Camera/FocalPlaneOrientation", ".nan"}},
         outOfRange(owner, "nan", "Camera/FocalPlaneOrientation", "finite")},
        {{{"Camera/ThroughputBandwidth", ".inf"}},
         outOfRange(owner, "inf", "Camera/ThroughputBandwidth", "finite")},
        {{{"Camera/ThroughputLambdaC", ".nan"}},
         outOfRange(owner, "nan", "Camera/ThroughputLambdaC", "finite")},
        {{{"Camera/FieldDistortion/Coefficients[2]", ".nan"}},
         outOfRange(owner, "[-0.0036696919678, 1.0008542317, nan, 5.7201219949e-06]",
                    "Camera/FieldDistortion/Coefficients", "a list of finite numbers")},
        {{{"Camera/FieldDistortion/InverseCoefficients[0]", ".inf"}},
         outOfRange(owner, "[inf, 1.00110311283, -5.61136295937e-05, -4.311925329e-06]",
                    "Camera/FieldDistortion/InverseCoefficients", "a list of finite numbers")},
        {{{"ObservingParameters/Fluxm0", ".inf"}},
         outOfRange(owner, "inf", "ObservingParameters/Fluxm0", "finite")},
        {{{"ObservingParameters/SkyBackground", ".nan"}},
         outOfRange(owner, "nan", "ObservingParameters/SkyBackground", "finite")},
        {{{"ObservingParameters/SkyBackground", ".inf"}},
         outOfRange(owner, "inf", "ObservingParameters/SkyBackground", "finite")},
        // Values without meaning: no projection, negative light, a polynomial its coefficients
        // cannot fill.
        {{{"Camera/FocalLength", "0"}}, outOfRange(owner, "0", "Camera/FocalLength", "positive")},
        {{{"Camera/FocalLength", "-0.24712595"}},
         outOfRange(owner, "-0.24712595", "Camera/FocalLength", "positive")},
        {{{"Camera/ThroughputBandwidth", "-400"}},
         outOfRange(owner, "-400", "Camera/ThroughputBandwidth", "at least 0")},
        {{{"ObservingParameters/Fluxm0", "-1.00238e8"}},
         outOfRange(owner, "-1.00238e+08", "ObservingParameters/Fluxm0", "at least 0")},
        {{{"Camera/FieldDistortion/Degree", "-1"}},
         outOfRange(owner, "-1", "Camera/FieldDistortion/Degree", "at least 0")},
        {{{"Camera/FieldDistortion/Degree", "4"}},
         outOfRange(owner, "[-0.0036696919678, 1.0008542317, -4.12553764817e-05, 5.7201219949e-06]",
                    "Camera/FieldDistortion/Coefficients",
                    "a list of at least 5 coefficients, one for each power up to "
                    "\"Camera/FieldDistortion/Degree\" 4")},
        // A scalar reads as a list of no coefficients.
        {{{"Camera/FieldDistortion/InverseCoefficients", "0"}},
         outOfRange(owner, "[]", "Camera/FieldDistortion/InverseCoefficients",
                    "a list of at least 4 coefficients, one for each power up to "
                    "\"Camera/FieldDistortion/Degree\" 3")},
        // A band wider than the solar spectrum fits around no centre: its width is named.
        {{{"Camera/ThroughputBandwidth", "1e308"}},
         outOfRange(owner, "1e+308", "Camera/ThroughputBandwidth", widerThanSpectrum)},
        {{{"Camera/ThroughputBandwidth", "9876"}},
         outOfRange(owner, "9876", "Camera/ThroughputBandwidth", widerThanSpectrum)},
        // The sky model's band integral would end the run in the middle of an exposure.
        {{{"Camera/ThroughputLambdaC", "0"}},
         outOfRange(owner, "0", "Camera/ThroughputLambdaC", beyondSpectrum)},
        {{{"Camera/ThroughputLambdaC", "10000"}},
         outOfRange(owner, "10000", "Camera/ThroughputLambdaC",
                    "such that the passband of \"Camera/ThroughputBandwidth\" 400 nm around it, "
                    "[9800, 10200] nm, lies within the solar spectrum's [199.5, 10075] nm, since "
                    "the negative \"ObservingParameters/SkyBackground\" asks for the background "
                    "of the sky model")},
    };
    // The camera's groups are created before its configuration is read and stay empty; the
    // PSF is never made. The platform writes the request of the telescope's construction.
    expectRefusals(
        cases,
        [](ConfigurationParameters& configuration, HDF5File& file) {
            PointingChain chain(configuration, file);
            Camera camera(configuration, file, chain.telescope, chain.sky);
        },
        {"/ACS (group, 0 attributes)", "/ACS/Pitch", "/ACS/PlatformDec", "/ACS/PlatformRA",
         "/ACS/Roll", "/ACS/Time", "/ACS/Yaw", "/Background (group, 0 attributes)",
         "/StarPositions (group, 0 attributes)", "/Telescope (group, 0 attributes)"});
}

TEST_F(ConfigurationRefusal, CameraAcceptsAnyPassbandWhenTheSkyBackgroundIsConfigured) {
    // The band is used only by the sky model's background.
    ConfigurationParameters configuration = configurationWith(
        {{"Camera/ThroughputLambdaC", "0"}, {"ObservingParameters/SkyBackground", "10"}});
    renewOutput("output");
    PointingChain chain(configuration, output);
    EXPECT_EQ("(nothing thrown)",
              refusalOf([&] { Camera camera(configuration, output, chain.telescope, chain.sky); }));
}

TEST_F(ConfigurationRefusal, PsfRefusesMapsWithoutPixelsOrSubPixelsWidthsAndAnglesNotFinite) {
    const std::string owner = "PointSpreadFunction";
    const ConfigurationOverrides gaussian = {{"PSF/Model", "Gaussian"}};
    auto with = [](ConfigurationOverrides overrides, const std::string& key,
                   const std::string& value) {
        overrides.push_back({key, value});
        return overrides;
    };
    const std::vector<Refusal> cases = {
        // Zero sub-pixels per pixel would divide by zero when the map is rebinned.
        {with(gaussian, "SubField/SubPixels", "0"),
         outOfRange(owner, "0", "SubField/SubPixels", "at least 1")},
        // A map of no pixels is empty: the first exposure could not write it.
        {with(gaussian, "PSF/Gaussian/NumberOfPixels", "0"),
         outOfRange(owner, "0", "PSF/Gaussian/NumberOfPixels", "at least 1")},
        // No pixels would give the library's maps no samples per pixel.
        {{{"PSF/FromFile/NumberOfPixels", "0"}},
         outOfRange(owner, "0", "PSF/FromFile/NumberOfPixels", "at least 1")},
        {with(gaussian, "PSF/Gaussian/Sigma", ".inf"),
         outOfRange(owner, "inf", "PSF/Gaussian/Sigma", "finite")},
        {with(gaussian, "PSF/Gaussian/Sigma", ".nan"),
         outOfRange(owner, "nan", "PSF/Gaussian/Sigma", "finite")},
        {{{"PSF/FromFile/DistanceToOA", ".nan"}},
         outOfRange(owner, "nan", "PSF/FromFile/DistanceToOA", "finite")},
        {{{"PSF/FromFile/RotationAngle", ".inf"}},
         outOfRange(owner, "inf", "PSF/FromFile/RotationAngle", "finite")},
    };
    expectRefusals(cases,
                   [](ConfigurationParameters& configuration, HDF5File& file) {
                       PointSpreadFunction psf(configuration, file);
                   },
                   {"/PSF (group, 0 attributes)"});
}

TEST_F(ConfigurationRefusal, PsfRefusesGaussianMapsThatCannotBeAllocated) {
    // 100000 sub-pixels of 5 pixels: three maps of 500000 x 500000 floats, 3e12 bytes.
    ConfigurationParameters configuration =
        configurationWith({{"PSF/Model", "Gaussian"}, {"SubField/SubPixels", "100000"}});
    renewOutput("output");
    const std::string message = refusalOf([&] { PointSpreadFunction psf(configuration, output); });
    const std::string start =
        "PointSpreadFunction: the Gaussian PSF maps of 500000 x 500000 samples "
        "(\"SubField/SubPixels\" 100000 times \"PSF/Gaussian/NumberOfPixels\" 5 per side) need "
        "3e+12 bytes, more than the ";
    const std::string end = " bytes of memory available to this process.";
    expectFramedMessage(message, start, end);
}

TEST_F(ConfigurationRefusal, JitterUpdateOfTooManyStepsIsRefusedBeforeTheFirstStep) {
    // A heartbeat of 5e-14 s: a step of 2 s would take 4e13 steps.
    ConfigurationParameters tiny = configurationWith({{"Platform/JitterTimeScale", "1e-12"}});
    JitterFromRedNoise jitter(tiny);
    const std::string message =
        "JitterFromRedNoise: a time step of 2 s in steps of 5e-14 s (\"Platform/JitterTimeScale\" "
        "1e-12 s / 20) takes 4e+13 time steps, more than the 1e+09 that a run can take; lengthen "
        "\"Platform/JitterTimeScale\" or ask for the pointing at shorter intervals.";
    ASSERT_EQ(message, refusalWithinSeconds(20, [&] { jitter.getNextYawPitchRoll(2.0); }));
    EXPECT_EQ(message, refusalOf([&] { jitter.getNextYawPitchRoll(2.0); }));

    // Nothing was stepped or drawn: the next answers are those of a fresh generator.
    JitterFromRedNoise fresh(tiny);
    for (const double dt : {0.0, 1e-13, 1e-11}) {
        SCOPED_TRACE("dt = " + std::to_string(dt));
        EXPECT_EQ(fresh.getNextYawPitchRoll(dt), jitter.getNextYawPitchRoll(dt));
    }
}

// The regular expression that matches the text as it stands.
std::string literally(const std::string& text) {
    std::string pattern;
    for (const char c : text) {
        if (std::string("\\.^$|()[]{}*+?").find(c) != std::string::npos) {
            pattern += '\\';
        }
        pattern += c;
    }
    return pattern;
}

// Paths that are not regular files, each given where a file is to be read or written. A FIFO
// without a writer blocks an open for reading until one comes and /dev/zero reads without end,
// so each use runs in a death test's child that an alarm ends, and must be refused well within
// the alarm.
TEST_F(ConfigurationRefusal, PathsThatAreNotRegularFilesAreRefusedAtOnce) {
    constexpr unsigned int kAlarmSeconds = 5;   // ends a child whose open blocks
    // A refusal takes milliseconds; the death test's child of an instrumented build takes up to
    // a second to start.
    constexpr double kMostSecondsPerUse = 3.0;

    // Removed here, not by the scratch files, whose removal tests the path first.
    struct RemovedAtEnd {
        std::vector<std::string> paths;
        ~RemovedAtEnd() {
            for (const std::string& path : paths) {
                std::error_code ignored;
                std::filesystem::remove(path, ignored);
            }
        }
    } made;
    const std::string prefix = inWorkingDirectory(testScratchName("configurationRefusal_"));
    const std::string fifo = prefix + "_fifo";
    const std::string directory = prefix + "_directory";
    made.paths = {fifo, directory};
    std::filesystem::remove(fifo);
    std::filesystem::remove(directory);
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    ASSERT_EQ(0, mkdir(directory.c_str(), 0700));
    const std::string device = "/dev/zero";
    const bool haveDevice = std::filesystem::is_character_file(device);
    // Why each path cannot be read, as the configuration and the PSF library name it.
    const auto whyNot = [&](const std::string& path) -> std::string {
        return path == fifo     ? "it is a FIFO, not a regular file"
               : path == device ? "it is a character device, not a regular file"
                                : "it is a directory";
    };

    // The PSF writes its group into an output file of its own for each path.
    const struct {
        const char* use;
        std::function<void(const std::string& path, const std::string& output)> open;
        std::function<std::string(const std::string& path)> message;
    } uses[] = {
        {"configuration file",
         [](const std::string& path, const std::string&) { ConfigurationParameters read(path); },
         [&](const std::string& path) {
             return "ConfigurationParameters: File (" + path +
                    ") passed as an argument to ConfigurationParameters cannot be read: " +
                    whyNot(path) + ".";
         }},
        {"star catalogue",
         [](const std::string& path, const std::string&) {
             ConfigurationParameters configuration;
             configuration.setParameter("ObservingParameters/StarCatalogFile", path);
             Sky sky(configuration);
         },
         [](const std::string& path) {
             return "Sky: Cannot open star catalog file " + path + ": not a regular file";
         }},
        {"PSF library",
         [](const std::string& path, const std::string& outputName) {
             ConfigurationParameters configuration =
                 configurationWith({{"PSF/FromFile/Filename", path}});
             HDF5File output(outputName, false);
             PointSpreadFunction psf(configuration, output);
         },
         [&](const std::string& path) {
             return "PointSpreadFunction: trying to load the PSF HDF5 file (" + path +
                    "), but it cannot be read: " + whyNot(path) + ".";
         }},
        {"output file opened to read",
         [](const std::string& path, const std::string&) { HDF5File opened(path, true); },
         [](const std::string& path) {
             return "HDF5File::open(): cannot open HDF5 file " + path + ": not a regular file";
         }},
        {"output file opened to write",
         [](const std::string& path, const std::string&) { HDF5File opened(path, false); },
         [](const std::string& path) {
             return "HDF5File::open(): cannot open HDF5 file " + path + ": not a regular file";
         }},
    };
    int outputs = 0;
    for (const std::string& path : {fifo, device, directory}) {
        if (path == device && !haveDevice) {
            continue;
        }
        for (const auto& use : uses) {
            SCOPED_TRACE(std::string(use.use) + " " + path);
            const std::string output = scratch("output" + std::to_string(++outputs));
            const auto start = std::chrono::steady_clock::now();
            // Every refusal logs its message at ERROR, the catalogue's before it ends the run.
            EXPECT_EXIT(
                {
                    alarm(kAlarmSeconds);
                    Log.addOutputStream(std::cerr, Logger::ERROR);
                    try {
                        use.open(path, output);
                    } catch (const std::exception&) {
                        std::_Exit(1);
                    }
                    std::_Exit(0);
                },
                testing::ExitedWithCode(1), literally("ERROR   " + use.message(path)));
            const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
            EXPECT_LT(seconds.count(), kMostSecondsPerUse);
        }
    }

    // A symbolic link counts as the file it names.
    const std::string link = prefix + "_link.yaml";
    made.paths.push_back(link);
    std::filesystem::remove(link);
    ASSERT_EQ(0, symlink(std::filesystem::absolute(kConfigurationFile).c_str(), link.c_str()));
    EXPECT_EQ("(nothing thrown)", refusalOf([&] { ConfigurationParameters read(link); }));
}

}  // namespace configuration_refusal_test
