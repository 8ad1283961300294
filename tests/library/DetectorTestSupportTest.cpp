// Behaviour of the detector tests' own machinery: the fixture's scratch-file life cycle, the
// presets and accessors of MyDetector, and the transfer-by-transfer charge-transfer model, which
// is checked against hand-derived read-outs and against the detector's closed form.
#include "ConfigurationParameters.h"
#include "DetectorTest.h"
#include "Exceptions.h"
#include "FileUtilities.h"
#include "HDF5File.h"
#include "Logger.h"
#include "MyDetector.h"
#include "StringUtilities.h"
#include "TestScratch.h"

#include <armadillo>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace detector_test_support_test {

// The charge of a read-out pixel from presets of at most 1.01: the two models round the
// efficiency and the inefficiency to single precision at different places (1 - float(CTE) against
// float(1 - CTE)), which shifts the charge trailing from lower rows by up to a few 1e-7.
constexpr double kChargeTolerance = 1e-5;
// Bound, in the unit of the planar focal-plane coordinates, on the differences compared in the
// zero-point row test, where a distance is also matched against CCD/PixelSize divided by 1000.
constexpr double kMillimetreTolerance = 1e-9;

// The detector fixture on a scratch file of its own per test.
class DetectorTestSupport : public DetectorTest {
protected:
    // Each test gets a file name of its own from testScratchName with this prefix; the set-up
    // inherited from DetectorTest opens it, as the first test checks.
    DetectorTestSupport() { hdf5FileName = testScratchName("detectorTestSupport_") + ".hdf5"; }

    // Starts the scratch file afresh, so that another chain can write its groups.
    void renewScratchFile() {
        // Closing first lets the file be removed while nothing holds it open; reopening under the
        // same name then gives hdf5File an empty file, so a chain built next does not meet the
        // groups of the one before.
        hdf5File.close();
        FileUtilities::remove(hdf5FileName);
        hdf5File.open(hdf5FileName, false);
    }
};

// Exact equality with no tolerance, since presets are expected to come back unchanged; the shape
// test comes first so that && stops before Armadillo is asked to compare matrices of different
// sizes, which it refuses by throwing.
bool sameShapeAndValues(const arma::Mat<float>& a, const arma::Mat<float>& b) {
    return a.n_rows == b.n_rows && a.n_cols == b.n_cols &&
           arma::all(arma::vectorise(a) == arma::vectorise(b));
}

// TearDown and SetUp are called by hand in the body; Google Test calls TearDown once more after
// the body, which removes the file that the second SetUp made.
TEST_F(DetectorTestSupport, setUpCreatesAnEmptyScratchFileAndTearDownRemovesIt) {
    ASSERT_TRUE(FileUtilities::fileExists(hdf5FileName));
    hdf5File.createGroup("/Images");
    ASSERT_TRUE(hdf5File.hasGroup("/Images"));

    TearDown();
    EXPECT_FALSE(FileUtilities::fileExists(hdf5FileName));

    // The next test's set-up starts from a new, empty file.
    SetUp();
    EXPECT_TRUE(FileUtilities::fileExists(hdf5FileName));
    EXPECT_NO_THROW(hdf5File.createGroup("/Images"));
}

