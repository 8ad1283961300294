#ifndef CONVOLVER_H
#define CONVOLVER_H

#include "FftwHandles.h"

#include <armadillo>
#include <fftw3.h>

#include <string>

// Convolves single-precision images of one fixed shape with one fixed kernel by FFT
// (FFTW, single precision). The result is the linear convolution centred on the kernel's
// element (a/2, b/2) (integer division), cut to the image's size, with zeros outside the
// image. Set up once with initialise(); each convolve() then costs two preplanned
// transforms and one spectrum product and allocates nothing.
//
// Owns its six transform arrays (fftwf_malloc) and its three plans; they are released on
// destruction in every state. Not copyable; one thread at a time.
class Convolver {
public:
    Convolver();
    ~Convolver();

    Convolver(const Convolver&) = delete;
    Convolver& operator=(const Convolver&) = delete;

    // Prepares convolutions of imageRows x imageColumns images with this kernel, replacing any
    // earlier set-up. On failure logs, throws IllegalArgumentException and leaves the
    // convolver uninitialised.
    void initialise(int imageRows, int imageColumns, arma::Mat<float>& kernel);

    // Writes the convolution of input into output; both must have the initialised shape and
    // may be the same matrix. Result values of magnitude below threshold become 0. On
    // failure (wrong shape, not initialised) logs, throws IllegalArgumentException and
    // touches neither matrix.
    void convolve(arma::Mat<float>& input, arma::Mat<float>& output, double threshold);

    // Destroys the plans and releases the arrays; the convolver is uninitialised afterwards.
    void free();

    // The bytes that initialise() allocates for imageRows x imageColumns images and a kernel of
    // kernelRows x kernelColumns, held until free() or the next initialise(): the wrap-around
    // kernel, the three real arrays of the transform grid and its three half spectra. In double
    // precision, so that sizes beyond any memory still compare.
    static double bytesFor(double imageRows, double imageColumns, double kernelRows,
                           double kernelColumns);

    // Places the kernel into wrapAroundKernel (already sized to the transform grid and
    // zeroed) with its centre at (0, 0), wrapping the rest around the grid's edges.
    void createWrapAroundKernel(arma::Mat<float>& kernel);

    // Sizes the transform grid, builds the wrap-around kernel and allocates and fills the
    // six arrays; no checks, no plans. Drops any existing plans (they would refer to the
    // replaced arrays), so the convolver is uninitialised afterwards.
    void createExtendedMatrices(int imageRows, int imageColumns, arma::Mat<float>& kernel);

private:
    using RealArray = FftwHandles::RealArray;
    using ComplexArray = FftwHandles::ComplexArray;
    using Plan = FftwHandles::Plan;

    [[noreturn]] static void fail(const std::string& message);
    void allocateArrays();
    void makePlans();
    void releaseAll();

    bool initialised;
    int numRows, numColumns;
    int extendedRows, extendedColumns;  // transform grid: image plus half the kernel
    arma::Mat<float> wrapAroundKernel;
    RealArray outputBuffer;        // extendedRows x extendedColumns, row-major
    RealArray imageBuffer;         // the image, zero outside it; same layout
    RealArray kernelBuffer;        // the wrap-around kernel; same layout
    ComplexArray imageSpectrum;    // extendedRows x (extendedColumns / 2 + 1), row-major
    ComplexArray kernelSpectrum;   // same layout
    ComplexArray productSpectrum;  // same layout
    Plan imagePlan;                // imageBuffer -> imageSpectrum
    Plan kernelPlan;               // kernelBuffer -> kernelSpectrum
    Plan inversePlan;              // productSpectrum -> outputBuffer
};

#endif
