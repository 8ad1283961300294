/*
 * Image helpers on single-precision Armadillo matrices: a text dump with a total, two rotations
 * about the image centre, and two block-sum rebinnings. Both rotations work backwards: each output
 * element's centre is mapped to a source point, and the source is read through valueOrZero, so
 * points off the image read as 0. Both rebinnings add up source elements with blockSum. The second
 * one first pads the image with zeros so that a chosen element sits at the centre of an odd-sized
 * square. Every function takes the image by value and returns a new matrix.
 */
#include "ArrayOperations.h"

#include "Exceptions.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <utility>

namespace ArrayOperations {

namespace {

// Opening of every rebin exception message, so that each message names the function it came from.
const std::string kRebinPrefix = "ArrayOperations.rebin: ";

// Sum, accumulated in single precision, of image(r, c) for firstRow <= r <= lastRow and
// firstColumn <= c <= lastColumn; the caller keeps the block inside the image.
float blockSum(const arma::Mat<float>& image, arma::uword firstRow, arma::uword lastRow,
               arma::uword firstColumn, arma::uword lastColumn) {
    float sum = 0.0f;
    // Both bounds are inclusive; a first index past the last gives no iterations and a sum of 0.
    for (arma::uword r = firstRow; r <= lastRow; ++r) {
        for (arma::uword c = firstColumn; c <= lastColumn; ++c) {
            sum += image(r, c);
        }
    }
    return sum;
}

// image(row, column) when that element exists, 0 otherwise.
double valueOrZero(const arma::Mat<float>& image, long long row, long long column) {
    // The indices arrive signed so that points left of or above the image, which rounding can make
    // negative, are caught before a cast to arma::uword would wrap them to huge values.
    if (row < 0 || column < 0 || row >= static_cast<long long>(image.n_rows) ||
        column >= static_cast<long long>(image.n_cols)) {
        return 0.0;
    }
    return image(static_cast<arma::uword>(row), static_cast<arma::uword>(column));
}

}  // namespace

// The whole text is built in a stream and written once, so the title, the rows and the sum reach
// standard output as a single string; the sum comes from arma::accu and is narrowed to float.
void printArray(arma::Mat<float> image, std::string title) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(4);
    text << title << "\n";
    for (arma::uword i = 0; i < image.n_rows; ++i) {
        for (arma::uword j = 0; j < image.n_cols; ++j) {
            text << image(i, j) << " ";
        }
        text << "\n";
    }
    const float sum = arma::accu(image);
    text << "Sum = " << sum << "\n";
    std::cout << text.str();
}

// The nearest-neighbour variant works in float: each output centre is turned by +angle about the
// image centre and rounded to the nearest source index. Traced at angle 0 on a 4 x 4 image, i = 0
// gives u = 0.5 - 2 = -1.5 and x = -1.5 + 2 - 0.5 = 0, so each element reads itself.
arma::Mat<float> rotateArrayNearestNeighbor(arma::Mat<float> image, double angle) {
    const arma::uword numRows = image.n_rows;
    const arma::uword numColumns = image.n_cols;
    const float c = static_cast<float>(std::cos(angle));
    const float s = static_cast<float>(std::sin(angle));
    // Image centre in (row, column); equal for the square images this is meant for.
    const float rowCentre = static_cast<float>(numRows / 2.0);
    const float columnCentre = static_cast<float>(numColumns / 2.0);

    arma::Mat<float> rotated(numRows, numColumns, arma::fill::zeros);
    for (arma::uword i = 0; i < numRows; ++i) {
        for (arma::uword j = 0; j < numColumns; ++j) {
            const float u = static_cast<float>(i) + 0.5f - rowCentre;
            const float v = static_cast<float>(j) + 0.5f - columnCentre;
            const float x = static_cast<float>(c * u - s * v + rowCentre) - 0.5f;
            const float y = static_cast<float>(s * u + c * v + columnCentre) - 0.5f;
            // std::llround rounds halves away from zero, so x = 1.5 picks row 2 and x = -0.5 picks
            // row -1, which then reads as 0.
            const long long sourceRow = std::llround(x);
            const long long sourceColumn = std::llround(y);
            rotated(i, j) = static_cast<float>(valueOrZero(image, sourceRow, sourceColumn));
        }
    }
    return rotated;
}

