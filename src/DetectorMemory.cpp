#include "DetectorMemory.h"

#include "ChargeTransfer.h"
#include "ConfigurationChecks.h"
#include "Convolver.h"
#include "DetectorEffects.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace {

namespace checks = ConfigurationChecks;

// One allocation (bytes), named for the message of a refusal.
struct Allocation {
    double bytes;
    std::string what;
};

Allocation largestOf(std::initializer_list<Allocation> allocations) {
    return *std::max_element(
        allocations.begin(), allocations.end(),
        [](const Allocation& a, const Allocation& b) { return a.bytes < b.bytes; });
}

}  // namespace

namespace DetectorMemory {

void requireMemoryFor(const SubfieldSizes& size, bool convolution, bool subPixelImages,
                      bool chargeTransfer) {
    constexpr double kFloat = sizeof(float);
    const double subPixelRows = size.rows * size.subPixels;
    const double subPixelColumns = size.columns * size.subPixels;
    const double pixelMap = kFloat * size.rows * size.columns;
    const double subPixelMap = kFloat * size.rows * size.subPixels * size.columns * size.subPixels;
    // The pixel and vignetting maps, the bias and smearing rows, the sub-pixel and flat field.
    const double kept = 2.0 * pixelMap +
                        kFloat * (size.biasRows + size.smearingRows) * size.columns +
                        2.0 * subPixelMap;
    const double convolver =
        convolution ? Convolver::bytesFor(subPixelRows, subPixelColumns, size.psfSide, size.psfSide)
                    : 0.0;
    // One after the other: the flat field's grid, the row-major copy HDF5File writes of it (IRNU),
    // the pixel flat field (PRNU) beside its copy; the vignetting map's copy is smaller.
    const Allocation construction =
        largestOf({{DetectorEffects::correlatedNoiseBytes(subPixelRows, subPixelColumns),
                    "the flat field's transform grid"},
                   {subPixelMap, "the copy of the flat field that is written"},
                   {2.0 * pixelMap, "the pixel flat field and its copy that is written"}});
    // One after the other: the copies HDF5File writes of the image, the smearing and bias maps and
    // the sub-pixel image, charge-transfer inefficiency's work space; the smear row is smaller.
    const Allocation exposure =
        largestOf({{pixelMap, "the copy of the image that each exposure writes"},
                   {kFloat * size.smearingRows * size.columns,
                    "the copy of the smearing map that each exposure writes"},
                   {kFloat * size.biasRows * size.columns,
                    "the copy of the bias map that each exposure writes"},
                   {subPixelImages ? subPixelMap : 0.0,
                    "the copy of the sub-pixel image that each exposure writes"},
                   {chargeTransfer ? ChargeTransfer::workspaceBytes(size.rows, size.columns) : 0.0,
                    "the work space of charge-transfer inefficiency"}});
    const double duringExposure = convolver + exposure.bytes;
    const bool exposureIsFuller = duringExposure > construction.bytes;
    const Allocation& temporary = exposureIsFuller ? exposure : construction;
    const std::string convolverPart =
        exposureIsFuller && convolution
            ? checks::formatNumber(convolver) + " of the convolver's grids, "
            : "";
    auto count = [](double value) { return std::to_string(static_cast<std::uint64_t>(value)); };
    checks::requireAllocatable(
        "Detector",
        "the maps of a sub-field of " + count(size.rows) + " x " + count(size.columns) +
            " pixels with " + count(size.subPixels) + " x " + count(size.subPixels) +
            " sub-pixels each (" + count(subPixelRows) + " x " + count(subPixelColumns) +
            " sub-pixels), " + count(size.biasRows) + " bias and " + count(size.smearingRows) +
            " smearing rows (" + checks::formatNumber(kept) + " bytes kept, " + convolverPart +
            checks::formatNumber(temporary.bytes) + " of " + temporary.what + ")",
        kept + std::max(construction.bytes, duringExposure));
}

}  // namespace DetectorMemory
