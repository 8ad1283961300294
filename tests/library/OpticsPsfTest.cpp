// Behaviour of the point-spread function: the Gaussian model's map and width limit, the FromFile
// model's selection from the PSF library, its single rotation, every missing-library message,
// and what the PSF records in "/PSF" (also from its destructor).
// Refusals: ConfigurationRefusalTest.cpp, PsfLibraryRefusalTest.cpp, InputPathRefusalTest.cpp.
#include "ArrayOperations.h"
#include "ConfigurationParameters.h"
#include "Exceptions.h"
#include "HDF5File.h"
#include "LogCapture.h"
#include "Logger.h"
#include "OpticsScratchFiles.h"
#include "PointSpreadFunction.h"
#include "PsfData.h"
#include "Units.h"

#include <H5Cpp.h>
#include <armadillo>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace optics_psf_test {

// Bound for comparing the recorded rotation angle, which the tests predict as a difference of
// radian values, such as the target minus the library orientation.
constexpr double kAngleTolerance = 1e-14;        // [rad]
constexpr double kSumTolerance = 1e-5;           // a float map's sum
constexpr double kProfileRatioTolerance = 1e-6;  // ratio of two float samples of the profile
const std::string kLibrary = "testData/psfLibrary.hdf5";  // below General/ProjectLocation ".."
constexpr unsigned int kLibraryRows = 32;                 // 8 pixels of 4 samples
// Configured width of a library map in pixels; with kLibraryRows this gives 32 / 8 = 4 samples per
// pixel, the factor the tests rebin by.
constexpr unsigned int kLibraryPixels = 8;

// Seventeen significant digits let any double be read back unchanged, so a configured sigma such
// as 0.19 reaches the PSF as the same double the test case names.
std::string number(double value) {
    std::ostringstream text;
    text.precision(17);
    text << value;
    return text.str();
}

// The Gaussian map then has pixels times subPixels samples per side, e.g. 5 pixels of 5 sub-pixels
// give the 25 x 25 map checked below; no project location is set.
ConfigurationParameters gaussianConfiguration(double sigma, int pixels, int subPixels) {
    ConfigurationParameters configuration;
    configuration.setParameter("PSF/Model", "Gaussian");
    configuration.setParameter("PSF/Gaussian/Sigma", number(sigma));
    configuration.setParameter("PSF/Gaussian/NumberOfPixels", std::to_string(pixels));
    configuration.setParameter("SubField/SubPixels", std::to_string(subPixels));
    return configuration;
}

// A FromFile configuration; relative library names count from projectLocation.
ConfigurationParameters fromFileConfiguration(const std::string& filename,
                                              const std::string& projectLocation = "..",
                                              int pixels = kLibraryPixels) {
    // The -1 distance and angle are what UnselectedPsfWritesNothing expects the getters to report
    // as negative before any selection.
    ConfigurationParameters configuration;
    configuration.setParameter("General/ProjectLocation", projectLocation);
    configuration.setParameter("PSF/Model", "FromFile");
    configuration.setParameter("PSF/FromFile/Filename", filename);
    configuration.setParameter("PSF/FromFile/NumberOfPixels", std::to_string(pixels));
    configuration.setParameter("PSF/FromFile/DistanceToOA", "-1");
    configuration.setParameter("PSF/FromFile/RotationAngle", "-1");
    return configuration;
}

// Opens the library through the same "../" prefix a FromFile PSF gets from project location "..",
// so expected maps come from the file the PSF reads: the az0 dataset of the named subgroup under
// T6000.
arma::Mat<float> readLibraryMap(const std::string& subgroup) {
    HDF5File library("../" + kLibrary, true);
    arma::Mat<float> map;
    library.readArray("/T6000/" + subgroup, "az0", map);
    return map;
}

