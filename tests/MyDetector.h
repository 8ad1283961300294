#pragma once

// Test subclass of Detector: hands the tests copies of the detector's maps and lets them preset
// the maps and the zero-point row, so that every step of an exposure can be run on its own. It
// adds no data and replaces none of the detector's operations.
#include "Detector.h"
#include "Logger.h"

#include <armadillo>

#include <cstdlib>
#include <random>
#include <string>

class MyDetector : public Detector {
public:
    MyDetector(ConfigurationParameters& configuration, HDF5File& hdf5File, Camera& camera)
        : Detector(configuration, hdf5File, camera) {}

    ~MyDetector() override {}

    arma::Mat<float> test_getSubfield() const { return getSubfield(); }
    arma::Mat<float> test_getSubPixelMap() const { return subPixelMap; }
    arma::Mat<float> test_getSmearingMap() const { return smearingMap; }
    arma::Mat<float> test_getBiasRegisterMap() const { return biasMap; }
    arma::Mat<float> test_getFlatfieldMap() const { return flatfieldMap; }

    std::normal_distribution<double> test_getReadoutNoiseDistribution() const {
        return readoutNoiseDistribution;
    }

    // Sub-pixel coordinates; dispatched through the virtual table.
    bool test_isInSubPixelMap(double row, double column) const {
        return isInSubPixelMap(row, column);
    }

    // Moves the sub-field to another CCD row; the maps keep their shapes.
    void test_setZeroPointRow(int row) { zeroPointRow = static_cast<unsigned int>(row); }

    // The setters end the process (exit status 1) when the shape differs from the map's.
    void test_setSubPixelMap(const arma::Mat<float>& map) {
        copyIntoMap(map, subPixelMap, "test_setSubPixelMap");
    }
    void test_setBiasRegisterMap(const arma::Mat<float>& map) {
        copyIntoMap(map, biasMap, "test_setBiasRegisterMap");
    }
    void test_setSmearingMap(const arma::Mat<float>& map) {
        copyIntoMap(map, smearingMap, "test_setSmearingMap");
    }

private:
    static void copyIntoMap(const arma::Mat<float>& source, arma::Mat<float>& target,
                            const std::string& setterName) {
        if (source.n_rows != target.n_rows || source.n_cols != target.n_cols) {
            Log.error("MyDetector: " + setterName + " with incompatible array shape");
            std::exit(1);
        }
        target = source;
    }
};
