// The maps of a PSF library are looked at before they are used. A map larger than the configured
// "PSF/FromFile/NumberOfPixels" at 256 samples per pixel, one that is not a square array of
// numbers, one with a negative or non-finite sample, one whose sum is not 1 within a thousandth
// and one whose orientation is not within [-360, 360] degrees are refused by select with
// IllegalArgumentException naming the file and the dataset, before anything of the map is in the
// output file. The libraries are written here, one map each.
#include "ConfigurationParameters.h"
#include "Exceptions.h"
#include "HDF5File.h"
#include "OpticsScratchFiles.h"
#include "PointSpreadFunction.h"
#include "PsfData.h"
#include "RefusalSupport.h"
#include "Units.h"

#include <H5Cpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace psf_library_refusal_test {

constexpr hsize_t kSide = 32;  // 8 pixels of 4 samples, as the test library's maps
constexpr int kPixels = 8;
const std::string kMapGroup = "T6000/ar00000";  // selected for the distance 0
// A refusal reads no sample of a map it refuses by its size; reading the 20,000 x 20,000 map
// whole takes minutes.
constexpr double kMostSecondsForARefusalBySize = 2.0;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInfinity = std::numeric_limits<float>::infinity();

// A side x side map, each sample 1 / side^2, so that it sums to 1.
std::vector<float> uniformMap(hsize_t side) {
    return std::vector<float>(side * side, 1.0f / static_cast<float>(side * side));
}

// Writes the one map of a library: az0 of type `type` and dimensions `dimensions`, with the
// values (none: never written) and its "orientation" [deg].
struct MapData {
    std::vector<hsize_t> dimensions;
    const H5::DataType* type;
    const void* values;
    double orientationDegrees;
};

void writeLibrary(const std::string& path, const MapData& map, bool chunked = false) {
    H5::H5File file(path, H5F_ACC_TRUNC);
    file.createGroup("/T6000");
    H5::Group group = file.createGroup("/" + kMapGroup);
    H5::DSetCreatPropList properties;
    if (chunked) {
        const std::vector<hsize_t> chunk(map.dimensions.size(), 100);
        properties.setChunk(static_cast<int>(chunk.size()), chunk.data());
    }
    const H5::DataSpace space(static_cast<int>(map.dimensions.size()), map.dimensions.data());
    H5::DataSet dataset = group.createDataSet("az0", *map.type, space, properties);
    if (map.values) {
        dataset.write(map.values, *map.type);
    }
    H5::Attribute orientation = dataset.createAttribute("orientation", H5::PredType::NATIVE_DOUBLE,
                                                        H5::DataSpace(H5S_SCALAR));
    orientation.write(H5::PredType::NATIVE_DOUBLE, &map.orientationDegrees);
}

// A library whose map is right but whose orientation is a text.
void writeTextOrientation(const std::string& path) {
    H5::H5File file(path, H5F_ACC_TRUNC);
    file.createGroup("/T6000");
    H5::Group group = file.createGroup("/" + kMapGroup);
    const hsize_t dimensions[2] = {kSide, kSide};
    H5::DataSet dataset =
        group.createDataSet("az0", H5::PredType::NATIVE_FLOAT, H5::DataSpace(2, dimensions));
    const std::vector<float> values(kSide * kSide, 1.0f / (kSide * kSide));
    dataset.write(values.data(), H5::PredType::NATIVE_FLOAT);
    const H5::StrType text(H5::PredType::C_S1, H5T_VARIABLE);
    H5::Attribute orientation =
        dataset.createAttribute("orientation", text, H5::DataSpace(H5S_SCALAR));
    orientation.write(text, std::string("ten degrees"));
}

void writeFloatMap(const std::string& path, const std::vector<float>& values, hsize_t rows,
                   hsize_t columns, double orientationDegrees = 0.0) {
    writeLibrary(path,
                 {{rows, columns}, &H5::PredType::NATIVE_FLOAT, values.data(), orientationDegrees});
}

