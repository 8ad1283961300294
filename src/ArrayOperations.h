#ifndef ARRAYOPERATIONS_H
#define ARRAYOPERATIONS_H

#include <armadillo>

#include <string>

// Free functions on images (single-precision matrices indexed (row, column)): printing,
// rotation about the image centre and rebinning by block sums. Element (i, j) covers the unit
// square from (i, j) to (i + 1, j + 1); angles are in radians. Every function works on its own
// copy and returns a new matrix.
namespace ArrayOperations {

// Writes the title, the elements row by row (4 decimals) and their sum to standard output.
void printArray(arma::Mat<float> image, std::string title);

// The image turned by angle about its centre, sampled at the nearest source element;
// source points outside the image give 0.
arma::Mat<float> rotateArrayNearestNeighbor(arma::Mat<float> image, double angle);

// The image turned by angle about its centre, bilinearly interpolated in double precision;
// source points outside the image give 0.
arma::Mat<float> rotateArrayBilinear(arma::Mat<float> image, double angle);

// rotateArrayBilinear.
arma::Mat<float> rotateArray(arma::Mat<float> image, double angle);

// n_rows_new x n_cols_new image of square block sums. The image must be square enough:
// its row count a multiple k of n_rows_new (n_rows_new = n_cols_new >= 1) and at least
// n_cols_new * k columns; otherwise IllegalArgumentException.
arma::Mat<float> rebin(arma::Mat<float> image, unsigned int n_rows_new, unsigned int n_cols_new);

// Block sums of a zero-padded, odd-sized square copy of the image centred on element
// (centreRow, centreColumn), one block per sourceResolution / targetResolution elements;
// the result has an odd size. A finer target than source raises UnsupportedException; a zero
// resolution or a centre outside the image raises IllegalArgumentException.
arma::Mat<float> rebin(arma::Mat<float> image, unsigned int sourceResolution,
                       unsigned int targetResolution, unsigned int centreRow,
                       unsigned int centreColumn);

}  // namespace ArrayOperations

#endif
