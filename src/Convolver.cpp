#include "Convolver.h"

#include "Exceptions.h"
#include "Logger.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <sstream>

Convolver::Convolver()
    : initialised(false), numRows(0), numColumns(0), extendedRows(0), extendedColumns(0) {}

// Members release themselves (fftwf_free, fftwf_destroy_plan), whatever the state.
Convolver::~Convolver() = default;

void Convolver::fail(const std::string& message) {
    Log.error(message);
    throw IllegalArgumentException(message);
}

void Convolver::initialise(int imageRows, int imageColumns, arma::Mat<float>& kernel) {
    releaseAll();

    const int kernelRows = static_cast<int>(kernel.n_rows);
    const int kernelColumns = static_cast<int>(kernel.n_cols);
    if (imageRows < 2 || imageColumns < 2) {
        fail("Convolver: input matrix has a dimension < 2");
    }
    if (kernel.n_rows > static_cast<arma::uword>(imageRows) ||
        kernel.n_cols > static_cast<arma::uword>(imageColumns)) {
        std::ostringstream message;
        message << "Convolver: kernel dimensions (" << kernel.n_rows << "," << kernel.n_cols
                << ") should be smaller than input matrix dimensions "
                << "(" << imageRows << "," << imageColumns << ")";
        fail(message.str());
    }
    if (kernelRows < 2 || kernelColumns < 2) {
        fail("Convolver: kernel has a dimension < 2");
    }

    // The grid's size is an int product (the scale of the inverse transform): keep it in range.
    const long long gridRows = imageRows + static_cast<long long>(std::ceil(kernelRows * 0.5));
    const long long gridColumns =
        imageColumns + static_cast<long long>(std::ceil(kernelColumns * 0.5));
    if (gridRows * gridColumns > INT_MAX) {
        fail("Convolver: transform grid too large");
    }

    numRows = imageRows;
    numColumns = imageColumns;
    createExtendedMatrices(imageRows, imageColumns, kernel);
    makePlans();

    fftwf_execute(kernelPlan.get());
    initialised = true;
}

void Convolver::createExtendedMatrices(int imageRows, int imageColumns, arma::Mat<float>& kernel) {
    // Existing plans point into the arrays about to be replaced.
    initialised = false;
    imagePlan.reset();
    kernelPlan.reset();
    inversePlan.reset();

    extendedRows = imageRows + static_cast<int>(std::ceil(kernel.n_rows * 0.5));
    extendedColumns = imageColumns + static_cast<int>(std::ceil(kernel.n_cols * 0.5));

    wrapAroundKernel.zeros(extendedRows, extendedColumns);
    createWrapAroundKernel(kernel);

    allocateArrays();
    for (int i = 0; i < extendedRows; i++) {
        for (int j = 0; j < extendedColumns; j++) {
            const size_t index = static_cast<size_t>(i) * extendedColumns + j;
            kernelBuffer[index] = wrapAroundKernel(i, j);
            imageBuffer[index] = 0.0f;
            outputBuffer[index] = 0.0f;
        }
    }
}

void Convolver::createWrapAroundKernel(arma::Mat<float>& kernel) {
    const arma::uword a = kernel.n_rows;
    const arma::uword b = kernel.n_cols;
    const arma::uword hr = a / 2;
    const arma::uword hc = b / 2;
    const arma::uword gridRows = wrapAroundKernel.n_rows;
    const arma::uword gridColumns = wrapAroundKernel.n_cols;

    // Kernel element (hr + di, hc + dj) goes to (di mod gridRows, dj mod gridColumns).
    auto copyBlock = [&](arma::uword toRow, arma::uword toColumn, arma::uword fromRow,
                         arma::uword fromColumn, arma::uword rows, arma::uword columns) {
        if (rows > 0 && columns > 0) {
            wrapAroundKernel.submat(toRow, toColumn, arma::size(rows, columns)) =
                kernel.submat(fromRow, fromColumn, arma::size(rows, columns));
        }
    };
    copyBlock(0, 0, hr, hc, a - hr, b - hc);
    copyBlock(gridRows - hr, 0, 0, hc, hr, b - hc);
    copyBlock(0, gridColumns - hc, hr, 0, a - hr, hc);
    copyBlock(gridRows - hr, gridColumns - hc, 0, 0, hr, hc);
}

void Convolver::allocateArrays() {
    const size_t realSize = static_cast<size_t>(extendedRows) * extendedColumns;
    const size_t complexSize = static_cast<size_t>(extendedRows) * (extendedColumns / 2 + 1);

    outputBuffer.reset(static_cast<float*>(fftwf_malloc(sizeof(float) * realSize)));
    imageBuffer.reset(static_cast<float*>(fftwf_malloc(sizeof(float) * realSize)));
    kernelBuffer.reset(static_cast<float*>(fftwf_malloc(sizeof(float) * realSize)));
    imageSpectrum.reset(
        static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * complexSize)));
    kernelSpectrum.reset(
        static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * complexSize)));
    productSpectrum.reset(
        static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * complexSize)));

    if (!outputBuffer || !imageBuffer || !kernelBuffer || !imageSpectrum || !kernelSpectrum ||
        !productSpectrum) {
        releaseAll();
        fail("Convolver: cannot allocate the transform arrays");
    }
}