ConfigurationParameters fromFileConfiguration(const std::string& library, int pixels) {
    ConfigurationParameters configuration;
    configuration.setParameter("PSF/Model", "FromFile");
    configuration.setParameter("PSF/FromFile/Filename", library);
    configuration.setParameter("PSF/FromFile/NumberOfPixels", std::to_string(pixels));
    configuration.setParameter("PSF/FromFile/DistanceToOA", "-1");
    configuration.setParameter("PSF/FromFile/RotationAngle", "-1");
    return configuration;
}

class PsfLibraryRefusal : public OpticsScratchFiles {
protected:
    PsfLibraryRefusal() : OpticsScratchFiles("psfLibraryRefusal_") {}

    // An absolute scratch name for a library, which the configuration takes as it is.
    std::string library(const std::string& tag) {
        return std::filesystem::absolute(scratch(tag)).string();
    }

    // "PointSpreadFunction: the PSF map T6000/ar00000/az0 of the HDF5 file (<path>)".
    static std::string mapOf(const std::string& path) {
        return "PointSpreadFunction: the PSF map " + kMapGroup + "/az0 of the HDF5 file (" + path +
               ")";
    }

    // What selecting the library's map for `distance` [rad] with `pixels` configured raises, on
    // a new output file, which must hold nothing but the PSF's empty group after a refusal.
    std::string selectionOutcome(const std::string& path, int pixels, const std::string& tag,
                                 double distance = 0.0) {
        renewOutput(tag);
        std::string outcome;
        {
            ConfigurationParameters configuration = fromFileConfiguration(path, pixels);
            PointSpreadFunction psf(configuration, output);
            outcome = refusalOf([&] { psf.select(distance); });
        }
        output.close();
        if (outcome != "(nothing thrown)") {
            EXPECT_EQ(std::vector<std::string>{"/PSF (group, 0 attributes)"},
                      hdf5Contents(outputName));
        }
        return outcome;
    }
};