// The orientation attribute of the az0 dataset is in degrees; callers convert it with deg2rad
// before comparing it with radian angles.
double readLibraryOrientation(const std::string& subgroup) {
    HDF5File library("../" + kLibrary, true);
    return library.readDoubleDatasetAttribute("T6000/" + subgroup, "az0", "orientation");
}

// One subgroup of a hand-made library: a constant square map with its orientation, or a subgroup
// without its dataset.
struct LibraryEntry {
    std::string subgroup;
    // False leaves the subgroup empty, and the remaining fields are then not used.
    bool withDataset;
    // Side of the square map; 32 matches the shipped library's 8 pixels of 4 samples, while other
    // values change the samples per pixel.
    unsigned int rows;
    float value;
    // Written as the dataset's orientation attribute in degrees: an orientation of 30 cancels a
    // requested rotation of deg2rad(30.0) in FailedSelectionKeepsTheSelectedMap.
    double orientationDegrees;
};

void writeLibrary(const std::string& path, bool withTopGroup,
                  const std::vector<LibraryEntry>& entries) {
    // Truncating replaces any earlier file of the same name; with withTopGroup false the result is
    // an HDF5 file with no groups at all, and entries are ignored.
    H5::H5File file(path, H5F_ACC_TRUNC);
    if (!withTopGroup) {
        return;
    }
    H5::Group top = file.createGroup("/T6000");
    for (const LibraryEntry& entry : entries) {
        H5::Group subgroup = top.createGroup(entry.subgroup);
        if (!entry.withDataset) {
            continue;
        }
        const hsize_t dimensions[2] = {entry.rows, entry.rows};
        H5::DataSet dataset =
            subgroup.createDataSet("az0", H5::PredType::NATIVE_FLOAT, H5::DataSpace(2, dimensions));
        // Every sample holds the same value, so rows * rows * value is the map's sum, e.g. 30 * 30
        // * (1 / 900) = 1.
        const std::vector<float> values(entry.rows * entry.rows, entry.value);
        dataset.write(values.data(), H5::PredType::NATIVE_FLOAT);
        H5::Attribute orientation = dataset.createAttribute(
            "orientation", H5::PredType::NATIVE_DOUBLE, H5::DataSpace(H5S_SCALAR));
        orientation.write(H5::PredType::NATIVE_DOUBLE, &entry.orientationDegrees);
    }
}

// Lines of the captured log at `paddedLevel` whose message begins with `prefix`.
int countLinesStartingWith(const std::string& paddedLevel, const std::string& prefix) {
    int count = 0;
    for (const std::string& line : capturedLines()) {
        // rfind starting at position 0 can only match at the start, so this is a prefix test on
        // the padded level, one space, then the prefix.
        if (line.rfind(paddedLevel + " " + prefix, 0) == 0) {
            ++count;
        }
    }
    return count;
}

bool equal(const arma::Mat<float>& a, const arma::Mat<float>& b) {
    // Sizes are compared first because Armadillo's element-wise == refuses operands of different
    // sizes; the float comparison is exact, with no tolerance.
    return a.n_rows == b.n_rows && a.n_cols == b.n_cols && arma::all(arma::vectorise(a == b));
}

// Each test writes into its own output file, named after the test, and inspects it after the PSF
// is gone and the file is closed.
class PsfBehaviour : public OpticsScratchFiles {
protected:
    // Scratch files of this fixture carry this prefix.
    PsfBehaviour() : OpticsScratchFiles("psfBehaviour_") {}

    void SetUp() override {
        OpticsScratchFiles::SetUp();
        // Each test starts with a fresh output file for the PSF to write into.
        renewOutput("output");
    }

    std::string stringAttribute(const std::string& name) {
        // Closing the output first lets a separate read-only handle open the file with what has
        // been written; every reader below does the same.
        output.close();
        H5::H5File file(outputName, H5F_ACC_RDONLY);
        H5::Attribute attribute = file.openGroup("/PSF").openAttribute(name);
        std::string value;
        // Reads the attribute with its own string type, whatever its stored length.
        attribute.read(attribute.getStrType(), value);
        return value;
    }

