#pragma once

// The behaviour suite's test subclasses of Detector. ProbeDetector reaches the maps, the readout
// noise's distribution and the zero-point row, and presets the maps that no public operation sets;
// it replaces no operation. RefusingDetector refuses its read-out when told to.
#include "Detector.h"
#include "Exceptions.h"

#include <armadillo>
#include <gtest/gtest.h>

#include <random>

class ProbeDetector : public Detector {
public:
    using Detector::Detector;

    const arma::Mat<float>& subPixels() const { return subPixelMap; }
    const arma::Mat<float>& pixels() const { return pixelMap; }
    const arma::Mat<float>& bias() const { return biasMap; }
    const arma::Mat<float>& smearing() const { return smearingMap; }
    const arma::Mat<float>& flatfield() const { return flatfieldMap; }
    const arma::Mat<float>& vignetting() const { return vignettingMap; }
    const std::normal_distribution<double>& readoutNoise() const {
        return readoutNoiseDistribution;
    }

    // A map of another shape fails the test and leaves the map as it was.
    void presetSubPixels(const arma::Mat<float>& map) { preset(subPixelMap, map); }
    void presetBias(const arma::Mat<float>& map) { preset(biasMap, map); }
    void presetSmearing(const arma::Mat<float>& map) { preset(smearingMap, map); }
    // Moves the sub-field along the CCD; the maps keep their shapes.
    void setZeroPointRow(unsigned int row) { zeroPointRow = row; }

private:
    static void preset(arma::Mat<float>& target, const arma::Mat<float>& source) {
        ASSERT_EQ(target.n_rows, source.n_rows);
        ASSERT_EQ(target.n_cols, source.n_cols);
        target = source;
    }
};

// A detector that refuses every read-out once told to, after the camera's part of the exposure.
class RefusingDetector : public Detector {
public:
    using Detector::Detector;

    bool refuse = false;

    void applyGain() override {
        if (refuse) {
            throw IllegalArgumentException("RefusingDetector: refused");
        }
        Detector::applyGain();
    }
};
