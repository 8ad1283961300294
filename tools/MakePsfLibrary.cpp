// Writes the small PSF library that the tests read, in the layout of PsfData.h: a group "T6000"
// with one subgroup per field angle of psfdata::radius ("ar" + trunc(1000 * angle), five digits),
// each holding a 32 x 32 single-precision map "az0" (8 detector pixels of 4 samples) with a double
// attribute "orientation" [deg] on the dataset.
//
// Each map is an elliptical Gaussian centred on the map, normalised to a sum of 1, whose long axis
// lies at its orientation and grows with the field angle. The orientation is 5 degrees times the
// subgroup's index, so that the maps can be told apart by their attribute.
//
// Usage: makePsfLibrary <output.hdf5>   (an existing file is overwritten; a name that starts with
// '-' is refused, so that a mistyped option never becomes a file)
#include "PsfData.h"
#include "Units.h"

#include <H5Cpp.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr unsigned int kPixels = 8;           // map width in detector pixels
constexpr unsigned int kSamplesPerPixel = 4;  // samples per detector pixel
constexpr unsigned int kSize = kPixels * kSamplesPerPixel;
constexpr double kOrientationStepDegrees = 5.0;
constexpr double kShortAxisSigmaPixels = 0.5;
constexpr double kLongAxisGrowthPixelsPerDegree = 0.03;

// Row-major map (element (r, c) at r * kSize + c) summing to 1.
std::vector<float> ellipticalGaussian(double fieldAngleDegrees, double orientationDegrees) {
    const double shortSigma = kShortAxisSigmaPixels * kSamplesPerPixel;
    const double longSigma =
        (kShortAxisSigmaPixels + kLongAxisGrowthPixelsPerDegree * fieldAngleDegrees) *
        kSamplesPerPixel;
    const double phi = deg2rad(orientationDegrees);
    const double centre = (kSize - 1) / 2.0;  // the geometric centre of the map

    std::vector<double> values(kSize * kSize);
    double sum = 0.0;
    for (unsigned int r = 0; r < kSize; ++r) {
        for (unsigned int c = 0; c < kSize; ++c) {
            const double u = r - centre;
            const double v = c - centre;
            const double along = u * std::cos(phi) + v * std::sin(phi);
            const double across = -u * std::sin(phi) + v * std::cos(phi);
            const double value = std::exp(-0.5 * (along * along / (longSigma * longSigma) +
                                                  across * across / (shortSigma * shortSigma)));
            values[r * kSize + c] = value;
            sum += value;
        }
    }

    std::vector<float> map(values.size());
    for (std::size_t k = 0; k < values.size(); ++k) {
        map[k] = static_cast<float>(values[k] / sum);
    }
    return map;
}

void writeLibrary(const std::string& path) {
    H5::H5File file(path, H5F_ACC_TRUNC);
    H5::Group top = file.createGroup("/" + psfdata::libraryTopGroup);

    const hsize_t dimensions[2] = {kSize, kSize};
    const H5::DataSpace mapSpace(2, dimensions);
    const H5::DataSpace scalarSpace(H5S_SCALAR);

    for (unsigned int k = 0; k < psfdata::radius.n_elem; ++k) {
        const double fieldAngle = psfdata::radius(k);
        const double orientation = kOrientationStepDegrees * k;
        const std::vector<float> map = ellipticalGaussian(fieldAngle, orientation);

        H5::Group subgroup = top.createGroup(psfdata::fieldAngleGroupName(fieldAngle));
        H5::DataSet dataset = subgroup.createDataSet(psfdata::libraryMapDataset,
                                                     H5::PredType::NATIVE_FLOAT, mapSpace);
        dataset.write(map.data(), H5::PredType::NATIVE_FLOAT);

        H5::Attribute attribute = dataset.createAttribute(psfdata::libraryOrientationAttribute,
                                                          H5::PredType::NATIVE_DOUBLE, scalarSpace);
        attribute.write(H5::PredType::NATIVE_DOUBLE, &orientation);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || argv[1][0] == '-') {
        std::fprintf(stderr, "Usage: %s <output.hdf5>\n", argv[0]);
        return 2;
    }

    H5::Exception::dontPrint();
    try {
        writeLibrary(argv[1]);
    } catch (const H5::Exception& e) {
        std::fprintf(stderr, "makePsfLibrary: cannot write %s: %s\n", argv[1],
                     e.getDetailMsg().c_str());
        return 1;
    }
    return 0;
}