    int attributeCount() {
        output.close();
        H5::H5File file(outputName, H5F_ACC_RDONLY);
        // A selection records one attribute, selectedPSF, so 0 means nothing was recorded.
        return file.openGroup("/PSF").getNumAttrs();
    }

    arma::Mat<float> dataset(const std::string& name) {
        output.close();
        HDF5File file(outputName, true);
        arma::Mat<float> map;
        file.readArray("/PSF", name, map);
        return map;
    }

    bool hasDataset(const std::string& name) {
        output.close();
        HDF5File file(outputName, true);
        return file.hasDataset("/PSF", name);
    }

    double angleAttribute() {
        output.close();
        HDF5File file(outputName, true);
        // rotationAngle is in radians and is compared with radian expectations.
        return file.readDoubleGroupAttribute("/PSF", "rotationAngle");
    }
};

// A distance [rad] whose conversion to degrees is exactly `degrees`, found by stepping from
// deg2rad(degrees); NaN if none is found within a few steps.
double distanceConvertingTo(double degrees) {
    // deg2rad followed by rad2deg need not return the same double, so the loop nudges the distance
    // one representable step at a time toward 1.0 or -1.0, which for these small angles means up
    // or down, for at most 8 steps.
    double distance = deg2rad(degrees);
    for (int step = 0; step < 8 && rad2deg(distance) != degrees; ++step) {
        distance = std::nextafter(distance, rad2deg(distance) < degrees ? 1.0 : -1.0);
    }
    return rad2deg(distance) == degrees ? distance : std::numeric_limits<double>::quiet_NaN();
}

TEST_F(PsfBehaviour, GaussianMapIsCentredBetweenSamplesAndSumsToOne) {
    ConfigurationParameters configuration = gaussianConfiguration(1.0, 5, 5);
    PointSpreadFunction psf(configuration, output);

    const arma::Mat<float> map = psf.getGaussianPsf();

    ASSERT_EQ(25u, map.n_rows);
    ASSERT_EQ(25u, map.n_cols);
    // Summed in double so that float rounding over 625 samples stays well within kSumTolerance.
    EXPECT_NEAR(1.0, arma::accu(arma::conv_to<arma::Mat<double>>::from(map)), kSumTolerance);
    // Equality with its transpose shows symmetry across the diagonal.
    EXPECT_TRUE(equal(map, map.t()));

    // The peak lies at (12.5, 12.5): the four samples around it are equal and the largest.
    EXPECT_EQ(map(12, 12), map(13, 13));
    EXPECT_EQ(map(12, 12), map(12, 13));
    EXPECT_EQ(map(12, 12), map(13, 12));
    EXPECT_EQ(map.max(), map(12, 12));

    // The width is S * sigma = 5 samples: from 0.5 to 4.5 samples off the peak the value falls by
    // exp(-(4.5^2 - 0.5^2) / (2 * 5^2)) = exp(-0.4).
    EXPECT_NEAR(std::exp(-0.4), map(12, 17) / map(12, 12), kProfileRatioTolerance);

    // The map is computed, not stored: nothing is written.
    EXPECT_FALSE(hasDataset("rotatedPSF"));
}