TEST_F(DetectorTestSupport, presetsReplaceTheMapsAndAccessorsReturnCopies) {
    DetectorChain chain(configParams, hdf5File);
    MyDetector& detector = chain.detector;

    struct MapAccess {
        const char* name;
        std::function<void(const arma::Mat<float>&)> set;
        std::function<arma::Mat<float>()> get;
    };
    // Each setter and getter pair goes through the same loop: a random preset of the current shape
    // must read back unchanged, and writing into a read-back copy must not alter what the detector
    // holds.
    const std::vector<MapAccess> maps = {
        {"sub-pixel map", [&](const arma::Mat<float>& m) { detector.test_setSubPixelMap(m); },
         [&] { return detector.test_getSubPixelMap(); }},
        {"sub-field", [&](const arma::Mat<float>& m) { detector.setSubfield(m); },
         [&] { return detector.test_getSubfield(); }},
        {"bias map", [&](const arma::Mat<float>& m) { detector.test_setBiasRegisterMap(m); },
         [&] { return detector.test_getBiasRegisterMap(); }},
        {"smearing map", [&](const arma::Mat<float>& m) { detector.test_setSmearingMap(m); },
         [&] { return detector.test_getSmearingMap(); }},
    };

    for (const MapAccess& map : maps) {
        SCOPED_TRACE(map.name);
        const arma::Mat<float> before = map.get();
        // Keeping the shape of the current map matters, since a preset of another shape ends the
        // process, as the death test below shows.
        const arma::Mat<float> preset = arma::randu<arma::Mat<float>>(before.n_rows, before.n_cols);
        map.set(preset);
        EXPECT_TRUE(sameShapeAndValues(preset, map.get()));

        arma::Mat<float> copy = map.get();
        // If the getter handed out the detector's own storage, this fill would show in the next
        // read.
        copy.fill(-7.0f);
        EXPECT_TRUE(sameShapeAndValues(preset, map.get()));
    }

    // The flat field is read only; its copy does not reach the detector either.
    arma::Mat<float> flatfield = detector.test_getFlatfieldMap();
    const arma::Mat<float> original = flatfield;
    flatfield.zeros();
    EXPECT_TRUE(sameShapeAndValues(original, detector.test_getFlatfieldMap()));
}

TEST_F(DetectorTestSupport, zeroPointRowMovesTheSubfieldByWholePixelRows) {
    DetectorChain chain(configParams, hdf5File);
    MyDetector& detector = chain.detector;
    const int zeroPointRow = configParams.getInteger("SubField/ZeroPointRow");
    const arma::Mat<float> subPixelMapBefore = detector.test_getSubPixelMap();
    const arma::Mat<float> subFieldBefore = detector.test_getSubfield();

    // Moving the zero-point row by 10 must shift the sub-field centre by exactly the vector from
    // pixel (0, 0) to pixel (10, 0), so the check holds for any placement or rotation of the CCD.
    const std::pair<double, double> centreBefore =
        detector.getPlanarFocalPlaneCoordinatesOfSubfieldCenter();
    detector.test_setZeroPointRow(zeroPointRow + 10);
    const std::pair<double, double> centreAfter =
        detector.getPlanarFocalPlaneCoordinatesOfSubfieldCenter();

    // Ten pixel rows, wherever the CCD lies and however it is turned.
    const std::pair<double, double> origin = detector.pixelToPlanarFocalPlaneCoordinates(0, 0);
    const std::pair<double, double> tenRows = detector.pixelToPlanarFocalPlaneCoordinates(10, 0);
    EXPECT_NEAR(tenRows.first - origin.first, centreAfter.first - centreBefore.first,
                kMillimetreTolerance);
    EXPECT_NEAR(tenRows.second - origin.second, centreAfter.second - centreBefore.second,
                kMillimetreTolerance);
    // The length of that shift must also be ten pixel sizes; with a CCD/PixelSize of 18, for
    // example, that is 10 * 18 / 1000 = 0.18.
    EXPECT_NEAR(10 * configParams.getDouble("CCD/PixelSize") / 1000.0,
                std::hypot(centreAfter.first - centreBefore.first,
                           centreAfter.second - centreBefore.second),
                kMillimetreTolerance);

    EXPECT_TRUE(sameShapeAndValues(subPixelMapBefore, detector.test_getSubPixelMap()));
    EXPECT_TRUE(sameShapeAndValues(subFieldBefore, detector.test_getSubfield()));
}

