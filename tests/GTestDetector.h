#pragma once

// The detector's geometry, the handling of its maps and each read-out step, run one at a time on
// a freshly built chain whose maps the tests preset through MyDetector.
#include "Camera.h"
#include "ConfigurationParameters.h"
#include "DetectorTest.h"
#include "FileUtilities.h"
#include "JitterFromRedNoise.h"
#include "Logger.h"
#include "MyDetector.h"
#include "Platform.h"
#include "Sky.h"
#include "StringUtilities.h"
#include "Telescope.h"
#include "TestLog.h"

#include <armadillo>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

// The sizes of the detector's maps, as the configuration gives them to the detector.
struct MapSizes {
    int numRowsSubField;
    int numColumnsSubField;
    int numBiasPreScanRows;
    int numSmearingOverScanRows;
    int numSubPixels;
};

inline MapSizes readMapSizes(ConfigurationParameters& configParams) {
    MapSizes sizes;
    sizes.numRowsSubField = configParams.getInteger("SubField/NumRows");
    sizes.numColumnsSubField = configParams.getInteger("SubField/NumColumns");
    sizes.numBiasPreScanRows = configParams.getInteger("SubField/NumBiasPrescanRows");
    sizes.numSmearingOverScanRows = configParams.getInteger("SubField/NumSmearingOverscanRows");
    sizes.numSubPixels = configParams.getInteger("SubField/SubPixels");
    return sizes;
}

// The sub-field's size and its zero point on the CCD [pixels].
struct SubFieldPlacement {
    int numRows;
    int numColumns;
    int zeroPointRow;
    int zeroPointColumn;
};

inline SubFieldPlacement readSubFieldPlacement(ConfigurationParameters& configParams) {
    return {configParams.getInteger("SubField/NumRows"),
            configParams.getInteger("SubField/NumColumns"),
            configParams.getInteger("SubField/ZeroPointRow"),
            configParams.getInteger("SubField/ZeroPointColumn")};
}

// The four maps that the tests preset, in the order in which they preset them.
enum class DetectorMap { subPixelMap, subField, biasMap, smearingMap };

// The presets, kept to compare the maps with after the step.
struct MapPresets {
    arma::Mat<float> subPixelMap;
    arma::Mat<float> subField;
    arma::Mat<float> biasMap;
    arma::Mat<float> smearingMap;
};

// Makes the preset of one map, of numRows x numColumns.
using PresetMaker = std::function<arma::Mat<float>(DetectorMap map, int numRows, int numColumns)>;

// Uniform random values in [0, 1] from Armadillo's unseeded generator: every draw shifts the
// presets of all later tests of the run.
inline arma::Mat<float> randomPreset(DetectorMap, int numRows, int numColumns) {
    return arma::randu<arma::Mat<float>>(numRows, numColumns);
}

// Random counts up to 1000, multiplied in single precision, for the noise statistics.
inline arma::Mat<float> randomPresetTimes1000(DetectorMap, int numRows, int numColumns) {
    return arma::randu<arma::Mat<float>>(numRows, numColumns) * 1000.0f;
}

// Makes the presets of the sub-pixel map, the sub-field, the bias map and the smearing map, in
// this order and each of its map's shape, and installs each before the next is made, so that the
// random draws keep this order.
inline MapPresets presetMaps(MyDetector& detector, const MapSizes& sizes,
                             const PresetMaker& makePreset) {
    MapPresets presets;
    presets.subPixelMap =
        makePreset(DetectorMap::subPixelMap, sizes.numRowsSubField * sizes.numSubPixels,
                   sizes.numColumnsSubField * sizes.numSubPixels);
    detector.test_setSubPixelMap(presets.subPixelMap);
    presets.subField =
        makePreset(DetectorMap::subField, sizes.numRowsSubField, sizes.numColumnsSubField);
    detector.setSubfield(presets.subField);
    presets.biasMap =
        makePreset(DetectorMap::biasMap, sizes.numBiasPreScanRows, sizes.numColumnsSubField);
    detector.test_setBiasRegisterMap(presets.biasMap);
    presets.smearingMap = makePreset(DetectorMap::smearingMap, sizes.numSmearingOverScanRows,
                                     sizes.numColumnsSubField);
    detector.test_setSmearingMap(presets.smearingMap);
    return presets;
}

// Tolerances, named after what they bound.
constexpr double kPixelToFocalPlaneToleranceMm = 1e-5;  // pixel to planar focal plane [mm]
// Relative to the larger of the closed form and the transfer-by-transfer model.
constexpr double kCteRelativeTolerance = 0.015;
constexpr double kReadoutNoiseMeanTolerance = 0.6;  // mean of the added noise about 0 [ADU]
// Relative root mean square of the read-out noise: over the 10,000 pixels of the sub-field and
// over the few of the bias map.
constexpr double kSubFieldNoiseRmsTolerance = 0.01;
constexpr double kBiasMapNoiseRmsTolerance = 0.05;
// Relative, of 2,500 Poisson draws per pixel: their means on the sub-field and on the smearing
// map, and their standard deviations on both.
constexpr double kPhotonNoiseSubFieldMeanTolerance = 0.015;
constexpr double kPhotonNoiseSmearingMeanTolerance = 0.01;
constexpr double kPhotonNoiseStdDevTolerance = 0.05;

// The steps that most tests share and the checks of a map are macros, not functions: what they
// declare are the test body's own locals, a failure quotes the test's own expressions, and a
// failed ASSERT ends the test body. Undefined at the end of the file.

