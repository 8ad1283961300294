#include "Convolver.h"

#include "Exceptions.h"
#include "Logger.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>

#ifdef __SSE2__
#include <xmmintrin.h>
#endif

namespace {

struct Unchanged {
#ifdef __SSE2__
    __m128 operator()(__m128 values) const { return values; }
#endif
    float operator()(float value) const { return value; }
};

// value / scale, and 0 where its magnitude (compared in double) is below the threshold. For a
// float v, |v| < threshold exactly when |v| < the smallest float at or above the threshold, so
// the comparison is made in single precision.
class ScaledAndThresholded {
public:
    ScaledAndThresholded(float scale, double threshold)
        : scale(scale), threshold(floatAtOrAbove(threshold)) {}

#ifdef __SSE2__
    __m128 operator()(__m128 values) const {
        const __m128 scaled = _mm_div_ps(values, _mm_set1_ps(scale));
        const __m128 magnitude = _mm_andnot_ps(_mm_set1_ps(-0.0f), scaled);
        return _mm_andnot_ps(_mm_cmplt_ps(magnitude, _mm_set1_ps(threshold)), scaled);
    }
#endif
    float operator()(float value) const {
        const float scaled = value / scale;
        return std::fabs(scaled) < threshold ? 0.0f : scaled;
    }

private:
    static float floatAtOrAbove(double value) {
        if (std::isnan(value) || std::fabs(value) > FLT_MAX) {
            return static_cast<float>(value > 0 ? HUGE_VAL : value < 0 ? -HUGE_VAL : value);
        }
        const float nearest = static_cast<float>(value);
        return static_cast<double>(nearest) < value
                   ? std::nextafter(nearest, std::numeric_limits<float>::infinity())
                   : nearest;
    }

    float scale;
    float threshold;
};

// destination[c * destinationStride + r] = op(source[r * sourceStride + c]) for r < rows and
// c < columns: a transposing copy, in bands of kBand source rows crossed four columns at a time
// by 4 x 4 transposes in registers. The best band depends on which side is strided: 8 rows for
// the copy into the grid, 32 for the copy out of it (measured at 2048 x 2048). Streaming stores
// bypass the cache and spare reading each destination line before it is written; they need a
// destination and stride aligned to 16 bytes.
template <int kBand, typename Op>
void transposeInto(const float* source, int rows, int columns, int sourceStride, float* destination,
                   int destinationStride, Op op, bool streaming) {
    for (int rowStart = 0; rowStart < rows; rowStart += kBand) {
        const int rowEnd = std::min(rowStart + kBand, rows);
        int c = 0;
#ifdef __SSE2__
        if (rowEnd - rowStart == kBand) {
            const size_t from1 = sourceStride, from2 = 2 * from1, from3 = 3 * from1;
            const size_t to1 = destinationStride, to2 = 2 * to1, to3 = 3 * to1;
            for (; c + 4 <= columns; c += 4) {
                for (int r = rowStart; r < rowEnd; r += 4) {
                    const float* from = source + static_cast<size_t>(r) * sourceStride + c;
                    __m128 row0 = op(_mm_loadu_ps(from));
                    __m128 row1 = op(_mm_loadu_ps(from + from1));
                    __m128 row2 = op(_mm_loadu_ps(from + from2));
                    __m128 row3 = op(_mm_loadu_ps(from + from3));
                    _MM_TRANSPOSE4_PS(row0, row1, row2, row3);
                    float* to = destination + static_cast<size_t>(c) * destinationStride + r;
                    if (streaming) {
                        _mm_stream_ps(to, row0);
                        _mm_stream_ps(to + to1, row1);
                        _mm_stream_ps(to + to2, row2);
                        _mm_stream_ps(to + to3, row3);
                    } else {
                        _mm_storeu_ps(to, row0);
                        _mm_storeu_ps(to + to1, row1);
                        _mm_storeu_ps(to + to2, row2);
                        _mm_storeu_ps(to + to3, row3);
                    }
                }
            }
        }
#endif
        for (; c < columns; ++c) {
            for (int r = rowStart; r < rowEnd; ++r) {
                destination[static_cast<size_t>(c) * destinationStride + r] =
                    op(source[static_cast<size_t>(r) * sourceStride + c]);
            }
        }
    }
#ifdef __SSE2__
    if (streaming) {
        _mm_sfence();
    }
#else
    (void)streaming;
#endif
}

// product = image x kernel, element by element, as complex numbers: real part x u - y w,
// imaginary part x w + y u for (x + iy)(u + iw), each product and sum in single precision.
void multiplySpectra(const fftwf_complex* image, const fftwf_complex* kernel,
                     fftwf_complex* product, size_t count) {
    size_t k = 0;
#ifdef __SSE2__
    // Two complex numbers to a vector: (x u, x w) + (-(y w), y u), where a + (-b) is a - b.
    const __m128 negateReal = _mm_set_ps(0.0f, -0.0f, 0.0f, -0.0f);
    for (; k + 2 <= count; k += 2) {
        const __m128 z = _mm_loadu_ps(image[k]);
        const __m128 h = _mm_loadu_ps(kernel[k]);
        const __m128 real = _mm_shuffle_ps(z, z, _MM_SHUFFLE(2, 2, 0, 0));       // x x
        const __m128 imaginary = _mm_shuffle_ps(z, z, _MM_SHUFFLE(3, 3, 1, 1));  // y y
        const __m128 swapped = _mm_shuffle_ps(h, h, _MM_SHUFFLE(2, 3, 0, 1));    // w u
        const __m128 first = _mm_mul_ps(real, h);
        const __m128 second = _mm_xor_ps(_mm_mul_ps(imaginary, swapped), negateReal);
        _mm_storeu_ps(product[k], _mm_add_ps(first, second));
    }
#endif
    for (; k < count; k++) {
        const float x = image[k][0];
        const float y = image[k][1];
        const float u = kernel[k][0];
        const float w = kernel[k][1];
        product[k][0] = x * u - y * w;
        product[k][1] = x * w + y * u;
    }
}

// The transform grid's side: the image's plus half the kernel's, rounded up, so that what the
// kernel spreads past the image's edge does not wrap around onto its other side.
double gridSide(double imageSide, double kernelSide) {
    return imageSide + std::ceil(kernelSide * 0.5);
}

}  // namespace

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
    const long long gridRows = static_cast<long long>(gridSide(imageRows, kernelRows));
    const long long gridColumns = static_cast<long long>(gridSide(imageColumns, kernelColumns));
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

    extendedRows = static_cast<int>(gridSide(imageRows, kernel.n_rows));
    extendedColumns = static_cast<int>(gridSide(imageColumns, kernel.n_cols));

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

