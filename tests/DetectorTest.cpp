#include "DetectorTest.h"

#include "Exceptions.h"
#include "FixtureFiles.h"

DetectorTest::DetectorTest() : hdf5FileName("detectorTest.hdf5") {}

void DetectorTest::SetUp() {
    loadConfigurationAndCreateScratchFile("../testData/input_DetectorTest.yaml", configParams,
                                          hdf5File, hdf5FileName);
}

void DetectorTest::TearDown() { closeAndRemoveScratchFile(hdf5File, hdf5FileName); }

arma::Mat<float> DetectorTest::applyCteOldImplementation(arma::Mat<float> subField,
                                                         int zeroPointRow, int numRows,
                                                         int numColumns, double cte) const {
    if (zeroPointRow < 0 || numRows < 0 || numColumns < 0) {
        throw IllegalArgumentException(
            "DetectorTest::applyCteOldImplementation: negative zero-point row or sub-field size");
    }

    // CCD rows 0 ... zeroPointRow + numRows - 1; the rows below the sub-field hold no charge.
    const int numCcdRows = zeroPointRow + numRows;
    arma::Mat<float> ccd(numCcdRows, numColumns, arma::fill::zeros);
    ccd.rows(zeroPointRow, numCcdRows - 1) = subField;

    arma::Mat<float> efficiency(numCcdRows, numColumns);
    efficiency.fill(static_cast<float>(cte));
    const arma::Row<float> ones(numColumns, arma::fill::ones);

    arma::Mat<float> readOut(numRows, numColumns, arma::fill::zeros);
    for (int transfer = 0; transfer < numCcdRows; ++transfer) {
        const arma::Row<float> read = ccd.row(0) % efficiency.row(0);
        // The first zeroPointRow transfers read only the empty rows below the sub-field.
        if (transfer >= zeroPointRow) {
            readOut.row(transfer - zeroPointRow) = read;
        }
        // Ascending, so that row k still holds its charge from before this transfer when row
        // k - 1 receives from it. The top row is never refilled and keeps what it did not give.
        for (int k = 1; k < numCcdRows; ++k) {
            ccd.row(k - 1) =
                (ones - efficiency.row(k - 1)) % ccd.row(k - 1) + efficiency.row(k) % ccd.row(k);
        }
    }
    return readOut;
}