// Reads the five map sizes of the configuration into `sizes` and into locals of their names.
#define READ_MAP_SIZES()                                                                   \
    const MapSizes sizes = readMapSizes(configParams);                                     \
    [[maybe_unused]] const auto& [numRowsSubField, numColumnsSubField, numBiasPreScanRows, \
                                  numSmearingOverScanRows, numSubPixels] = sizes

// Builds the standard chain, names its detector `detector`, then reads the map sizes.
#define BUILD_CHAIN_AND_READ_MAP_SIZES()         \
    DetectorChain chain(configParams, hdf5File); \
    MyDetector& detector = chain.detector;       \
    READ_MAP_SIZES()

// Each map as ASSERT_MAP_SHAPE and ASSERT_MAP_EQ take it: its expected row count, its expected
// column count and its accessor, a copy made afresh at every use. Kept from clang-format, which
// takes the products for pointer declarations and would change the texts that failures print.
// clang-format off
#define SUB_PIXEL_MAP \
    numRowsSubField * numSubPixels, numColumnsSubField * numSubPixels, detector.test_getSubPixelMap()
#define SUB_FIELD numRowsSubField, numColumnsSubField, detector.test_getSubfield()
#define BIAS_MAP numBiasPreScanRows, numColumnsSubField, detector.test_getBiasRegisterMap()
#define SMEARING_MAP numSmearingOverScanRows, numColumnsSubField, detector.test_getSmearingMap()
#define FLATFIELD_MAP \
    numRowsSubField * numSubPixels, numColumnsSubField * numSubPixels, detector.test_getFlatfieldMap()
// clang-format on

// ASSERT_MAP_SHAPE(SUB_FIELD): the map's row count, then its column count; fatal, so that no
// element of a map of the wrong shape is compared. The variadic macro only lets the map expand
// into its three arguments before ASSERT_MAP_SHAPE_ takes them.
#define ASSERT_MAP_SHAPE(...) ASSERT_MAP_SHAPE_(__VA_ARGS__)
#define ASSERT_MAP_SHAPE_(expectedRows, expectedColumns, map) \
    do {                                                      \
        ASSERT_EQ(expectedRows, map.n_rows);                  \
        ASSERT_EQ(expectedColumns, map.n_cols);               \
    } while (false)

// Every element of the map equals the same element of `expected`, exactly.
#define EXPECT_MAP_EQ(expected, map) \
    EXPECT_TRUE(arma::all(arma::vectorise(expected) == arma::vectorise(map)))

// ASSERT_MAP_EQ(BIAS_MAP, biasMap): the map's shape, then every element equal to the same
// element of `expected`; a map that the step must leave alone is compared with its preset.
#define ASSERT_MAP_EQ(...) ASSERT_MAP_EQ_(__VA_ARGS__)
#define ASSERT_MAP_EQ_(expectedRows, expectedColumns, map, expected) \
    do {                                                             \
        ASSERT_MAP_SHAPE_(expectedRows, expectedColumns, map);       \
        EXPECT_MAP_EQ(expected, map);                                \
    } while (false)

// The four maps after a step, in the order sub-pixel map, sub-field, bias map, smearing map.
#define ASSERT_MAPS_EQ(expectedSubPixelMap, expectedSubField, expectedBiasMap, \
                       expectedSmearingMap)                                    \
    do {                                                                       \
        ASSERT_MAP_EQ(SUB_PIXEL_MAP, expectedSubPixelMap);                     \
        ASSERT_MAP_EQ(SUB_FIELD, expectedSubField);                            \
        ASSERT_MAP_EQ(BIAS_MAP, expectedBiasMap);                              \
        ASSERT_MAP_EQ(SMEARING_MAP, expectedSmearingMap);                      \
    } while (false)

// The largest element of the map equals the integer `limit`, and every element is the smaller of
// its preset and the limit in single precision, exactly; all fatal. The loops run over the preset.
#define ASSERT_MAP_CLIPPED_AT(limit, preset, map)                                                \
    do {                                                                                         \
        ASSERT_EQ(limit, map.max());                                                             \
        for (unsigned int row = 0; row < preset.n_rows; ++row) {                                 \
            for (unsigned int column = 0; column < preset.n_cols; ++column) {                    \
                const float expected = std::min(preset(row, column), static_cast<float>(limit)); \
                ASSERT_EQ(expected, map(row, column));                                           \
            }                                                                                    \
        }                                                                                        \
    } while (false)