TEST_F(DetectorTestSupport, presetOfTheWrongShapeEndsTheProcess) {
    const arma::uword numRows = configParams.getInteger("SubField/NumRows");
    const arma::uword numColumns = configParams.getInteger("SubField/NumColumns");
    const arma::uword numSubPixels = configParams.getInteger("SubField/SubPixels");
    const arma::uword numBiasRows = configParams.getInteger("SubField/NumBiasPrescanRows");
    const arma::uword numSmearingRows = configParams.getInteger("SubField/NumSmearingOverscanRows");

    struct WrongPreset {
        const char* message;
        std::function<void(MyDetector&)> preset;
    };
    // Each preset is wrong in one dimension: the sub-pixel map has one row too many, the bias map
    // one column too many, and the smearing map takes numColumns rows and numSmearingRows columns.
    const std::vector<WrongPreset> wrongPresets = {
        {"MyDetector: test_setSubPixelMap with incompatible array shape",
         [&](MyDetector& d) {
             d.test_setSubPixelMap(arma::Mat<float>(numRows * numSubPixels + 1,
                                                    numColumns * numSubPixels, arma::fill::zeros));
         }},
        {"MyDetector: test_setBiasRegisterMap with incompatible array shape",
         [&](MyDetector& d) {
             d.test_setBiasRegisterMap(
                 arma::Mat<float>(numBiasRows, numColumns + 1, arma::fill::zeros));
         }},
        {"MyDetector: test_setSmearingMap with incompatible array shape",
         [&](MyDetector& d) {
             d.test_setSmearingMap(
                 arma::Mat<float>(numColumns, numSmearingRows, arma::fill::zeros));
         }},
    };

    // The dying child builds its chain on a file of its own, which it leaves behind.
    const std::string childFileName = testScratchName("detectorTestSupport_") + "_dyingChild.hdf5";
    FileUtilities::remove(childFileName);
    for (const WrongPreset& wrong : wrongPresets) {
        SCOPED_TRACE(wrong.message);
        // Each block runs in a death-test child that must exit with code 1 and write text matching
        // the message to stderr; the log stream added to std::cerr at ERROR level carries the
        // message there.
        EXPECT_EXIT(
            {
                Log.addOutputStream(std::cerr, Logger::ERROR);
                HDF5File childFile;
                childFile.open(childFileName, false);
                DetectorChain chain(configParams, childFile);
                wrong.preset(chain.detector);
            },
            testing::ExitedWithCode(1), wrong.message);
        FileUtilities::remove(childFileName);
    }
}

TEST_F(DetectorTestSupport, referenceModelReadsOutSmallSubfieldsAsDerivedByHand) {
    const float a = 0.75f;
    const float b = 0.25f;
    const double cte = 0.9;
    const float e = static_cast<float>(cte);

    struct Case {
        const char* name;
        int zeroPointRow;
        arma::Mat<float> subField;
        double cte;
        arma::Mat<float> expected;
    };
    // Expected values use e, the efficiency rounded to float; a Mat built from a Col is one
    // column, so its elements are rows. For rows 0 and 1: row 0 reads 0.9 * 0.75 = 0.675, row 1
    // reads 0.9 * 0.1 * 0.75 + 0.81 * 0.25 = 0.27, the first term being row 0's leftover moved on
    // once.
    const std::vector<Case> cases = {
        // One transfer straight into the register.
        {"row 0 alone", 0, arma::Mat<float>{{a, b}}, cte, arma::Mat<float>{{e * a, e * b}}},
        // One transfer down to row 0, one into the register.
        {"row 1 alone", 1, arma::Mat<float>(arma::Col<float>{a}), cte,
         arma::Mat<float>(arma::Col<float>{e * e * a})},
        // Row 1 trails what row 0 left behind.
        {"rows 0 and 1", 0, arma::Mat<float>(arma::Col<float>{a, b}), cte,
         arma::Mat<float>(arma::Col<float>{e * a, e * (1 - e) * a + e * e * b})},
        // A perfect transfer changes nothing, however far the sub-field lies from the register.
        {"perfect transfer", 3, arma::Mat<float>{{a, b}, {b, a}, {1.0f, 0.0f}}, 1.0,
         arma::Mat<float>{{a, b}, {b, a}, {1.0f, 0.0f}}},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Row and column counts are passed beside the matrix and checked against it, as the next
        // test shows; EXPECT_FLOAT_EQ allows only a few units in the last place.
        const arma::Mat<float> readOut = applyCteOldImplementation(
            c.subField, c.zeroPointRow, static_cast<int>(c.subField.n_rows),
            static_cast<int>(c.subField.n_cols), c.cte);
        ASSERT_EQ(c.expected.n_rows, readOut.n_rows);
        ASSERT_EQ(c.expected.n_cols, readOut.n_cols);
        for (arma::uword i = 0; i < readOut.n_elem; ++i) {
            EXPECT_FLOAT_EQ(c.expected(i), readOut(i));
        }
    }
}

