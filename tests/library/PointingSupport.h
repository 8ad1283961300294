#pragma once

// Support of the pointing-chain behaviour tests (jitter generator, platform, telescope): a
// configuration holding every key they read, angle helpers, a scripted jitter generator and a
// fixture with scratch HDF5 files named after the test.
#include "ConfigurationParameters.h"
#include "FileUtilities.h"
#include "HDF5File.h"
#include "JitterGenerator.h"
#include "LogCapture.h"
#include "TestScratch.h"

#include <armadillo>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace pointing_behaviour {

constexpr double kAngleTolerance = 1e-12;  // [rad]
constexpr double kArcsecondsPerDegree = 3600.0;

using Settings = std::map<std::string, std::string>;
using YawPitchRoll = std::tuple<double, double, double>;

// Every key the jitter generator, the platform and the telescope read, with plain values.
inline Settings pointingSettings() {
    return {
        {"Platform/JitterYawRms", "1.0"},
        {"Platform/JitterPitchRms", "2.0"},
        {"Platform/JitterRollRms", "3.0"},
        {"Platform/JitterTimeScale", "100"},
        {"RandomSeeds/JitterSeed", "1234"},
        {"Platform/UseJitter", "yes"},
        {"ObservingParameters/RApointing", "30"},
        {"ObservingParameters/DecPointing", "-40"},
        {"Telescope/AzimuthAngle", "0"},
        {"Telescope/TiltAngle", "0"},
        {"Telescope/LightCollectingArea", "1131"},
        {"Telescope/TransmissionEfficiency", "0.8"},
        {"Telescope/DriftYawRms", "0"},
        {"Telescope/DriftPitchRms", "0"},
        {"Telescope/DriftRollRms", "0"},
        {"Telescope/DriftTimeScale", "0"},
    };
}

// A configuration without a file holding the settings, with the overrides applied and one key
// left out if omittedKey names it.
inline ConfigurationParameters makeConfiguration(const Settings& overrides = {},
                                                 const std::string& omittedKey = "") {
    Settings settings = pointingSettings();
    for (const auto& entry : overrides) {
        settings[entry.first] = entry.second;
    }
    ConfigurationParameters configuration;
    for (const auto& entry : settings) {
        if (entry.first != omittedKey) {
            configuration.setParameter(entry.first, entry.second);
        }
    }
    return configuration;
}

inline std::string number(double value) {
    std::ostringstream text;
    text.precision(17);
    text << value;
    return text.str();
}

inline arma::vec unitVector(double ra, double dec) {
    return {std::cos(ra) * std::cos(dec), std::sin(ra) * std::cos(dec), std::sin(dec)};
}

// Great-circle distance [rad], well conditioned also for tiny and near-antipodal angles.
inline double angularDistance(double ra1, double dec1, double ra2, double dec2) {
    const arma::vec a = unitVector(ra1, dec1);
    const arma::vec b = unitVector(ra2, dec2);
    return std::atan2(arma::norm(arma::cross(a, b)), arma::dot(a, b));
}

inline int countLinesStartingWith(const std::string& prefix) {
    const std::vector<std::string> lines = capturedLines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.compare(0, prefix.size(), prefix) == 0;
    }));
}

// A jitter generator that returns scripted angles (the last one repeatedly) and records the
// time steps it was asked for.
class ScriptedJitter : public JitterGenerator {
public:
    explicit ScriptedJitter(std::vector<YawPitchRoll> script = {YawPitchRoll(0.0, 0.0, 0.0)})
        : script(script) {}

    double getHeartbeatInterval() override { return kHeartbeatInterval; }

    YawPitchRoll getNextYawPitchRoll(double dt) override {
        const YawPitchRoll angles = script[std::min(requestedSteps.size(), script.size() - 1)];
        requestedSteps.push_back(dt);
        return angles;
    }

    static constexpr double kHeartbeatInterval = 42.0;  // [s]
    std::vector<YawPitchRoll> script;
    std::vector<double> requestedSteps;  // [s]
};

// Gives each test its own scratch HDF5 files, named after the test, and deletes them afterwards.
class PointingBehaviour : public testing::Test {
protected:
    void SetUp() override {
        const std::string name = scratchName("output");
        FileUtilities::remove(name);  // left behind by an interrupted run
        hdf5File.open(name, false);
    }

    void TearDown() override {
        hdf5File.close();
        for (const std::string& name : scratchNames) {
            FileUtilities::remove(name);
        }
    }

    std::string scratchName(const std::string& tag) {
        const std::string name =
            suiteAndTestScratchName("pointingBehaviour_") + "_" + tag + ".hdf5";
        scratchNames.push_back(name);
        return name;
    }

    std::vector<double> readHistory(const std::string& group, const std::string& dataset) {
        std::vector<double> values;
        hdf5File.readArray(group, dataset, values);
        return values;
    }

    HDF5File hdf5File;

private:
    std::vector<std::string> scratchNames;
};

}  // namespace pointing_behaviour