TEST_F(DetectorTest, checkConversionsBetweenPixelsAndFocalPlane) {
    logRunningTest();

    // Not the standard chain: the jitter generator and the sky live for the whole table, while
    // every row builds the rest of the chain on an output file of its own.
    std::vector<std::map<std::string, double>> conversionTable;
    JitterFromRedNoise jitterGenerator(configParams);
    Sky sky(configParams);

    // Pixel (column xCCD, row yCCD) and its focal-plane position (xFP, yFP) [mm] for a CCD whose
    // pixel (0, 0) lies at (zeroPointX, zeroPointY) [mm], turned by ccdAngle [deg].
    const auto conversionRow = [](double xCCD, double yCCD, double xFP, double yFP,
                                  double zeroPointX, double zeroPointY, double ccdAngle) {
        return std::map<std::string, double>{{"xCCD", xCCD},
                                             {"yCCD", yCCD},
                                             {"xFP", xFP},
                                             {"yFP", yFP},
                                             {"zeroPointX", zeroPointX},
                                             {"zeroPointY", zeroPointY},
                                             {"ccdAngle", ccdAngle}};
    };
    conversionTable.push_back(conversionRow(0, 0, -1.0, 82.18, -1.0, 82.18, 180.0));
    conversionTable.push_back(conversionRow(4510, 0, -82.18, 82.18, -1.0, 82.18, 180.0));
    conversionTable.push_back(conversionRow(4510, 4510, -82.18, 1.0, -1.0, 82.18, 180.0));
    conversionTable.push_back(conversionRow(0, 4510, -1.0, 1.0, -1.0, 82.18, 180.0));
    conversionTable.push_back(conversionRow(0, 0, 82.18, 1.0, 82.18, 1.0, 90.0));
    conversionTable.push_back(conversionRow(4510, 0, 82.18, 82.18, 82.18, 1.0, 90.0));
    conversionTable.push_back(conversionRow(4510, 4510, 1.0, 82.18, 82.18, 1.0, 90.0));
    conversionTable.push_back(conversionRow(0, 4510, 1.0, 1.0, 82.18, 1.0, 90.0));

    for (auto& data : conversionTable) {
        // Every row builds its writers on a new, empty output file.
        hdf5File.close();
        FileUtilities::remove(hdf5FileName);
        hdf5File.open(hdf5FileName, true);

        configParams.setParameter("CCD/OriginOffsetX", StringUtilities::dtos(data["zeroPointX"]));
        configParams.setParameter("CCD/OriginOffsetY", StringUtilities::dtos(data["zeroPointY"]));
        configParams.setParameter("CCD/Orientation", StringUtilities::dtos(data["ccdAngle"]));

        Platform platform(configParams, hdf5File, jitterGenerator);
        Telescope telescope(configParams, hdf5File, platform);
        Camera camera(configParams, hdf5File, telescope, sky);
        MyDetector detector(configParams, hdf5File, camera);

        double xFPprime;
        double yFPprime;
        std::tie(xFPprime, yFPprime) =
            detector.pixelToPlanarFocalPlaneCoordinates(data["yCCD"], data["xCCD"]);

        EXPECT_NEAR(data["xFP"], xFPprime, kPixelToFocalPlaneToleranceMm);
        EXPECT_NEAR(data["yFP"], yFPprime, kPixelToFocalPlaneToleranceMm);
    }
}

TEST_F(DetectorTest, setAndGetSubfield) {
    logRunningTest();

    DetectorChain chain(configParams, hdf5File);
    MyDetector& detector = chain.detector;

    const int Nrows = configParams.getInteger("SubField/NumRows");
    const int Ncols = configParams.getInteger("SubField/NumColumns");

    arma::Mat<float> diagonalMatrix(Nrows, Ncols, arma::fill::eye);
    detector.setSubfield(diagonalMatrix);
    arma::Mat<float> mySubfield = detector.getSubfield();

    EXPECT_EQ(mySubfield.n_rows, Nrows);
    EXPECT_EQ(mySubfield.n_cols, Ncols);
    EXPECT_TRUE(arma::all(arma::vectorise(mySubfield) == arma::vectorise(diagonalMatrix)));
}

TEST_F(DetectorTest, dimensions) {
    logRunningTest();

    BUILD_CHAIN_AND_READ_MAP_SIZES();

    ASSERT_MAP_SHAPE(SUB_PIXEL_MAP);
    ASSERT_MAP_SHAPE(SUB_FIELD);
    ASSERT_MAP_SHAPE(BIAS_MAP);
    ASSERT_MAP_SHAPE(SMEARING_MAP);
    ASSERT_DOUBLE_EQ(numRowsSubField * numSubPixels, detector.test_getFlatfieldMap().n_rows);
    ASSERT_DOUBLE_EQ(numColumnsSubField * numSubPixels, detector.test_getFlatfieldMap().n_cols);
}

TEST_F(DetectorTest, generateFlatfield) {
    logRunningTest();

    DetectorChain chain(configParams, hdf5File);
    MyDetector& detector = chain.detector;

    const int numRowsSubField = configParams.getInteger("SubField/NumRows");
    const int numColumnsSubField = configParams.getInteger("SubField/NumColumns");
    const int numSubPixels = configParams.getInteger("SubField/SubPixels");
    const double flatfieldNoiseAmplitude = configParams.getDouble("CCD/FlatfieldPtPNoise");

    ASSERT_MAP_SHAPE(FLATFIELD_MAP);

    // The constructor's flat field spans exactly [1 - peak-to-peak amplitude, 1].
    EXPECT_FLOAT_EQ(1.0 - flatfieldNoiseAmplitude, detector.test_getFlatfieldMap().min());
    EXPECT_FLOAT_EQ(1.0, detector.test_getFlatfieldMap().max());
}

TEST_F(DetectorTest, reset) {
    logRunningTest();

    BUILD_CHAIN_AND_READ_MAP_SIZES();

    presetMaps(detector, sizes, randomPreset);

    detector.reset();

    ASSERT_MAP_SHAPE(SUB_PIXEL_MAP);
    ASSERT_EQ(0, arma::accu(arma::abs(detector.test_getSubPixelMap())));
    ASSERT_MAP_SHAPE(SUB_FIELD);
    ASSERT_EQ(0, arma::accu(arma::abs(detector.test_getSubfield())));
    ASSERT_MAP_SHAPE(BIAS_MAP);
    ASSERT_EQ(0, arma::accu(arma::abs(detector.test_getBiasRegisterMap())));
    ASSERT_MAP_SHAPE(SMEARING_MAP);
    ASSERT_EQ(0, arma::accu(arma::abs(detector.test_getSmearingMap())));

    // The flat field is not one of the maps that an exposure starts from.
    ASSERT_MAP_SHAPE(FLATFIELD_MAP);
    ASSERT_NE(0, arma::accu(arma::abs(detector.test_getFlatfieldMap())));
}