TEST_F(PsfBehaviour, GaussianNarrowerThanASubPixelIsRefused) {
    struct Case {
        double sigma;
        int subPixels;
        bool accepted;
    };
    // Zero sub-pixels is refused earlier, by the configuration (ConfigurationRefusalTest).
    const Case cases[] = {{0.2, 5, true}, {0.19, 5, false}};

    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("sigma " + number(c.sigma) + ", sub-pixels " + std::to_string(c.subPixels));
        // Each row gets its own output file, so attribute and dataset counts are not mixed across
        // cases.
        renewOutput("row" + std::to_string(row++));
        {
            // The inner scope destroys the PSF before its output is inspected below.
            ConfigurationParameters configuration = gaussianConfiguration(c.sigma, 5, c.subPixels);
            PointSpreadFunction psf(configuration, output);
            if (c.accepted) {
                EXPECT_NO_THROW(psf.select(0.0));
            } else {
                // Clearing the log first makes the count cover this selection alone.
                clearCapturedLog();
                EXPECT_THROW(psf.select(0.0), IllegalArgumentException);
                EXPECT_EQ(1, countErrors("The width of the Gaussian PSF must be larger than the "
                                         "size of a subpixel."));
            }
        }
        // A refused selection leaves nothing selected, so the destructor writes nothing either.
        EXPECT_EQ(c.accepted, hasDataset("rebinnedPSFpixel"));
        // An accepted selection leaves exactly the selectedPSF attribute.
        EXPECT_EQ(c.accepted ? 1 : 0, attributeCount());
    }
}

TEST_F(PsfBehaviour, GaussianRotationRecordsTheUnrotatedMapAndAngleZero) {
    arma::Mat<float> expected;
    arma::Mat<float> subPixelRebinned;
    {
        // Sigma 0.5 over 5 pixels at 4 sub-pixels gives a 20 x 20 map; neither the 7 degree
        // distance nor the 1 rad rotation should change what is stored.
        ConfigurationParameters configuration = gaussianConfiguration(0.5, 5, 4);
        PointSpreadFunction psf(configuration, output);
        expected = psf.getGaussianPsf();
        psf.select(deg2rad(7.0));
        psf.rotate(1.0);
        // Two sub-pixels per pixel take the 20 samples per side down to 5 * 2 = 10.
        subPixelRebinned = psf.rebinToSubPixels(2);
    }

    EXPECT_TRUE(equal(expected, dataset("rotatedPSF")));
    // The Gaussian records angle zero whatever rotation was asked for.
    EXPECT_EQ(0.0, angleAttribute());
    EXPECT_EQ("Gaussian PSF selected with sigma=0.500000", stringAttribute("selectedPSF"));

    EXPECT_TRUE(equal(ArrayOperations::rebin(expected, 10, 10), subPixelRebinned));
    EXPECT_TRUE(equal(subPixelRebinned, dataset("rebinnedPSFsubPixel")));
    const arma::Mat<float> pixels = dataset("rebinnedPSFpixel");
    // The destructor's pixel rebinning takes 20 samples per side down to 5 pixels.
    EXPECT_TRUE(equal(ArrayOperations::rebin(expected, 5, 5), pixels));
}

TEST_F(PsfBehaviour, SelectionTakesTheNearestFieldAngleAndTiesGoToTheSmaller) {
    const double tie = 0.5 * psfdata::radius(1);  // halfway between 0 and 1.4141 degrees
    // A radian distance whose degree value is exactly the midpoint, so the selection sees a true
    // tie rather than a rounded neighbour.
    const double atTie = distanceConvertingTo(tie);
    ASSERT_FALSE(std::isnan(atTie));
    // Guards that the midpoint is exactly equidistant, in doubles, from the first two grid angles.
    ASSERT_EQ(std::fabs(psfdata::radius(0) - tie), std::fabs(psfdata::radius(1) - tie));
    // Steps up one representable double at a time until the degree value passes the midpoint: the
    // smallest distance that should favour the larger angle.
    double aboveTie = atTie;
    while (rad2deg(aboveTie) <= tie) {
        aboveTie = std::nextafter(aboveTie, 1.0);
    }

    struct Case {
        std::string label;
        double distance;  // [rad]
        std::string subgroup;
    };
    // Negative distances take the first angle and distances past the grid the last; names keep
    // three decimals cut off, so 5.6477 degrees maps to ar05647.
    const Case cases[] = {
        {"13 deg", deg2rad(13.0), "ar12625"},
        {"on the axis", 0.0, "ar00000"},
        {"negative", deg2rad(-3.0), "ar00000"},
        {"tie", atTie, "ar00000"},
        {"just above the tie", aboveTie, "ar01414"},
        {"5.6477 deg, truncated name", deg2rad(5.6477), "ar05647"},
        {"last angle", deg2rad(18.8876), "ar18887"},
        {"beyond the grid", deg2rad(40.0), "ar18887"},
    };

    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        renewOutput("row" + std::to_string(row++));
        {
            ConfigurationParameters configuration = fromFileConfiguration(kLibrary);
            PointSpreadFunction psf(configuration, output);
            // Only selection happens; the destructor records the choice and the pixel-rebinned
            // map.
            psf.select(c.distance);
        }
        EXPECT_EQ("Realistic PSF selected from group T6000/" + c.subgroup + "/az0.",
                  stringAttribute("selectedPSF"));
        // 32 rows for 8 pixels: 4 samples per pixel, rebinned to 8 x 8 pixels by the destructor.
        EXPECT_TRUE(equal(ArrayOperations::rebin(readLibraryMap(c.subgroup), 8, 8),
                          dataset("rebinnedPSFpixel")));
    }
}