TEST_F(PsfLibraryRefusal, MapsThatAreNoPsfAreRefusedNamingTheFileAndTheDataset) {
    std::vector<float> negative = uniformMap(kSide);
    negative[3 * kSide + 5] = -0.01f;  // row 3, column 5 (stored row by row)
    std::vector<float> notANumber = uniformMap(kSide);
    notANumber[0] = kNaN;
    std::vector<float> infinite = uniformMap(kSide);
    infinite[kSide * kSide - 1] = kInfinity;
    const std::vector<float> zeros(kSide * kSide, 0.0f);
    const std::vector<float> half(kSide * kSide, 0.5f / (kSide * kSide));
    // 2^-10 (1 + 2^-9) each: the sum 1 + 2^-9 lies just beyond a thousandth from 1.
    const std::vector<float> slightlyMore(kSide * kSide, 0x1p-10f * (1.0f + 0x1p-9f));
    std::vector<int> counts(kSide * kSide, 0);
    counts[16 * kSide + 16] = 30000;  // an integer map of counts, not of fractions
    std::vector<const char*> texts(kSide * kSide, "0.001");
    const std::vector<float> cube(2 * kSide * kSide, 0.5f / (kSide * kSide));
    const std::vector<float> line(kSide, 1.0f / kSide);
    const std::vector<float> wide(32 * 128, 1.0f / (32 * 128));
    const std::vector<float> narrow = uniformMap(4);
    const H5::StrType text(H5::PredType::C_S1, H5T_VARIABLE);

    struct Case {
        std::string label;
        std::function<void(const std::string& path)> write;
        std::string refusal;  // follows mapOf(path)
    };
    const Case cases[] = {
        {"a negative sample",
         [&](const std::string& p) { writeFloatMap(p, negative, kSide, kSide); },
         " holds the sample -0.01 at (3, 5); the samples of a PSF are light, finite and not "
         "negative."},
        {"a NaN sample", [&](const std::string& p) { writeFloatMap(p, notANumber, kSide, kSide); },
         " holds the sample nan at (0, 0); the samples of a PSF are light, finite and not "
         "negative."},
        {"an infinite sample",
         [&](const std::string& p) { writeFloatMap(p, infinite, kSide, kSide); },
         " holds the sample inf at (31, 31); the samples of a PSF are light, finite and not "
         "negative."},
        {"all zero", [&](const std::string& p) { writeFloatMap(p, zeros, kSide, kSide); },
         " sums to 0, not to 1 within 0.001: a PSF map spreads the light of one star."},
        {"half the light", [&](const std::string& p) { writeFloatMap(p, half, kSide, kSide); },
         " sums to 0.5, not to 1 within 0.001: a PSF map spreads the light of one star."},
        {"just over a thousandth too much",
         [&](const std::string& p) { writeFloatMap(p, slightlyMore, kSide, kSide); },
         " sums to 1.001953125, not to 1 within 0.001: a PSF map spreads the light of one star."},
        {"integer counts",
         [&](const std::string& p) {
             writeLibrary(p, {{kSide, kSide}, &H5::PredType::NATIVE_INT, counts.data(), 0.0});
         },
         " sums to 30000, not to 1 within 0.001: a PSF map spreads the light of one star."},
        {"strings",
         [&](const std::string& p) {
             writeLibrary(p, {{kSide, kSide}, &text, texts.data(), 0.0});
         },
         " does not hold numbers: its elements are neither integers nor floating point."},
        {"three dimensions",
         [&](const std::string& p) {
             writeLibrary(p, {{2, kSide, kSide}, &H5::PredType::NATIVE_FLOAT, cube.data(), 0.0});
         },
         " has 3 dimensions, not the two of a map."},
        {"one dimension",
         [&](const std::string& p) {
             writeLibrary(p, {{kSide}, &H5::PredType::NATIVE_FLOAT, line.data(), 0.0});
         },
         " has 1 dimension, not the two of a map."},
        {"32 x 128", [&](const std::string& p) { writeFloatMap(p, wide, 32, 128); },
         " is 32 x 128 samples, not square."},
        {"narrower than the configured pixels",
         [&](const std::string& p) { writeFloatMap(p, narrow, 4, 4); },
         " has 4 rows, fewer than \"PSF/FromFile/NumberOfPixels\" (8)."},
        {"an orientation of 1e308 degrees",
         [&](const std::string& p) { writeFloatMap(p, uniformMap(kSide), kSide, kSide, 1e308); },
         " is 1e+308 degrees; it must be finite and within [-360, 360] degrees."},
        {"an infinite orientation",
         [&](const std::string& p) {
             writeFloatMap(p, uniformMap(kSide), kSide, kSide,
                           std::numeric_limits<double>::infinity());
         },
         " is inf degrees; it must be finite and within [-360, 360] degrees."},
        {"a NaN orientation",
         [&](const std::string& p) {
             writeFloatMap(p, uniformMap(kSide), kSide, kSide,
                           std::numeric_limits<double>::quiet_NaN());
         },
         " is nan degrees; it must be finite and within [-360, 360] degrees."},
        {"an orientation of text", writeTextOrientation, " cannot be read as a number: "},
        {"an orientation beyond a turn",
         [&](const std::string& p) { writeFloatMap(p, uniformMap(kSide), kSide, kSide, -360.5); },
         " is -360.5 degrees; it must be finite and within [-360, 360] degrees."},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = library("library" + std::to_string(row));
        c.write(path);
        const bool ofTheOrientation = c.refusal.find(" degrees; ") != std::string::npos ||
                                      c.refusal.find(" as a number: ") != std::string::npos;
        const std::string expected =
            ofTheOrientation
                ? "PointSpreadFunction: the \"orientation\" of " +
                      mapOf(path).substr(std::string("PointSpreadFunction: ").size()) + c.refusal
                : mapOf(path) + c.refusal;
        const std::string outcome =
            selectionOutcome(path, kPixels, "output" + std::to_string(row++));
        // The library's own reason follows a conversion it cannot make.
        if (c.refusal.back() == ' ') {
            EXPECT_EQ(expected, outcome.substr(0, expected.size()));
            EXPECT_GT(outcome.size(), expected.size()) << outcome;
        } else {
            EXPECT_EQ(expected, outcome);
        }
    }
}