TEST_F(DetectorTest, applyFlatfield) {
    logRunningTest();

    BUILD_CHAIN_AND_READ_MAP_SIZES();

    // The sub-pixel preset is checked to have arrived before the other maps are preset.
    const arma::Mat<float> subPixelMap = arma::randu<arma::Mat<float>>(
        numRowsSubField * numSubPixels, numColumnsSubField * numSubPixels);
    detector.test_setSubPixelMap(subPixelMap);
    EXPECT_MAP_EQ(subPixelMap, detector.test_getSubPixelMap());

    const arma::Mat<float> subField =
        arma::randu<arma::Mat<float>>(numRowsSubField, numColumnsSubField);
    detector.setSubfield(subField);
    const arma::Mat<float> biasMap =
        arma::randu<arma::Mat<float>>(numBiasPreScanRows, numColumnsSubField);
    detector.test_setBiasRegisterMap(biasMap);
    const arma::Mat<float> smearingMap =
        arma::randu<arma::Mat<float>>(numSmearingOverScanRows, numColumnsSubField);
    detector.test_setSmearingMap(smearingMap);

    detector.applyFlatfield();

    ASSERT_MAPS_EQ(subPixelMap % detector.test_getFlatfieldMap(), subField, biasMap, smearingMap);
}

TEST_F(DetectorTest, rebin) {
    logRunningTest();

    BUILD_CHAIN_AND_READ_MAP_SIZES();

    // A sub-pixel map of ones; random presets of the other maps.
    const auto [subPixelMap, subField, biasMap, smearingMap] =
        presetMaps(detector, sizes, [](DetectorMap map, int numRows, int numColumns) {
            if (map == DetectorMap::subPixelMap) {
                return arma::Mat<float>(numRows, numColumns, arma::fill::ones);
            }
            return randomPreset(map, numRows, numColumns);
        });

    detector.rebin();

    ASSERT_EQ(detector.test_getSubPixelMap().n_rows / numSubPixels,
              detector.test_getSubfield().n_rows);
    ASSERT_EQ(detector.test_getSubPixelMap().n_cols / numSubPixels,
              detector.test_getSubfield().n_cols);

    // Each pixel is the sum of its S x S block; with a map of ones exactly S * S.
    const unsigned int subPixels = static_cast<unsigned int>(numSubPixels);
    for (unsigned int row = 0; row < static_cast<unsigned int>(numRowsSubField); ++row) {
        for (unsigned int column = 0; column < static_cast<unsigned int>(numColumnsSubField);
             ++column) {
            double expectedValue = 0.0;
            for (unsigned int i = row * subPixels; i < row * subPixels + subPixels; ++i) {
                for (unsigned int j = column * subPixels; j < column * subPixels + subPixels; ++j) {
                    expectedValue += subPixelMap(i, j);
                }
            }
            ASSERT_EQ(expectedValue, static_cast<double>(detector.test_getSubfield()(row, column)));
        }
    }

    ASSERT_MAP_EQ(SUB_PIXEL_MAP, subPixelMap);
    ASSERT_MAP_EQ(BIAS_MAP, biasMap);
    ASSERT_MAP_EQ(SMEARING_MAP, smearingMap);
}

TEST_F(DetectorTest, addBackgroudFlux) {
    logRunningTest();

    BUILD_CHAIN_AND_READ_MAP_SIZES();

    const auto [subPixelMap, subField, biasMap, smearingMap] =
        presetMaps(detector, sizes, randomPreset);

    // Photons per pixel, spread evenly over its S x S sub-pixels.
    const double background = 121.47;
    detector.addFlux(background);

    // The increment is rounded to single precision once and added in single precision.
    ASSERT_MAPS_EQ(subPixelMap + (background / numSubPixels / numSubPixels), subField, biasMap,
                   smearingMap);
}

TEST_F(DetectorTest, addFlux) { logRunningTest(); }

TEST_F(DetectorTest, isInSubField) { logRunningTest(); }

TEST_F(DetectorTest, isInSubPixelMap) {
    logRunningTest();

    DetectorChain chain(configParams, hdf5File);
    MyDetector& detector = chain.detector;

    const int numRowsSubField = configParams.getInteger("SubField/NumRows");
    const int numColumnsSubField = configParams.getInteger("SubField/NumColumns");
    const int numSubPixels = configParams.getInteger("SubField/SubPixels");

    // Sub-pixel coordinates: inside means [0, NR * S) x [0, NC * S).
    ASSERT_FALSE(detector.test_isInSubPixelMap(-1, 0));
    ASSERT_FALSE(detector.test_isInSubPixelMap(-1, -20));
    ASSERT_FALSE(detector.test_isInSubPixelMap(-1, -50));
    ASSERT_TRUE(detector.test_isInSubPixelMap(numRowsSubField * numSubPixels / 2.0,
                                              numColumnsSubField * numSubPixels / 2.0));
    ASSERT_FALSE(detector.test_isInSubPixelMap(numRowsSubField * numSubPixels / 2.0,
                                               numColumnsSubField * numSubPixels));
    ASSERT_FALSE(detector.test_isInSubPixelMap(numRowsSubField * numSubPixels,
                                               numColumnsSubField * numSubPixels / 2.0));
    ASSERT_TRUE(detector.test_isInSubPixelMap(numRowsSubField * numSubPixels - 1.0,
                                              numColumnsSubField * numSubPixels - 1.0));
    ASSERT_FALSE(detector.test_isInSubPixelMap(numRowsSubField * numSubPixels,
                                               numColumnsSubField * numSubPixels - 1.0));
    ASSERT_FALSE(detector.test_isInSubPixelMap(numRowsSubField * numSubPixels - 1.0,
                                               numColumnsSubField * numSubPixels));
}