TEST_F(PsfBehaviour, LibraryMapIsRotatedFromItsOrientationOnlyOnce) {
    // ar12625 is the subgroup a 13 degree distance selects, as the previous test shows.
    const arma::Mat<float> libraryMap = readLibraryMap("ar12625");
    const double orientation = deg2rad(readLibraryOrientation("ar12625"));
    // A zero orientation would make the expected rotation equal the target and hide whether the
    // orientation is subtracted.
    ASSERT_NE(0.0, orientation);
    const double target = deg2rad(60.0);
    // The expected map is turned by the requested angle minus the library orientation.
    const arma::Mat<float> rotated = ArrayOperations::rotateArray(libraryMap, target - orientation);

    arma::Mat<float> rebinned;
    {
        ConfigurationParameters configuration = fromFileConfiguration(kLibrary);
        PointSpreadFunction psf(configuration, output);
        psf.select(deg2rad(13.0));
        psf.rotate(target);

        clearCapturedLog();
        // A second rotation is refused with one warning and does not change the map.
        psf.rotate(deg2rad(10.0));
        EXPECT_EQ(1, countWarnings("PointSpreadFunction: Ignoring rotation: PSF was already "
                                   "rotated before."));
        // Eight pixels at 2 sub-pixels give 16 x 16.
        rebinned = psf.rebinToSubPixels(2);
    }

    // The recorded angle is the one applied: target minus orientation.
    EXPECT_NEAR(target - orientation, angleAttribute(), kAngleTolerance);
    EXPECT_TRUE(equal(rotated, dataset("rotatedPSF")));
    // The refused second rotation left the map as the first one made it.
    EXPECT_TRUE(equal(ArrayOperations::rebin(rotated, 16, 16), rebinned));
    EXPECT_TRUE(equal(ArrayOperations::rebin(rotated, 8, 8), dataset("rebinnedPSFpixel")));
}