TEST_F(PsfLibraryRefusal, AMapLargerThanTheConfiguredPixelsIsRefusedBeforeItIsRead) {
    // 85 KB on disk: a chunked dataset that was never written reads as 1.6 GB of fill values.
    const std::string huge = library("huge");
    writeLibrary(huge, {{20000, 20000}, &H5::PredType::NATIVE_FLOAT, nullptr, 0.0}, true);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(mapOf(huge) +
                  " is 20000 x 20000 samples, larger than the 2048 x 2048 of the 8 pixels of "
                  "\"PSF/FromFile/NumberOfPixels\" at 256 samples per pixel at most.",
              selectionOutcome(huge, kPixels, "hugeOutput"));
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    EXPECT_LT(seconds.count(), kMostSecondsForARefusalBySize);

    // The bound follows the configuration: 256 samples per pixel are accepted, 257 rows of one
    // configured pixel are not.
    struct Case {
        hsize_t side;
        int pixels;
        bool accepted;
    };
    const Case cases[] = {{256, 1, true}, {257, 1, false}, {512, 2, true}, {513, 2, false}};
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.side) + " samples for " + std::to_string(c.pixels) +
                     " pixels");
        const std::string path = library("bound" + std::to_string(row));
        writeFloatMap(path, uniformMap(c.side), c.side, c.side);
        const std::string largest = std::to_string(256 * c.pixels);
        const std::string side = std::to_string(c.side);
        EXPECT_EQ(c.accepted
                      ? "(nothing thrown)"
                      : mapOf(path) + " is " + side + " x " + side + " samples, larger than the " +
                            largest + " x " + largest + " of the " + std::to_string(c.pixels) +
                            " pixels of \"PSF/FromFile/NumberOfPixels\" at 256 samples "
                            "per pixel at most.",
                  selectionOutcome(path, c.pixels, "boundOutput" + std::to_string(row++)));
    }
}

TEST_F(PsfLibraryRefusal, MapsOfPsfsWithinTheBoundsAreSelected) {
    // 2^-10 (1 - 2^-10) each: a sum of 1 - 2^-10, within a thousandth of 1.
    const std::vector<float> slightlyLess(kSide * kSide, 0x1p-10f * (1.0f - 0x1p-10f));
    // Integer samples that sum to 1: a map that holds all the light in one sample.
    std::vector<int> delta(kSide * kSide, 0);
    delta[16 * kSide + 16] = 1;
    struct Case {
        std::string label;
        std::function<void(const std::string& path)> write;
    };
    const Case cases[] = {
        {"a sum a little below 1",
         [&](const std::string& p) { writeFloatMap(p, slightlyLess, kSide, kSide); }},
        {"an integer delta",
         [&](const std::string& p) {
             writeLibrary(p, {{kSide, kSide}, &H5::PredType::NATIVE_INT, delta.data(), 0.0});
         }},
        {"one sample per configured pixel",
         [&](const std::string& p) { writeFloatMap(p, uniformMap(kPixels), kPixels, kPixels); }},
        {"an orientation of a full turn",
         [&](const std::string& p) { writeFloatMap(p, uniformMap(kSide), kSide, kSide, 360.0); }},
        {"an orientation of minus a full turn",
         [&](const std::string& p) { writeFloatMap(p, uniformMap(kSide), kSide, kSide, -360.0); }},
        {"zero samples and a negative zero",
         [&](const std::string& p) {
             std::vector<float> map(kSide * kSide, 0.0f);
             map[0] = -0.0f;
             map[5] = 1.0f;
             writeFloatMap(p, map, kSide, kSide);
         }},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = library("library" + std::to_string(row));
        c.write(path);
        EXPECT_EQ("(nothing thrown)",
                  selectionOutcome(path, kPixels, "output" + std::to_string(row++)));
    }
    // The test library's maps, each normalised in double precision and rounded to float.
    const std::string testLibrary = std::filesystem::absolute("../testData/psfLibrary.hdf5");
    for (unsigned int k = 0; k < psfdata::radius.n_elem; ++k) {
        SCOPED_TRACE("the test library at " + std::to_string(psfdata::radius(k)) + " degrees");
        EXPECT_EQ("(nothing thrown)",
                  selectionOutcome(testLibrary, kPixels, "testLibrary" + std::to_string(k),
                                   deg2rad(psfdata::radius(k))));
    }
}

}  // namespace psf_library_refusal_test