double Convolver::bytesFor(double imageRows, double imageColumns, double kernelRows,
                           double kernelColumns) {
    const double rows = gridSide(imageRows, kernelRows);
    const double columns = gridSide(imageColumns, kernelColumns);
    const double spectrumColumns = std::floor(columns / 2.0) + 1.0;
    // createExtendedMatrices' wrapAroundKernel and allocateArrays' three real arrays, then its
    // three complex ones.
    return 4.0 * sizeof(float) * rows * columns +
           3.0 * sizeof(fftwf_complex) * rows * spectrumColumns;
}

// bytesFor() counts what this allocates: a change here changes it too.
void Convolver::allocateArrays() {
    const size_t realSize = static_cast<size_t>(extendedRows) * extendedColumns;
    const size_t complexSize = static_cast<size_t>(extendedRows) * (extendedColumns / 2 + 1);

    outputBuffer = FftwHandles::allocateReal(realSize);
    imageBuffer = FftwHandles::allocateReal(realSize);
    kernelBuffer = FftwHandles::allocateReal(realSize);
    imageSpectrum = FftwHandles::allocateComplex(complexSize);
    kernelSpectrum = FftwHandles::allocateComplex(complexSize);
    productSpectrum = FftwHandles::allocateComplex(complexSize);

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
    // The input, column-major, is the transpose of an n x m row-major array.
    transposeInto<8>(input.memptr(), numColumns, numRows, numRows, imageBuffer.get(),
                     extendedColumns, Unchanged(), false);

    fftwf_execute(imagePlan.get());
    multiplySpectra(imageSpectrum.get(), kernelSpectrum.get(), productSpectrum.get(),
                    static_cast<size_t>(extendedRows) * (extendedColumns / 2 + 1));
    fftwf_execute(inversePlan.get());

    // The inverse transform is unnormalised; the output, column-major, is the transpose of the
    // grid's corner.
    const float scale = static_cast<float>(extendedColumns * extendedRows);
    // A large output leaves the cache before anything reads it again: its lines are streamed.
    constexpr size_t kStreamingBytes = size_t{4} << 20;
    const bool streaming = numRows % 4 == 0 &&
                           reinterpret_cast<std::uintptr_t>(output.memptr()) % 16 == 0 &&
                           output.n_elem * sizeof(float) >= kStreamingBytes;
    transposeInto<32>(outputBuffer.get(), numRows, numColumns, extendedColumns, output.memptr(),
                      numRows, ScaledAndThresholded(scale, threshold), streaming);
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