TEST_F(PsfBehaviour, MissingLibraryPartsAreReportedByName) {
    enum class Stage { Construction, Selection };

    // Does nothing, so the named file does not exist.
    const auto missingFile = [](const std::string&) {};
    const auto textFile = [](const std::string& path) { std::ofstream(path) << "not HDF5\n"; };
    // An HDF5 file lacking the T6000 group.
    const auto withoutTopGroup = [](const std::string& path) { writeLibrary(path, false, {}); };
    const auto withoutSubgroup = [](const std::string& path) {
        // Only ar00000 exists, while 13 degrees asks for ar12625.
        writeLibrary(path, true, {{"ar00000", true, kLibraryRows, 1.0f, 0.0}});
    };
    const auto withoutDataset = [](const std::string& path) {
        // ar12625 exists but holds no az0 dataset.
        writeLibrary(path, true, {{"ar12625", false, 0, 0.0f, 0.0}});
    };

    struct Case {
        std::string label;
        std::function<void(const std::string&)> prepare;
        Stage stage;
        bool fileException;         // FileException, else H5FileException
        std::string messageBefore;  // the message is messageBefore + path + messageAfter
        std::string messageAfter;
    };
    // Construction opens the file and checks for T6000; the subgroup and dataset are looked up
    // only at selection, which throws FileException in both cases.
    const Case cases[] = {
        {"missing file", missingFile, Stage::Construction, true,
         "PointSpreadFunction: trying to load the PSF HDF5 file (", "), but file doesn't exist."},
        {"not HDF5", textFile, Stage::Construction, false,
         "PointSpreadFunction: Could not open HDF5 file: ", ""},
        {"no T6000", withoutTopGroup, Stage::Construction, false,
         "PointSpreadFunction: The HDF5 file (", ") doesn't contain the expected group \"T6000\"."},
        {"no subgroup", withoutSubgroup, Stage::Selection, true,
         "PointSpreadFunction: The HDF5 file (",
         ") doesn't contain the expected group \"T6000/ar12625\"."},
        {"no dataset", withoutDataset, Stage::Selection, true,
         "PointSpreadFunction: The HDF5 file (", ") doesn't contain the expected dataset \"az0\"."},
    };

    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        renewOutput("row" + std::to_string(row));
        // Each row also gets its own library name, so an earlier row's file cannot satisfy a later
        // case.
        const std::string library = scratch("library" + std::to_string(row++));
        c.prepare(library);
        const std::string path = "./" + library;  // General/ProjectLocation "." + "/" + name
        const std::string message = c.messageBefore + path + c.messageAfter;
        // Project location "." makes the PSF's path "./" plus the scratch name, which the messages
        // quote.
        ConfigurationParameters configuration = fromFileConfiguration(library, ".");
        // Cleared after preparation so that only the PSF's own log lines are counted.
        clearCapturedLog();

        if (c.stage == Stage::Construction) {
            try {
                PointSpreadFunction psf(configuration, output);
                // Reaching this line means construction threw nothing.
                ADD_FAILURE() << "construction succeeded";
            } catch (const FileException& e) {
                EXPECT_TRUE(c.fileException);
                EXPECT_EQ(message, e.what());
            } catch (const H5FileException& e) {
                EXPECT_FALSE(c.fileException);
                EXPECT_EQ(message, e.what());
            }
        } else {
            // Construction must succeed here, since T6000 exists in these files.
            PointSpreadFunction psf(configuration, output);
            try {
                psf.select(deg2rad(13.0));
                ADD_FAILURE() << "selection succeeded";
            } catch (const FileException& e) {
                EXPECT_EQ(message, e.what());
            }
        }
        // Each failure logs its message as exactly one error as well as throwing it.
        EXPECT_EQ(1, countErrors(message));
        // Only the text file also logs the HDF5 library's own exception line.
        EXPECT_EQ(c.label == "not HDF5" ? 1 : 0,
                  countLinesStartingWith("ERROR  ", "H5::FileIException: "));
    }
}