arma::Mat<float> rotateArrayBilinear(arma::Mat<float> image, double angle) {
    const arma::uword numRows = image.n_rows;
    const arma::uword numColumns = image.n_cols;
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    const double rowCentre = numRows / 2.0;
    const double columnCentre = numColumns / 2.0;

    arma::Mat<float> rotated(numRows, numColumns, arma::fill::zeros);
    for (arma::uword i = 0; i < numRows; ++i) {
        for (arma::uword j = 0; j < numColumns; ++j) {
            // Element centre relative to the image centre, turned by +angle; in (x, y) an
            // element's centre sits on its integer index.
            const double u = i + 0.5 - rowCentre;
            const double v = j + 0.5 - columnCentre;
            const double x = c * u - s * v + rowCentre - 0.5;
            const double y = s * u + c * v + columnCentre - 0.5;

            // The neighbours come from the ceiling. For x = 2.3, x1 = 3 and x0 = 2, with weights
            // a0 = 0.7 on row 2 and a1 = 0.3 on row 3. For an integral x = 2, x1 = 2 and x0 = 1
            // with a0 = 0, so only row 2 counts. Columns work the same way, and the four weights
            // sum to 1.
            const double x1 = std::ceil(x);
            const double x0 = x1 - 1.0;
            const double y1 = std::ceil(y);
            const double y0 = y1 - 1.0;
            const long long r0 = static_cast<long long>(x0);
            const long long r1 = static_cast<long long>(x1);
            const long long c0 = static_cast<long long>(y0);
            const long long c1 = static_cast<long long>(y1);

            const double a0 = x1 - x;
            const double a1 = x - x0;
            const double b0 = y1 - y;
            const double b1 = y - y0;

            // Neighbours off the image add 0 with their weight, so values near the border fall off
            // towards 0 rather than being renormalised over the neighbours that exist.
            const double value =
                b1 * (a0 * valueOrZero(image, r0, c1) + a1 * valueOrZero(image, r1, c1)) +
                b0 * (a0 * valueOrZero(image, r0, c0) + a1 * valueOrZero(image, r1, c0));
            rotated(i, j) = static_cast<float>(value);
        }
    }
    return rotated;
}

arma::Mat<float> rotateArray(arma::Mat<float> image, double angle) {
    // The image is moved on, since it is already this call's own copy.
    return rotateArrayBilinear(std::move(image), angle);
}

arma::Mat<float> rebin(arma::Mat<float> image, unsigned int n_rows_new, unsigned int n_cols_new) {
    if (n_cols_new != n_rows_new) {
        throw IllegalArgumentException(kRebinPrefix +
                                       "rebinning currently only implemented for a square array, "
                                       "n_rows_new should equal n_cols_new.");
    }
    if (n_rows_new == 0) {
        throw IllegalArgumentException(kRebinPrefix + "the new dimensions must be at least 1.");
    }
    if (image.n_rows < n_rows_new) {
        throw IllegalArgumentException(
            kRebinPrefix + "rebinning currently only implemented to smaller dimensions.");
    }
    if (image.n_rows % n_rows_new != 0) {
        throw IllegalArgumentException(
            kRebinPrefix + "new dimensions must be a integer fraction of original dimensions.");
    }

    // k is the block side on both axes, since the new dimensions are equal. For a 6 x 6 image
    // rebinned to 3 x 3, k = 2 and element (1, 2) sums rows 2..3 and columns 4..5. Columns past k
    // * n_cols_new belong to no block.
    const arma::uword k = image.n_rows / n_rows_new;
    if (image.n_cols < k * n_cols_new) {
        throw IllegalArgumentException(kRebinPrefix +
                                       "the image has fewer columns than the new dimensions need.");
    }

    arma::Mat<float> rebinned(n_rows_new, n_cols_new);
    for (arma::uword i = 0; i < n_rows_new; ++i) {
        for (arma::uword j = 0; j < n_cols_new; ++j) {
            rebinned(i, j) = blockSum(image, i * k, i * k + k - 1, j * k, j * k + k - 1);
        }
    }
    return rebinned;
}