TEST_F(DetectorTest, applyQuantumEfficiency) {
    logRunningTest();

    BUILD_CHAIN_AND_READ_MAP_SIZES();
    const double quantumEfficiency = configParams.getDouble("CCD/QuantumEfficiency");

    const auto [subPixelMap, subField, biasMap, smearingMap] =
        presetMaps(detector, sizes, randomPreset);

    detector.applyQuantumEfficiency();

    // Bit for bit the single-precision product with the single-precision efficiency.
    ASSERT_MAPS_EQ(subPixelMap, subField * static_cast<float>(quantumEfficiency), biasMap,
                   smearingMap);
}

TEST_F(DetectorTest, applyFullWellSaturation) {
    logRunningTest();

    BUILD_CHAIN_AND_READ_MAP_SIZES();
    const double saturationLimit = configParams.getDouble("CCD/FullWellSaturation");

    const arma::Mat<float> subPixelMap(numRowsSubField * numSubPixels,
                                       numColumnsSubField * numSubPixels, arma::fill::zeros);
    detector.test_setSubPixelMap(subPixelMap);

    // Three isolated pixels at 5 times the full well and two vertically adjacent ones at 3 times.
    arma::Mat<float> subField(numRowsSubField, numColumnsSubField, arma::fill::ones);
    subField(9, 7) = 5.0 * saturationLimit;
    subField(0, 3) = 5.0 * saturationLimit;
    subField(5, 5) = 5.0 * saturationLimit;
    subField(4, 1) = 3.0 * saturationLimit;
    subField(5, 1) = 3.0 * saturationLimit;
    detector.setSubfield(subField);

    const arma::Mat<float> biasMap(numBiasPreScanRows, numColumnsSubField, arma::fill::ones);
    detector.test_setBiasRegisterMap(biasMap);
    const arma::Mat<float> smearingMap(numSmearingOverScanRows, numColumnsSubField,
                                       arma::fill::ones);
    detector.test_setSmearingMap(smearingMap);

    detector.applyFullWellSaturation();

    ASSERT_MAP_SHAPE(SUB_FIELD);

    // The bleeding pattern of rows processed in ascending order: the excess splits into halves
    // that fill the column towards lower and higher rows up to the full well; every other
    // element stays at 1.
    struct ColumnPattern {
        unsigned int column;
        unsigned int firstRowAtLimit;
        unsigned int lastRowAtLimit;
        std::vector<unsigned int> rowsAtThree;
    };
    const unsigned int lastRow = static_cast<unsigned int>(numRowsSubField) - 1;
    const std::vector<ColumnPattern> bleedingPattern = {
        {1, 2, 7, {1, 8}}, {3, 0, 2, {3}}, {5, 3, 7, {2, 8}}, {7, 7, lastRow, {6}}};

    for (unsigned int column = 0; column < static_cast<unsigned int>(numColumnsSubField);
         ++column) {
        const auto pattern =
            std::find_if(bleedingPattern.begin(), bleedingPattern.end(),
                         [column](const ColumnPattern& p) { return p.column == column; });
        for (unsigned int row = 0; row <= lastRow; ++row) {
            double expected = 1.0;
            if (pattern != bleedingPattern.end()) {
                if (row >= pattern->firstRowAtLimit && row <= pattern->lastRowAtLimit) {
                    expected = saturationLimit;
                } else if (std::find(pattern->rowsAtThree.begin(), pattern->rowsAtThree.end(),
                                     row) != pattern->rowsAtThree.end()) {
                    expected = 3.0;
                }
            }
            EXPECT_FLOAT_EQ(expected, detector.test_getSubfield()(row, column));
        }
    }

    ASSERT_MAP_EQ(SUB_PIXEL_MAP, subPixelMap);
    ASSERT_MAP_EQ(BIAS_MAP, biasMap);
    ASSERT_MAP_EQ(SMEARING_MAP, smearingMap);
}

TEST_F(DetectorTest, applyCte) {
    logRunningTest();

    DetectorChain chain(configParams, hdf5File);
    MyDetector& detector = chain.detector;

    // Once with the sub-field on the read-out register's row and once 10 rows further up.
    for (const int zeroPointRow : {0, 10}) {
        detector.test_setZeroPointRow(zeroPointRow);

        READ_MAP_SIZES();
        const double cte = configParams.getDouble("CCD/CTEMean");

        const auto [subPixelMap, subField, biasMap, smearingMap] =
            presetMaps(detector, sizes, randomPreset);

        detector.applyCte();

        ASSERT_MAP_EQ(SUB_PIXEL_MAP, subPixelMap);
        ASSERT_MAP_SHAPE(SUB_FIELD);

        // The closed form against the transfer-by-transfer read-out.
        const arma::Mat<float> expected = applyCteOldImplementation(
            subField, zeroPointRow, numRowsSubField, numColumnsSubField, cte);
        for (unsigned int row = 0; row < static_cast<unsigned int>(numRowsSubField); ++row) {
            for (unsigned int column = 0; column < static_cast<unsigned int>(numColumnsSubField);
                 ++column) {
                const float actual = detector.test_getSubfield()(row, column);
                EXPECT_NEAR(expected(row, column), actual,
                            kCteRelativeTolerance * std::max(expected(row, column), actual));
            }
        }

        ASSERT_MAP_EQ(BIAS_MAP, biasMap);
        ASSERT_MAP_EQ(SMEARING_MAP, smearingMap);
    }
}