TEST_F(PsfBehaviour, FailedSelectionKeepsTheSelectedMap) {
    const std::string library = scratch("library");
    // 32 x 32 samples of 2^-10, which sum to 1.
    writeLibrary(library, true, {{"ar00000", true, kLibraryRows, 0x1p-10f, 30.0}});
    {
        // Only ar00000 exists, oriented 30 degrees.
        ConfigurationParameters configuration = fromFileConfiguration(library, ".");
        PointSpreadFunction psf(configuration, output);
        // Distance 0 selects ar00000, which exists.
        psf.select(0.0);

        clearCapturedLog();
        // 13 degrees asks for the missing ar12625; the call warns that a map was already selected
        // and throws, keeping ar00000.
        EXPECT_THROW(psf.select(deg2rad(13.0)), FileException);
        EXPECT_EQ(1, countWarnings("PointSpreadFunction: Another PSF was previously selected."));

        // The orientation of the kept map still counts.
        psf.rotate(deg2rad(30.0));
    }

    // The 30 degree request minus the kept map's 30 degree orientation leaves zero.
    EXPECT_NEAR(0.0, angleAttribute(), kAngleTolerance);
    // Each pixel sums 4 x 4 samples of 2^-10.
    const arma::Mat<float> pixels = dataset("rebinnedPSFpixel");
    arma::Mat<float> expected(kLibraryPixels, kLibraryPixels);
    // 16 samples of 2^-10 give 2^-6 per pixel.
    expected.fill(0x1p-6f);
    EXPECT_TRUE(equal(expected, pixels));
}

TEST_F(PsfBehaviour, ImpossibleConfigurationsAreRefused) {
    {
        ConfigurationParameters configuration = fromFileConfiguration(kLibrary);
        // Only the model name differs from a valid FromFile setup, so its refusal is the one
        // checked.
        configuration.setParameter("PSF/Model", "Airy");
        try {
            PointSpreadFunction psf(configuration, output);
            ADD_FAILURE() << "an unknown model was accepted";
        } catch (const IllegalArgumentException& e) {
            // The message names the refused model in quotes.
            EXPECT_NE(std::string::npos, std::string(e.what()).find("\"Airy\""));
        }
    }

    // Sizes that would divide by zero or wrap around later.
    struct Case {
        std::string label;
        ConfigurationParameters configuration;
    };
    // Each case is refused at construction.
    Case cases[] = {
        {"no library pixels", fromFileConfiguration(kLibrary, "..", 0)},
        {"negative Gaussian pixels", gaussianConfiguration(1.0, -1, 4)},
        {"negative sub-pixels", gaussianConfiguration(1.0, 5, -4)},
    };
    int row = 0;
    for (Case& c : cases) {
        SCOPED_TRACE(c.label);
        renewOutput("row" + std::to_string(row++));
        // A temporary PSF suffices, as the constructor alone must throw.
        EXPECT_THROW(PointSpreadFunction(c.configuration, output), IllegalArgumentException);
    }

    // A library map narrower than the configured width has no samples per pixel.
    renewOutput("narrow");
    // Asks for 64 pixels across library maps of 32 rows.
    ConfigurationParameters configuration = fromFileConfiguration(kLibrary, "..", 64);
    PointSpreadFunction psf(configuration, output);
    EXPECT_THROW(psf.select(0.0), IllegalArgumentException);
    // Rebinning to pixels with no map selected is refused with the same exception type.
    EXPECT_THROW(psf.rebinToPixels(), IllegalArgumentException);
}