// Counts that disagree with the matrix, an empty one included, throw std::logic_error; a negative
// zero-point row or row count throws IllegalArgumentException.
TEST_F(DetectorTestSupport, referenceModelRefusesInconsistentSizes) {
    const arma::Mat<float> subField(3, 2, arma::fill::ones);
    EXPECT_THROW(applyCteOldImplementation(subField, 0, 3, 3, 0.99), std::logic_error);
    EXPECT_THROW(applyCteOldImplementation(subField, 0, 2, 2, 0.99), std::logic_error);
    EXPECT_THROW(applyCteOldImplementation(arma::Mat<float>(), 4, 0, 0, 0.99), std::logic_error);
    EXPECT_THROW(applyCteOldImplementation(subField, -1, 3, 2, 0.99), IllegalArgumentException);
    EXPECT_THROW(applyCteOldImplementation(subField, 0, -3, 2, 0.99), IllegalArgumentException);
}

TEST_F(DetectorTestSupport, referenceModelAgreesWithTheDetectorsClosedForm) {
    const std::vector<double> efficiencies = {1.0, 0.99999, 0.99, 0.9};
    const std::vector<int> zeroPointRows = {0, 1, 10, 45};

    for (const double cte : efficiencies) {
        // A chain writes its groups into the scratch file, so the file is renewed before each
        // efficiency's chain is built.
        renewScratchFile();
        // The chain reads CCD/CTEMean when it is built, so the parameter is set before its
        // construction.
        configParams.setParameter("CCD/CTEMean", StringUtilities::dtos(cte, false, 10));
        DetectorChain chain(configParams, hdf5File);
        MyDetector& detector = chain.detector;
        const arma::Mat<float> shape = detector.test_getSubfield();

        for (const int zeroPointRow : zeroPointRows) {
            SCOPED_TRACE("CTE " + StringUtilities::dtos(cte) + ", zero-point row " +
                         std::to_string(zeroPointRow));
            detector.test_setZeroPointRow(zeroPointRow);
            const arma::Mat<float> subField =
                arma::randu<arma::Mat<float>>(shape.n_rows, shape.n_cols) + 0.01f;
            detector.setSubfield(subField);

            // applyCte works on the sub-field in place; the result is read back below and set
            // against the reference model run on the same input.
            detector.applyCte();

            const arma::Mat<float> expected =
                applyCteOldImplementation(subField, zeroPointRow, static_cast<int>(shape.n_rows),
                                          static_cast<int>(shape.n_cols), cte);
            const arma::Mat<float> actual = detector.test_getSubfield();
            ASSERT_EQ(expected.n_rows, actual.n_rows);
            ASSERT_EQ(expected.n_cols, actual.n_cols);
            for (arma::uword i = 0; i < actual.n_elem; ++i) {
                EXPECT_NEAR(expected(i), actual(i), kChargeTolerance);
            }
            // Charge is only ever lost on the way, never created.
            EXPECT_LE(arma::accu(actual), arma::accu(subField));
        }
    }
}

}  // namespace detector_test_support_test