TEST_F(DetectorTest, applyOpenShutterSmearing) {
    logRunningTest();

    BUILD_CHAIN_AND_READ_MAP_SIZES();
    const double readoutTime = configParams.getDouble("CCD/ReadoutTime");
    const double exposureTime = 20.0 * readoutTime;

    // One lit pixel: only its column collects light during the read-out.
    const auto [subPixelMap, subField, biasMap, smearingMap] =
        presetMaps(detector, sizes, [](DetectorMap map, int numRows, int numColumns) {
            if (map != DetectorMap::subField) {
                return randomPreset(map, numRows, numColumns);
            }
            arma::Mat<float> litPixel(numRows, numColumns, arma::fill::zeros);
            litPixel(0, 2) = 100.0;
            return litPixel;
        });

    detector.applyOpenShutterSmearing(static_cast<float>(exposureTime));

    ASSERT_MAP_EQ(SUB_PIXEL_MAP, subPixelMap);
    ASSERT_MAP_SHAPE(SUB_FIELD);

    // The column mean of the lit column times read-out time over exposure time.
    const double expectedNoise = readoutTime * (subField(0, 2) / numRowsSubField) / exposureTime;
    EXPECT_TRUE(expectedNoise != 0.0);

    for (unsigned int row = 0; row < static_cast<unsigned int>(numRowsSubField); ++row) {
        for (unsigned int column = 0; column < static_cast<unsigned int>(numColumnsSubField);
             ++column) {
            if (column == 2) {
                EXPECT_FLOAT_EQ(subField(row, 2) + expectedNoise,
                                detector.test_getSubfield()(row, column));
            } else {
                EXPECT_FLOAT_EQ(0.0, detector.test_getSubfield()(row, column));
            }
        }
    }

    ASSERT_MAP_EQ(BIAS_MAP, biasMap);

    // The smearing rows receive the pixel map's smear, not their own column means.
    EXPECT_EQ(numSmearingOverScanRows, detector.test_getSmearingMap().n_rows);
    EXPECT_EQ(numColumnsSubField, detector.test_getSmearingMap().n_cols);
    for (unsigned int row = 0; row < static_cast<unsigned int>(numSmearingOverScanRows); ++row) {
        for (unsigned int column = 0; column < static_cast<unsigned int>(numColumnsSubField);
             ++column) {
            if (column == 2) {
                EXPECT_FLOAT_EQ(smearingMap(row, 2) + expectedNoise,
                                detector.test_getSmearingMap()(row, column));
            } else {
                EXPECT_FLOAT_EQ(smearingMap(row, column),
                                detector.test_getSmearingMap()(row, column));
            }
        }
    }
}

TEST_F(DetectorTest, addReadoutNoise) {
    logRunningTest();

    // 10,000 pixels for the statistics.
    configParams.setParameter("SubField/NumRows", "100");
    configParams.setParameter("SubField/NumColumns", "100");

    BUILD_CHAIN_AND_READ_MAP_SIZES();
    const int readoutNoise = configParams.getInteger("CCD/ReadoutNoise");

    const auto [subPixelMap, subField, biasMap, smearingMap] =
        presetMaps(detector, sizes, [](DetectorMap map, int numRows, int numColumns) {
            return map == DetectorMap::subField ? randomPresetTimes1000(map, numRows, numColumns)
                                                : randomPreset(map, numRows, numColumns);
        });

    detector.addReadoutNoise();

    EXPECT_EQ(0.0, detector.test_getReadoutNoiseDistribution().mean());
    EXPECT_EQ(readoutNoise, detector.test_getReadoutNoiseDistribution().stddev());

    ASSERT_MAP_EQ(SUB_PIXEL_MAP, subPixelMap);
    ASSERT_MAP_SHAPE(SUB_FIELD);
    // Root mean square of the added noise about zero, in single precision.
    const arma::Mat<float> residualSubField = detector.test_getSubfield() - subField;
    float stdDev = std::sqrt(arma::accu(arma::square(residualSubField)) /
                             (numRowsSubField * numColumnsSubField));
    EXPECT_NEAR(0.0, mean(mean(residualSubField)), kReadoutNoiseMeanTolerance);
    EXPECT_NEAR(readoutNoise, stdDev, kSubFieldNoiseRmsTolerance * readoutNoise);

    ASSERT_MAP_SHAPE(BIAS_MAP);
    const arma::Mat<float> residualBiasRegisterMap = detector.test_getBiasRegisterMap() - biasMap;
    stdDev = std::sqrt(arma::accu(arma::square(residualBiasRegisterMap)) /
                       (numBiasPreScanRows * numColumnsSubField));
    ASSERT_NEAR(0.0, mean(mean(residualBiasRegisterMap)), kReadoutNoiseMeanTolerance);
    ASSERT_NEAR(readoutNoise, stdDev, kBiasMapNoiseRmsTolerance * readoutNoise);

    EXPECT_EQ(numSmearingOverScanRows, detector.test_getSmearingMap().n_rows);
    EXPECT_EQ(numColumnsSubField, detector.test_getSmearingMap().n_cols);
}

TEST_F(DetectorTest, applyGain) {
    logRunningTest();

    BUILD_CHAIN_AND_READ_MAP_SIZES();
    const int gain = configParams.getInteger("CCD/Gain");

    const auto [subPixelMap, subField, biasMap, smearingMap] =
        presetMaps(detector, sizes, randomPreset);

    detector.applyGain();

    // A true single-precision division, not a multiplication by the reciprocal.
    ASSERT_MAPS_EQ(subPixelMap, subField / static_cast<float>(gain),
                   biasMap / static_cast<float>(gain), smearingMap / static_cast<float>(gain));
}