arma::Mat<float> rebin(arma::Mat<float> image, unsigned int sourceResolution,
                       unsigned int targetResolution, unsigned int centreRow,
                       unsigned int centreColumn) {
    if (sourceResolution == 0 || targetResolution == 0) {
        throw IllegalArgumentException(kRebinPrefix + "resolutions must be at least 1.");
    }
    if (centreRow >= image.n_rows || centreColumn >= image.n_cols) {
        throw IllegalArgumentException(kRebinPrefix + "centre (" + std::to_string(centreRow) +
                                       ", " + std::to_string(centreColumn) +
                                       ") lies outside the image.");
    }

    const arma::uword numRows = image.n_rows;
    const arma::uword numColumns = image.n_cols;

    // Half-size of the padded image: it must reach every edge of the image from the centre.
    const arma::uword halfSize = std::max({static_cast<arma::uword>(centreRow) + 1,
                                           static_cast<arma::uword>(centreColumn) + 1,
                                           numRows - centreRow, numColumns - centreColumn});
    // Take a 5 x 8 image centred on (2, 3): halfSize = max(3, 4, 3, 5) = 5, so oddSize = 9, which
    // reaches 4 elements each way from the centre.
    const arma::uword oddSize = 2 * halfSize - 1;
    // This adds twice the remainder by sourceResolution, an even number, so the size stays odd and
    // keeps a single central element. An oddSize of 9 with sourceResolution 4 gives 9 + 2 = 11 and
    // h = 5.
    const arma::uword paddedSize = oddSize + 2 * (oddSize % sourceResolution);
    const arma::uword h = (paddedSize - 1) / 2;

    // image(centreRow, centreColumn) lands on the central element (h, h).
    arma::Mat<float> padded(paddedSize, paddedSize, arma::fill::zeros);
    // Placing the corner at (h - centreRow, h - centreColumn) puts the centre element on (h, h).
    // halfSize makes both offsets non-negative and lets the far corner fit inside.
    padded.submat(h - centreRow, h - centreColumn, h - centreRow + numRows - 1,
                  h - centreColumn + numColumns - 1) = image;

    // f is the number of source elements per output element; equal resolutions give f = 1 and a
    // copy of the padded image.
    const double f = static_cast<double>(sourceResolution) / static_cast<double>(targetResolution);
    if (f < 1.0) {
        throw UnsupportedException(
            kRebinPrefix +
            "Rebinning is only supported to smaller dimensions, i.e. targetResolution (" +
            std::to_string(targetResolution) + "), " + "must be smaller than sourceResolution (" +
            std::to_string(sourceResolution) + ").\n");
    }

    // For example, paddedSize 11 with f = 2 gives 5 (5.5 truncated), which is already odd, while f
    // = 1.25 gives 8 (8.8 truncated), which then becomes 9.
    arma::uword n = static_cast<arma::uword>(paddedSize / f);
    if (n % 2 == 0) {
        n = n + 1;
    }

    // A block that would reach beyond the padded image is dropped, also its part inside.
    arma::Mat<float> rebinned(n, n, arma::fill::zeros);
    for (arma::uword i = 0; i < n; ++i) {
        // Block i covers source rows from i * f to (i + 1) * f - 1, both truncated. With f = 2.5,
        // block 0 takes rows 0..1 and block 1 takes rows 2..4, so blocks need not be equal in
        // size.
        const double rowEnd = (i + 1) * f - 1.0;
        if (rowEnd >= paddedSize) {
            continue;
        }
        for (arma::uword j = 0; j < n; ++j) {
            const double columnEnd = (j + 1) * f - 1.0;
            if (columnEnd >= paddedSize) {
                continue;
            }
            rebinned(i, j) =
                blockSum(padded, static_cast<arma::uword>(i * f), static_cast<arma::uword>(rowEnd),
                         static_cast<arma::uword>(j * f), static_cast<arma::uword>(columnEnd));
        }
    }
    return rebinned;
}

}  // namespace ArrayOperations