TEST_F(PsfBehaviour, RebinnedSideIsThatOfTheMapRebinToSubPixelsReturns) {
    // A library map of 30 rows for 8 pixels has 3 samples per pixel, and so a width of 10
    // pixels, which only the selected map tells.
    const std::string oddLibrary = scratch("oddLibrary");
    // 30 x 30 samples of 1/900 sum to 1.
    writeLibrary(oddLibrary, true, {{"ar00000", true, 30, 1.0f / 900, 0.0}});
    struct Case {
        std::string label;
        ConfigurationParameters configuration;
        double widthBeforeSelection;     // [pixels]
        double widthOfSelectedMap;       // [pixels]
        unsigned int rebinnedSubPixels;  // a divisor of the map's samples per pixel
    };
    // Before selection the width is the configured pixel count; after it, a library map gives rows
    // divided by samples per pixel, 30 / 3 = 10 for the odd library, while Gaussian widths stay at
    // their pixels.
    Case cases[] = {
        {"Gaussian of 5 pixels of 4 samples", gaussianConfiguration(0.5, 5, 4), 5, 5, 2},
        {"Gaussian of 3 pixels of 1 sample", gaussianConfiguration(1.0, 3, 1), 3, 3, 1},
        {"library maps of 8 pixels of 4 samples", fromFileConfiguration(kLibrary), 8, 8, 4},
        {"a library map of 30 rows for 8 pixels", fromFileConfiguration(oddLibrary, "."), 8, 10, 3},
    };
    int row = 0;
    for (Case& c : cases) {
        SCOPED_TRACE(c.label);
        renewOutput("row" + std::to_string(row++));
        PointSpreadFunction psf(c.configuration, output);
        for (unsigned int subPixels : {1u, 2u, 3u, 4u}) {
            // rebinnedSide is the width times the sub-pixel count, e.g. 8 * 3 = 24 before
            // selecting the odd library and 10 * 3 = 30 after.
            EXPECT_EQ(c.widthBeforeSelection * subPixels, psf.rebinnedSide(subPixels))
                << subPixels << " sub-pixels";
        }
        psf.select(0.0);
        for (unsigned int subPixels : {1u, 2u, 3u, 4u}) {
            EXPECT_EQ(c.widthOfSelectedMap * subPixels, psf.rebinnedSide(subPixels))
                << subPixels << " sub-pixels, selected";
        }
        // Each output file takes one sub-pixel rebinning.
        const arma::Mat<float> rebinned = psf.rebinToSubPixels(c.rebinnedSubPixels);
        // The side reported for a count equals both sides of the map returned for that count.
        EXPECT_EQ(static_cast<double>(rebinned.n_rows), psf.rebinnedSide(c.rebinnedSubPixels));
        EXPECT_EQ(static_cast<double>(rebinned.n_cols), psf.rebinnedSide(c.rebinnedSubPixels));
    }
}

// flushOutput writes the data once; the destructor's own flush then fails on the pixel dataset,
// and the test expects that failure logged, not thrown.
TEST_F(PsfBehaviour, DestructorLogsASecondPixelRebinningInsteadOfThrowing) {
    arma::Mat<float> flushed;
    {
        ConfigurationParameters configuration = gaussianConfiguration(1.0, 5, 4);
        PointSpreadFunction psf(configuration, output);
        psf.select(0.0);
        clearCapturedLog();
        psf.flushOutput();
        // Log levels are padded to seven characters, hence the trailing spaces.
        EXPECT_EQ(1, countLogged("INFO   ", "PointSpreadFunction: Flushing output to HDf5 file."));
        // 5 pixels of 4 sub-pixels: 20 samples per side rebinned to 5.
        flushed = ArrayOperations::rebin(psf.getGaussianPsf(), 5, 5);
    }

    EXPECT_EQ(1, countLinesStartingWith("ERROR  ",
                                        "PointSpreadFunction: could not write the "
                                        "pixel-rebinned PSF: "));
    // The file keeps the pixel map of the first flush.
    EXPECT_TRUE(equal(flushed, dataset("rebinnedPSFpixel")));
}

TEST_F(PsfBehaviour, UnselectedPsfWritesNothing) {
    {
        ConfigurationParameters configuration = fromFileConfiguration(kLibrary);
        PointSpreadFunction psf(configuration, output);
        // Both requests are still the configured -1.
        EXPECT_LT(psf.getRequestedDistanceToOpticalAxis(), 0.0);
        EXPECT_LT(psf.getRequestedRotationAngle(), 0.0);
        clearCapturedLog();
    }
    // The destructor still flushes, but with no selection it records nothing under /PSF.
    EXPECT_EQ(1, countLogged("INFO   ", "PointSpreadFunction: Flushing output to HDf5 file."));
    EXPECT_EQ(0, attributeCount());
    for (const char* name : {"rotatedPSF", "rebinnedPSFsubPixel", "rebinnedPSFpixel"}) {
        EXPECT_FALSE(hasDataset(name)) << name;
    }
}

}  // namespace optics_psf_test