TEST_F(DetectorTest, addElectronicOffset) {
    logRunningTest();

    BUILD_CHAIN_AND_READ_MAP_SIZES();
    const int electronicOffset = configParams.getInteger("CCD/ElectronicOffset");

    const auto [subPixelMap, subField, biasMap, smearingMap] =
        presetMaps(detector, sizes, randomPreset);

    detector.addElectronicOffset();

    ASSERT_MAPS_EQ(subPixelMap, subField + static_cast<float>(electronicOffset),
                   biasMap + static_cast<float>(electronicOffset),
                   smearingMap + static_cast<float>(electronicOffset));
}

TEST_F(DetectorTest, applyDigitalSaturation) {
    logRunningTest();

    BUILD_CHAIN_AND_READ_MAP_SIZES();
    const int digitalSaturationLimit = configParams.getInteger("CCD/DigitalSaturation");

    // Five elements of every map above the limit, at positions drawn from one fixed engine:
    // row first, then column, each uniform in [0, n - 1) and truncated.
    std::minstd_rand0 engine(1);
    const float aboveLimit = static_cast<float>(digitalSaturationLimit + 1);
    const auto [subPixelMap, subField, biasMap, smearingMap] = presetMaps(
        detector, sizes, [&engine, aboveLimit](DetectorMap map, int numRows, int numColumns) {
            arma::Mat<float> preset = randomPreset(map, numRows, numColumns);
            for (int element = 0; element < 5; ++element) {
                std::uniform_real_distribution<double> rowDraw(0.0, preset.n_rows - 1.0);
                const int row = static_cast<int>(rowDraw(engine));
                std::uniform_real_distribution<double> columnDraw(0.0, preset.n_cols - 1.0);
                const int column = static_cast<int>(columnDraw(engine));
                preset(row, column) = aboveLimit;
            }
            return preset;
        });

    detector.applyDigitalSaturation();

    // The sub-pixel map is not read out: its elements above the limit stay.
    ASSERT_MAP_EQ(SUB_PIXEL_MAP, subPixelMap);

    ASSERT_MAP_SHAPE(SUB_FIELD);
    ASSERT_MAP_CLIPPED_AT(digitalSaturationLimit, subField, detector.test_getSubfield());
    ASSERT_MAP_SHAPE(BIAS_MAP);
    ASSERT_MAP_CLIPPED_AT(digitalSaturationLimit, biasMap, detector.test_getBiasRegisterMap());
    ASSERT_MAP_SHAPE(SMEARING_MAP);
    ASSERT_MAP_CLIPPED_AT(digitalSaturationLimit, smearingMap, detector.test_getSmearingMap());
}

TEST_F(DetectorTest, DISABLED_photonNoise) {
    logRunningTest();

    BUILD_CHAIN_AND_READ_MAP_SIZES();

    const auto [subPixelMap, subField, biasMap, smearingMap] =
        presetMaps(detector, sizes, [](DetectorMap map, int numRows, int numColumns) {
            const bool counts = map == DetectorMap::subField || map == DetectorMap::smearingMap;
            return counts ? randomPresetTimes1000(map, numRows, numColumns)
                          : randomPreset(map, numRows, numColumns);
        });

    arma::Mat<float> subFieldMean(numRowsSubField, numColumnsSubField, arma::fill::zeros);
    arma::Mat<float> subFieldStdDev(numRowsSubField, numColumnsSubField, arma::fill::zeros);
    arma::Mat<float> smearingMean(numSmearingOverScanRows, numColumnsSubField, arma::fill::zeros);
    arma::Mat<float> smearingStdDev(numSmearingOverScanRows, numColumnsSubField, arma::fill::zeros);

    // Every repetition starts from the presets; the photon-noise engine runs on.
    const int numRepetitions = 2500;
    for (int repetition = 0; repetition < numRepetitions; ++repetition) {
        detector.addPhotonNoise();

        subFieldMean += detector.test_getSubfield();
        subFieldStdDev += arma::square(detector.test_getSubfield() - subField);
        smearingMean += detector.test_getSmearingMap();
        smearingStdDev += arma::square(detector.test_getSmearingMap() - smearingMap);

        ASSERT_MAP_EQ(SUB_PIXEL_MAP, subPixelMap);
        ASSERT_MAP_SHAPE(SUB_FIELD);
        ASSERT_MAP_EQ(BIAS_MAP, biasMap);
        ASSERT_MAP_SHAPE(SMEARING_MAP);

        detector.setSubfield(subField);
        detector.test_setSmearingMap(smearingMap);
    }

    subFieldMean /= 2500.0f;
    subFieldStdDev /= 2499.0f;
    smearingMean /= 2500.0f;
    smearingStdDev /= 2499.0f;

    // Each pixel is a Poisson variate whose mean and variance equal its preset.
    for (unsigned int row = 0; row < static_cast<unsigned int>(numRowsSubField); ++row) {
        for (unsigned int column = 0; column < static_cast<unsigned int>(numColumnsSubField);
             ++column) {
            EXPECT_NEAR(subField(row, column), subFieldMean(row, column),
                        kPhotonNoiseSubFieldMeanTolerance * subField(row, column));
            EXPECT_NEAR(std::sqrt(subField(row, column)), std::sqrt(subFieldStdDev(row, column)),
                        kPhotonNoiseStdDevTolerance * std::sqrt(subField(row, column)));
        }
    }

    for (unsigned int row = 0; row < static_cast<unsigned int>(numSmearingOverScanRows); ++row) {
        for (unsigned int column = 0; column < static_cast<unsigned int>(numColumnsSubField);
             ++column) {
            Log.debug("DetectorTest.photonNoise: smearingMap( " + std::to_string(row) + ", " +
                      std::to_string(column) +
                      ") = " + StringUtilities::dtos(smearingMap(row, column)) + ", mean(" +
                      StringUtilities::dtos(smearingMean(row, column)) + ")");
            EXPECT_NEAR(smearingMap(row, column), smearingMean(row, column),
                        kPhotonNoiseSmearingMeanTolerance * smearingMap(row, column));
            EXPECT_NEAR(std::sqrt(smearingMap(row, column)), std::sqrt(smearingStdDev(row, column)),
                        kPhotonNoiseStdDevTolerance * std::sqrt(smearingMap(row, column)));
        }
    }
}