void Convolver::makePlans() {
    imagePlan.reset(fftwf_plan_dft_r2c_2d(extendedRows, extendedColumns, imageBuffer.get(),
                                          imageSpectrum.get(), FFTW_ESTIMATE));
    kernelPlan.reset(fftwf_plan_dft_r2c_2d(extendedRows, extendedColumns, kernelBuffer.get(),
                                           kernelSpectrum.get(), FFTW_ESTIMATE));
    inversePlan.reset(fftwf_plan_dft_c2r_2d(extendedRows, extendedColumns, productSpectrum.get(),
                                            outputBuffer.get(), FFTW_ESTIMATE));
    if (!imagePlan || !kernelPlan || !inversePlan) {
        releaseAll();
        fail("Convolver: cannot create the transform plans");
    }
}

void Convolver::convolve(arma::Mat<float>& input, arma::Mat<float>& output, double threshold) {
    if (!initialised) {
        fail("Convolver: convolve() called before a successful initialise()");
    }
    const arma::uword rows = static_cast<arma::uword>(numRows);
    const arma::uword columns = static_cast<arma::uword>(numColumns);
    if (output.n_rows != rows || output.n_cols != columns) {
        std::ostringstream message;
        message << "Convolver: output matrix shape (" << output.n_rows << "," << output.n_cols
                << ") != expected shape (" << numRows << "," << numColumns << ")";
        fail(message.str());
    }
    if (input.n_rows != output.n_rows || input.n_cols != output.n_cols) {
        std::ostringstream message;
        message << "Convolver: input matrix shape (" << input.n_rows << "," << input.n_cols
                << ") != expected shape (" << numRows << "," << numColumns << ")";
        fail(message.str());
    }

    // Only the image's corner is written: the rest of the grid keeps the zeros of initialise().
    const float* inputValues = input.memptr();
    float* image = imageBuffer.get();
    forEachElementInTiles([&](int i, int j) {
        image[static_cast<size_t>(i) * extendedColumns + j] =
            inputValues[static_cast<size_t>(j) * numRows + i];
    });

    fftwf_execute(imagePlan.get());

    const size_t spectrumSize = static_cast<size_t>(extendedRows) * (extendedColumns / 2 + 1);
    const fftwf_complex* imageValues = imageSpectrum.get();
    const fftwf_complex* kernelValues = kernelSpectrum.get();
    fftwf_complex* product = productSpectrum.get();
    for (size_t k = 0; k < spectrumSize; k++) {
        const float x = imageValues[k][0];
        const float y = imageValues[k][1];
        const float u = kernelValues[k][0];
        const float w = kernelValues[k][1];
        product[k][0] = x * u - y * w;
        product[k][1] = x * w + y * u;
    }

    fftwf_execute(inversePlan.get());

    // The inverse transform is unnormalised.
    const float scale = static_cast<float>(extendedColumns * extendedRows);
    const float* result = outputBuffer.get();
    float* outputValues = output.memptr();
    forEachElementInTiles([&](int i, int j) {
        const float value = result[static_cast<size_t>(i) * extendedColumns + j] / scale;
        outputValues[static_cast<size_t>(j) * numRows + i] =
            std::fabs(static_cast<double>(value)) < threshold ? 0.0f : value;
    });
}

// Armadillo stores column by column, the transform grid row by row: visiting the image in
// square tiles keeps both sides of a copy in cache. Each element is visited exactly once.
template <class Visit>
void Convolver::forEachElementInTiles(Visit visit) const {
    constexpr int kTile = 32;
    for (int rowStart = 0; rowStart < numRows; rowStart += kTile) {
        const int rowEnd = std::min(rowStart + kTile, numRows);
        for (int columnStart = 0; columnStart < numColumns; columnStart += kTile) {
            const int columnEnd = std::min(columnStart + kTile, numColumns);
            for (int i = rowStart; i < rowEnd; i++) {
                for (int j = columnStart; j < columnEnd; j++) {
                    visit(i, j);
                }
            }
        }
    }
}

void Convolver::free() { releaseAll(); }

void Convolver::releaseAll() {
    initialised = false;
    imagePlan.reset();
    kernelPlan.reset();
    inversePlan.reset();
    outputBuffer.reset();
    imageBuffer.reset();
    kernelBuffer.reset();
    imageSpectrum.reset();
    kernelSpectrum.reset();
    productSpectrum.reset();
}
