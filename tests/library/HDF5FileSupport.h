#pragma once

// Helpers of the HDF5File tests that go by way of a child's report or of HDF5's own interface:
// what a call ended with as one line of text, and a matrix read back as the library stores it.
#include "Exceptions.h"

#include <H5Cpp.h>
#include <armadillo>

#include <algorithm>
#include <exception>
#include <functional>
#include <string>
#include <vector>

// What a call of the readers or writers ended with, as one line of a report.
inline std::string outcomeOf(const std::function<std::string()>& call) {
    try {
        return "value " + call();
    } catch (const H5AttributeException& exception) {
        return std::string("H5AttributeException: ") + exception.what();
    } catch (const H5DatasetException& exception) {
        return std::string("H5DatasetException: ") + exception.what();
    } catch (const H5FileException& exception) {
        return std::string("H5FileException: ") + exception.what();
    } catch (const std::exception& exception) {
        return std::string("other exception: ") + exception.what();
    } catch (const H5::Exception& exception) {
        return "HDF5 exception: " + exception.getDetailMsg();
    }
}

// The matrix at `path`, stored row by row, read with HDF5's own interface.
inline arma::Mat<float> readMatrix(H5::H5File& raw, const std::string& path) {
    H5::DataSet dataset = raw.openDataSet(path);
    hsize_t dimensions[2] = {0, 0};
    dataset.getSpace().getSimpleExtentDims(dimensions);
    std::vector<float> rowMajor(dimensions[0] * dimensions[1]);
    dataset.read(rowMajor.data(), H5::PredType::NATIVE_FLOAT);
    arma::Mat<float> matrix(dimensions[1], dimensions[0]);
    std::copy(rowMajor.begin(), rowMajor.end(), matrix.begin());
    return matrix.t();
}