TEST_F(DetectorTest, convolveWithPsf) { logRunningTest(); }

TEST_F(DetectorTest, getPlanarFocalPlaneCoordinatesOfSubfieldCorners) {
    logRunningTest();

    DetectorChain chain(configParams, hdf5File);
    MyDetector& detector = chain.detector;

    const auto [numRows, numColumns, zeroPointRow, zeroPointColumn] =
        readSubFieldPlacement(configParams);

    // The corners are the outer pixel edges: the zero point and NR rows and NC columns further.
    const std::pair<double, double> expectedUpperLeft = detector.pixelToPlanarFocalPlaneCoordinates(
        static_cast<double>(zeroPointRow + numRows), static_cast<double>(zeroPointColumn));
    const std::pair<double, double> expectedUpperRight =
        detector.pixelToPlanarFocalPlaneCoordinates(
            static_cast<double>(zeroPointRow + numRows),
            static_cast<double>(zeroPointColumn + numColumns));
    const std::pair<double, double> expectedLowerRight =
        detector.pixelToPlanarFocalPlaneCoordinates(
            static_cast<double>(zeroPointRow), static_cast<double>(zeroPointColumn + numColumns));
    const std::pair<double, double> expectedLowerLeft = detector.pixelToPlanarFocalPlaneCoordinates(
        static_cast<double>(zeroPointRow), static_cast<double>(zeroPointColumn));

    // The names ending in Row hold focal-plane x, those ending in Column focal-plane y.
    double lowerLeftRow, lowerLeftColumn, lowerRightRow, lowerRightColumn;
    double upperRightRow, upperRightColumn, upperLeftRow, upperLeftColumn;
    std::tie(lowerLeftRow, lowerLeftColumn, lowerRightRow, lowerRightColumn, upperRightRow,
             upperRightColumn, upperLeftRow, upperLeftColumn) =
        detector.getPlanarFocalPlaneCoordinatesOfSubfieldCorners();

    EXPECT_FLOAT_EQ(expectedLowerLeft.first, lowerLeftRow);
    EXPECT_FLOAT_EQ(expectedLowerLeft.second, lowerLeftColumn);
    EXPECT_FLOAT_EQ(expectedLowerRight.first, lowerRightRow);
    EXPECT_FLOAT_EQ(expectedLowerRight.second, lowerRightColumn);
    EXPECT_FLOAT_EQ(expectedUpperLeft.first, upperLeftRow);
    EXPECT_FLOAT_EQ(expectedUpperLeft.second, upperLeftColumn);
    EXPECT_FLOAT_EQ(expectedUpperRight.first, upperRightRow);
    EXPECT_FLOAT_EQ(expectedUpperRight.second, upperRightColumn);
}

TEST_F(DetectorTest, getPlanarFocalPlaneCoordinatesOfSubfieldCenter) {
    logRunningTest();

    DetectorChain chain(configParams, hdf5File);
    MyDetector& detector = chain.detector;

    const auto [numRows, numColumns, zeroPointRow, zeroPointColumn] =
        readSubFieldPlacement(configParams);

    // Integer halves: the detector's exact centre only for even sub-field sizes.
    const std::pair<double, double> expected = detector.pixelToPlanarFocalPlaneCoordinates(
        static_cast<double>(zeroPointRow + numRows / 2),
        static_cast<double>(zeroPointColumn + numColumns / 2));

    EXPECT_FLOAT_EQ(expected.first,
                    detector.getPlanarFocalPlaneCoordinatesOfSubfieldCenter().first);
    EXPECT_FLOAT_EQ(expected.second,
                    detector.getPlanarFocalPlaneCoordinatesOfSubfieldCenter().second);
}

TEST_F(DetectorTest, getSolidAngleOfOnePixel) {
    logRunningTest();

    DetectorChain chain(configParams, hdf5File);
    MyDetector& detector = chain.detector;

    const double pixelSize = configParams.getDouble("CCD/PixelSize");
    const double plateScale = configParams.getDouble("Camera/PlateScale");

    // The pixel's side in degrees, squared, over the square degrees in one steradian.
    const double pixelSideDegrees = pixelSize * plateScale / 3600.0;
    const double expected = pixelSideDegrees * pixelSideDegrees / 3282.806350011744;

    EXPECT_FLOAT_EQ(expected, detector.getSolidAngleOfOnePixel(plateScale));
}

#undef ASSERT_MAP_CLIPPED_AT
#undef ASSERT_MAPS_EQ
#undef ASSERT_MAP_EQ_
#undef ASSERT_MAP_EQ
#undef EXPECT_MAP_EQ
#undef ASSERT_MAP_SHAPE_
#undef ASSERT_MAP_SHAPE
#undef FLATFIELD_MAP
#undef SMEARING_MAP
#undef BIAS_MAP
#undef SUB_FIELD
#undef SUB_PIXEL_MAP
#undef BUILD_CHAIN_AND_READ_MAP_SIZES
#undef READ_MAP_SIZES
