// HDF5File on scratch files: opening rules, groups, round trips of every array and attribute type,
// row-major storage checked through HDF5's own API, every failure with its exact text and ERROR
// lines, and the refusal of a closed file.
// Refusals of the files it opens: HDF5FileOpenRefusalTest.cpp; of sizes it cannot take:
// HDF5FileSizeRefusalTest.cpp.
#include "Exceptions.h"
#include "HDF5File.h"
#include "LogCapture.h"
#include "TestScratch.h"

#include <H5Cpp.h>
#include <armadillo>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace hdf5_file_test {

// Runs the call, expects exception E with exactly the text, and that the text was logged at ERROR
// the given number of times (once by the exception, twice where the caller logs it as well).
template <typename E>
void expectFailure(const std::function<void()>& call, const std::string& text, int errorLines) {
    // Cleared first so that countErrors sees only the ERROR lines this call produced.
    clearCapturedLog();
    try {
        call();
        // Reached only when the call returns normally.
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const E& exception) {
        EXPECT_EQ(text, exception.what());
    } catch (const std::exception& other) {
        // Any other exception, from the standard library or from HDF5, is a failure that shows its
        // text rather than escaping the test.
        ADD_FAILURE() << "unexpected exception: " << other.what();
    } catch (const H5::Exception& other) {
        ADD_FAILURE() << "unexpected HDF5 exception: " << other.getDetailMsg();
    }
    // Checked whatever happened above, so a missing exception or a wrong one shows up here as
    // well; 2 is for the calls whose text is logged both where it is raised and by the caller.
    EXPECT_EQ(errorLines, countErrors(text));
}

// Each test gets a fresh scratch name, plus a second one for tests that move the object to another
// file; the shared HDF5File member starts closed.
class HDF5FileBehaviour : public testing::Test {
protected:
    void SetUp() override {
        fileName = testScratchName("hdf5FileBehaviour_") + ".hdf5";
        otherFileName = "other_" + fileName;
        std::remove(fileName.c_str());
        std::remove(otherFileName.c_str());
        // The probes that are meant to fail would otherwise print the library's error stack.
        H5::Exception::dontPrint();
        clearCapturedLog();
    }

    void TearDown() override {
        // Closed before the files are removed; closing an object that is already closed does
        // nothing (CloseTwiceAndDestroyClosedDoNothing).
        file.close();
        std::remove(fileName.c_str());
        std::remove(otherFileName.c_str());
    }

    // A freshly created file holding the group "/G".
    void openWithGroup() {
        // false opens to read/write and creates the file when there is none.
        file.open(fileName, false);
        file.createGroup("/G");
    }

    std::string fileName;
    std::string otherFileName;
    HDF5File file;
};

TEST_F(HDF5FileBehaviour, OpenCreatesThenReopensReadOnlyOrReadWrite) {
    // With true, a file that does not exist is still created and opened to read/write, as the
    // first log line shows; once it exists, true opens it read-only and false read/write.
    file.open(fileName, true);
    EXPECT_EQ(
        1, countLogged("INFO   ", "HDF5File: opened new HDF5 file " + fileName + " to read/write"));
    file.createGroup("/Created");
    file.close();

    clearCapturedLog();
    file.open(fileName, true);
    EXPECT_EQ(
        1, countLogged("INFO   ", "HDF5File: opened existing HDF5 file " + fileName + " to read"));
    EXPECT_TRUE(file.hasGroup("/Created"));
    // A read-only file refuses writes with HDF5's own exception, not one of HDF5File's.
    EXPECT_THROW(file.createGroup("/Refused"), H5::Exception);
    double value = 1.0;
    EXPECT_THROW(file.writeArray("/Created", "data", &value, 1), H5::Exception);
    file.close();

    clearCapturedLog();
    file.open(fileName, false);
    EXPECT_EQ(1, countLogged("INFO   ",
                             "HDF5File: opened existing HDF5 file " + fileName + " to read/write"));
    EXPECT_TRUE(file.hasGroup("/Created"));
    // The refused create left nothing behind.
    EXPECT_FALSE(file.hasGroup("/Refused"));
    file.createGroup("/Accepted");
    EXPECT_TRUE(file.hasGroup("/Accepted"));
}

TEST_F(HDF5FileBehaviour, OpeningConstructorOpensAndDestructorCloses) {
    {
        HDF5File opened(fileName, false);
        opened.createGroup("/Written");
    }
    // The group made through the opening constructor is there on a read-only reopen, so the
    // destructor closed and kept the file.
    file.open(fileName, true);
    EXPECT_TRUE(file.hasGroup("/Written"));
}

TEST_F(HDF5FileBehaviour, OpenOnAnOpenFileClosesItAndRaises) {
    openWithGroup();
    double values[] = {1.0, 2.0};
    file.writeArray("/G", "values", values, 2);

    expectFailure<H5FileException>([&] { file.open(otherFileName, false); },
                                   "HDF5File::open(): file " + otherFileName + " is already open.",
                                   1);
    // The failed open closed the first file, so the object now refuses calls as not open.
    EXPECT_THROW(file.hasGroup("/G"), H5FileException);

    // The first file was closed with its content; the object opens again.
    HDF5File reader(fileName, true);
    std::vector<double> readBack;
    reader.readArray("/G", "values", readBack);
    EXPECT_EQ((std::vector<double>{1.0, 2.0}), readBack);
    reader.close();

    // After the forced close the same object opens another file, which does not hold the first
    // file's group.
    file.open(otherFileName, false);
    EXPECT_FALSE(file.hasGroup("/G"));
}

TEST_F(HDF5FileBehaviour, FailedOpenLeavesTheObjectClosed) {
    std::ofstream(fileName) << "not an HDF5 file\n";
    // A file that is not HDF5 and a path in a missing directory both fail with HDF5's
    // FileIException, and each time the object is left closed rather than half open.
    EXPECT_THROW(file.open(fileName, true), H5::FileIException);
    EXPECT_THROW(file.hasGroup("/"), H5FileException);

    EXPECT_THROW(file.open("hdf5FileBehaviour_missingDirectory/new.hdf5", false),
                 H5::FileIException);
    EXPECT_THROW(file.hasGroup("/"), H5FileException);

    file.open(otherFileName, false);
    EXPECT_TRUE(file.hasGroup("/"));
}

TEST_F(HDF5FileBehaviour, CloseTwiceAndDestroyClosedDoNothing) {
    file.close();
    openWithGroup();
    file.close();
    // A second close and a close of a never-opened object both do nothing.
    EXPECT_NO_THROW(file.close());
    HDF5File neverOpened;
    EXPECT_NO_THROW(neverOpened.close());
}

TEST_F(HDF5FileBehaviour, CreateGroup) {
    file.open(fileName, false);
    file.createGroup("/Images");
    EXPECT_TRUE(file.hasGroup("/Images"));
    // A name without a leading slash is taken from the root, so "Images" and "/Images" are one
    // group and creating it again throws.
    EXPECT_TRUE(file.hasGroup("Images"));
    EXPECT_THROW(file.createGroup("Images"), H5::Exception);  // the same group
    EXPECT_THROW(file.createGroup("/Images"), H5::Exception);

    file.createGroup("/Images/Nested");
    EXPECT_TRUE(file.hasGroup("/Images/Nested"));
    // Groups are not made on the way: a child of a missing parent throws and the parent is not
    // created.
    EXPECT_THROW(file.createGroup("/Missing/Child"), H5::Exception);
    EXPECT_FALSE(file.hasGroup("/Missing"));
}

TEST_F(HDF5FileBehaviour, BatchesAreWrittenOutWholeByTheOutermostOrDroppedWhole) {
    // A batch that ends without writeOut() (an exception on the way) drops every change since the
    // outermost batch began, also those of an inner batch written out; the file stays usable.
    const auto write = [](HDF5File& output, const char* name) {
        int value = 1;
        output.writeArray("/G", name, &value, 1);
    };
    // "a" in an inner batch written out, then "b" in the outer one.
    const auto nested = [&](HDF5File& output, bool outerWritesOut) {
        // The outer batch begins first, so the inner one is nested; its writeOut alone does not
        // keep "a".
        HDF5File::Batch outer(output, "a and b");
        {
            HDF5File::Batch inner(output, "a");
            write(output, "a");
            inner.writeOut();
        }
        write(output, "b");
        if (outerWritesOut) {
            outer.writeOut();
        }
    };
    struct Case {
        const char* name;
        std::function<void(HDF5File&)> run;
        // Which of "a" and "b" must be found after the file is reopened; an empty list means the
        // whole batch was dropped.
        std::vector<std::string> kept;  // of "a" and "b"
    };
    const Case cases[] = {
        {"written out",
         [&](HDF5File& output) {
             HDF5File::Batch batch(output, "a and b");
             write(output, "a");
             write(output, "b");
             batch.writeOut();
         },
         {"a", "b"}},
        {"ended without writeOut",
         [&](HDF5File& output) {
             HDF5File::Batch batch(output, "a and b");
             write(output, "a");
             write(output, "b");
         },
         {}},
        {"of exactly one change, ended without writeOut",
         [&](HDF5File& output) {
             HDF5File::Batch batch(output, "a");
             write(output, "a");
         },
         {}},
        {"an inner batch written out inside an outer one that ends without",
         [&](HDF5File& output) { nested(output, false); },
         {}},
        {"an inner batch inside an outer one written out",
         [&](HDF5File& output) { nested(output, true); },
         {"a", "b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new file holding only "/G".
        std::remove(fileName.c_str());
        openWithGroup();
        c.run(file);
        // Written after the batch has ended and outside any batch; finding "c" later shows the
        // file still takes changes after a batch was dropped.
        write(file, "c");
        file.close();
        // Reopened read-only so that only what reached the file is seen.
        file.open(fileName, true);
        for (const std::string name : {"a", "b"}) {
            const bool kept = std::find(c.kept.begin(), c.kept.end(), name) != c.kept.end();
            EXPECT_EQ(kept, file.hasDataset("/G", name)) << name;
        }
        EXPECT_TRUE(file.hasDataset("/G", "c"));
        file.close();
    }
}

TEST_F(HDF5FileBehaviour, HasDataset) {
    openWithGroup();
    int value = 3;
    file.writeArray("/G", "present", &value, 1);
    EXPECT_TRUE(file.hasDataset("/G", "present"));
    EXPECT_TRUE(file.hasDataset("G", "present"));
    EXPECT_FALSE(file.hasDataset("/G", "absent"));
    // A missing group raises H5GroupException, logged once, while a missing dataset in an existing
    // group is just false.
    expectFailure<H5GroupException>([&] { file.hasDataset("/Missing", "present"); },
                                    "HDF5File: Unknown group (/Missing) in HDF5 file " + fileName,
                                    1);
}

// Reads a rank-1 dataset through HDF5's own interface and checks its stored type.
template <typename T>
std::vector<T> readStored(const std::string& fileName, const std::string& path,
                          const H5::PredType& type) {
    // A separate handle, so the fixture's file must already be closed, as it is before the calls
    // below.
    H5::H5File raw(fileName, H5F_ACC_RDONLY);
    H5::DataSet dataset = raw.openDataSet(path);
    // The stored type must equal the native one, so the values were written without conversion.
    EXPECT_TRUE(dataset.getDataType() == type);
    hsize_t length = 0;
    // Assumes rank 1: exactly one extent is written into length.
    dataset.getSpace().getSimpleExtentDims(&length);
    std::vector<T> values(length);
    dataset.read(values.data(), type);
    return values;
}

TEST_F(HDF5FileBehaviour, ArraysRoundTripWithTheirNativeTypes) {
    openWithGroup();
    // The smallest int is written as -2147483647 - 1 because the literal 2147483648 does not fit
    // an int.
    int ints[] = {-2147483647 - 1, -1, 0, 2147483647};
    unsigned int unsigneds[] = {0u, 1u, 4294967295u};
    float floats[] = {-1.5f, 1.0e-38f, 3.4e38f};
    double doubles[] = {-1.0e308, 0.1, 4.9e-324};
    file.writeArray("/G", "ints", ints, 4);
    file.writeArray("/G", "unsigneds", unsigneds, 3);
    file.writeArray("/G/", "floats", floats, 3);  // a doubled separator names the same group
    file.writeArray("G", "doubles", doubles, 3);
    // A length of 0 is taken: the dataset is made and reads back empty.
    file.writeArray("/G", "empty", doubles, 0);

    // The five 7s are replaced by the three values read, not added to.
    std::vector<double> doublesBack = {7.0, 7.0, 7.0, 7.0, 7.0};  // replaced, not appended to
    file.readArray("/G", "doubles", doublesBack);
    EXPECT_EQ(std::vector<double>(doubles, doubles + 3), doublesBack);
    std::vector<unsigned int> unsignedsBack = {9u};
    file.readArray("/G", "unsigneds", unsignedsBack);
    EXPECT_EQ(std::vector<unsigned int>(unsigneds, unsigneds + 3), unsignedsBack);
    file.readArray("/G", "empty", doublesBack);
    EXPECT_TRUE(doublesBack.empty());
    file.close();

    EXPECT_EQ(std::vector<int>(ints, ints + 4),
              readStored<int>(fileName, "/G/ints", H5::PredType::NATIVE_INT));
    EXPECT_EQ(std::vector<unsigned int>(unsigneds, unsigneds + 3),
              readStored<unsigned int>(fileName, "/G/unsigneds", H5::PredType::NATIVE_UINT));
    EXPECT_EQ(std::vector<float>(floats, floats + 3),
              readStored<float>(fileName, "/G/floats", H5::PredType::NATIVE_FLOAT));
    EXPECT_EQ(std::vector<double>(doubles, doubles + 3),
              readStored<double>(fileName, "/G/doubles", H5::PredType::NATIVE_DOUBLE));
}

TEST_F(HDF5FileBehaviour, MatricesAreStoredRowByRow) {
    openWithGroup();
    arma::Mat<float> matrix = {{1, 2, 3}, {4, 5, 6}};
    // Armadillo holds the matrix in column order 1, 4, 2, 5, 3, 6; the checks below expect extents
    // {2, 3} and the row order 1 to 6 in the file.
    file.writeArray("/G", "matrix", matrix);
    file.close();

    H5::H5File raw(fileName, H5F_ACC_RDONLY);
    H5::DataSet dataset = raw.openDataSet("/G/matrix");
    EXPECT_TRUE(dataset.getDataType() == H5::PredType::NATIVE_FLOAT);
    H5::DataSpace space = dataset.getSpace();
    ASSERT_EQ(2, space.getSimpleExtentNdims());
    hsize_t dimensions[2];
    space.getSimpleExtentDims(dimensions);
    EXPECT_EQ(2u, dimensions[0]);
    EXPECT_EQ(3u, dimensions[1]);
    float stored[6] = {};
    dataset.read(stored, H5::PredType::NATIVE_FLOAT);
    EXPECT_EQ((std::vector<float>{1, 2, 3, 4, 5, 6}), std::vector<float>(stored, stored + 6));
    raw.close();

    file.open(fileName, true);
    // The 5 x 1 target is resized to the stored 2 x 3 shape.
    arma::Mat<float> readBack(5, 1, arma::fill::ones);
    file.readArray("/G", "matrix", readBack);
    ASSERT_EQ(2u, readBack.n_rows);
    ASSERT_EQ(3u, readBack.n_cols);
    EXPECT_TRUE(arma::all(arma::vectorise(readBack) == arma::vectorise(matrix)));
}

TEST_F(HDF5FileBehaviour, MatrixRoundTripsOverShapes) {
    openWithGroup();
    // A fixed seed, so a failing shape gives the same values on every run.
    arma::arma_rng::set_seed(12345);
    // The 1-row and 1-column shapes catch rows and columns swapped; 0 x 3 and 3 x 0 round trip,
    // unlike the 0 x 0 matrix that is refused below.
    const arma::uword shapes[][2] = {{1, 1}, {1, 7}, {7, 1}, {4, 9}, {9, 4}, {0, 3}, {3, 0}};
    for (const auto& shape : shapes) {
        const std::string name = "m" + std::to_string(shape[0]) + "x" + std::to_string(shape[1]);
        SCOPED_TRACE(name);
        arma::Mat<float> matrix(shape[0], shape[1], arma::fill::randn);
        file.writeArray("/G", name, matrix);
        arma::Mat<float> readBack;
        file.readArray("/G", name, readBack);
        ASSERT_EQ(matrix.n_rows, readBack.n_rows);
        ASSERT_EQ(matrix.n_cols, readBack.n_cols);
        // With the shape checked first, comparing the values in column order compares every
        // element in place.
        EXPECT_TRUE(arma::all(arma::vectorise(readBack) == arma::vectorise(matrix)));
    }
}

TEST_F(HDF5FileBehaviour, ExistingDatasetsAreNeverOverwritten) {
    openWithGroup();
    int ints[] = {1};
    unsigned int unsigneds[] = {1u};
    float floats[] = {1.0f};
    double doubles[] = {1.0};
    arma::Mat<float> matrix(2, 2, arma::fill::ones);
    file.writeArray("/G", "ints", ints, 1);
    file.writeArray("/G", "unsigneds", unsigneds, 1);
    file.writeArray("/G", "floats", floats, 1);
    file.writeArray("/G", "doubles", doubles, 1);
    file.writeArray("/G", "matrix", matrix);

    int otherInts[] = {2};
    unsigned int otherUnsigneds[] = {2u};
    float otherFloats[] = {2.0f};
    double otherDoubles[] = {2.0};
    arma::Mat<float> otherMatrix(3, 3, arma::fill::zeros);
    const std::string prefix = "HDF5File::writeArray(): array /G/";
    // Each type is refused by name with the same text; the unsigned writer raises H5FileException
    // with the text logged twice, the others H5GroupException logged once.
    expectFailure<H5GroupException>([&] { file.writeArray("/G", "ints", otherInts, 1); },
                                    prefix + "ints already in file.", 1);
    expectFailure<H5FileException>([&] { file.writeArray("/G", "unsigneds", otherUnsigneds, 1); },
                                   prefix + "unsigneds already in file.", 2);
    expectFailure<H5GroupException>([&] { file.writeArray("/G", "floats", otherFloats, 1); },
                                    prefix + "floats already in file.", 1);
    expectFailure<H5GroupException>([&] { file.writeArray("/G", "doubles", otherDoubles, 1); },
                                    prefix + "doubles already in file.", 1);
    expectFailure<H5GroupException>([&] { file.writeArray("/G", "matrix", otherMatrix); },
                                    prefix + "matrix already in file.", 1);

    // The refused writes left the first values in place.
    std::vector<double> doublesBack;
    file.readArray("/G", "doubles", doublesBack);
    EXPECT_EQ(std::vector<double>{1.0}, doublesBack);
    std::vector<unsigned int> unsignedsBack;
    file.readArray("/G", "unsigneds", unsignedsBack);
    EXPECT_EQ(std::vector<unsigned int>{1u}, unsignedsBack);
    arma::Mat<float> matrixBack;
    file.readArray("/G", "matrix", matrixBack);
    EXPECT_TRUE(arma::all(arma::vectorise(matrixBack) == arma::vectorise(matrix)));
}

TEST_F(HDF5FileBehaviour, EmptyMatrixIsRefusedBeforeAnythingIsCreated) {
    openWithGroup();
    arma::Mat<float> empty;
    // A 0 x 0 matrix is refused before any dataset is created, so hasDataset below is false.
    expectFailure<H5FileException>([&] { file.writeArray("/G", "empty", empty); },
                                   "HDF5File::writeArray(): encountered array with shape (0,0)", 1);
    EXPECT_FALSE(file.hasDataset("/G", "empty"));
}

TEST_F(HDF5FileBehaviour, ArraysInAMissingGroupRaiseTheLibrarysException) {
    openWithGroup();
    double value = 1.0;
    arma::Mat<float> matrix(1, 1, arma::fill::ones);
    // A missing group comes out as HDF5's own exception, for vectors and matrices alike.
    EXPECT_THROW(file.writeArray("/Missing", "data", &value, 1), H5::Exception);
    EXPECT_THROW(file.writeArray("/Missing", "matrix", matrix), H5::Exception);
    // A negative length is refused with IllegalArgumentException even though the group exists.
    EXPECT_THROW(file.writeArray("/G", "negative", &value, -1), IllegalArgumentException);
}

TEST_F(HDF5FileBehaviour, AttributesRoundTrip) {
    openWithGroup();
    file.writeAttribute("/G", "text", std::string("variable length"));
    file.writeAttribute("/G", "literal", "from a literal");
    file.writeAttribute("/G", "int", -42);
    file.writeAttribute("/G", "long", 9000000000L);
    file.writeAttribute("/G", "true", true);
    file.writeAttribute("/G", "false", false);
    file.writeAttribute("/G", "double", 0.1);

    EXPECT_EQ(-42, file.readIntegerGroupAttribute("/G", "int"));
    // A bool is stored as an int: true reads as 1 and false as 0.
    EXPECT_EQ(1, file.readIntegerGroupAttribute("/G", "true"));
    EXPECT_EQ(0, file.readIntegerGroupAttribute("/G", "false"));
    EXPECT_EQ(0.1, file.readDoubleGroupAttribute("/G", "double"));
    // Read with conversion to the returned type.
    EXPECT_EQ(-42.0, file.readDoubleGroupAttribute("/G", "int"));
    // 9000000000 does not fit a 32-bit int; as a double it is exact, being below 2 to the 53rd.
    EXPECT_EQ(9000000000.0, file.readDoubleGroupAttribute("/G", "long"));
    file.close();

    H5::H5File raw(fileName, H5F_ACC_RDONLY);
    H5::Group group = raw.openGroup("/G");
    struct TypeCase {
        const char* name;
        const H5::PredType& type;
    };
    const TypeCase types[] = {{"int", H5::PredType::NATIVE_INT},
                              {"long", H5::PredType::NATIVE_LONG},
                              {"true", H5::PredType::NATIVE_INT},
                              {"double", H5::PredType::NATIVE_DOUBLE}};
    for (const TypeCase& t : types) {
        SCOPED_TRACE(t.name);
        H5::Attribute attribute = group.openAttribute(t.name);
        // Each number is stored with its native type in a scalar dataspace: bool as int and long
        // as long.
        EXPECT_TRUE(attribute.getDataType() == t.type);
        EXPECT_EQ(H5S_SCALAR, attribute.getSpace().getSimpleExtentType());
    }
    long storedLong = 0;
    group.openAttribute("long").read(H5::PredType::NATIVE_LONG, &storedLong);
    EXPECT_EQ(9000000000L, storedLong);

    // Both a std::string and a string literal are stored as variable-length strings.
    for (const char* name : {"text", "literal"}) {
        SCOPED_TRACE(name);
        H5::Attribute attribute = group.openAttribute(name);
        H5::StrType type = attribute.getStrType();
        EXPECT_TRUE(type.isVariableStr());
        std::string text;
        attribute.read(type, text);
        EXPECT_EQ(std::string(name) == "text" ? "variable length" : "from a literal", text);
    }
}

TEST_F(HDF5FileBehaviour, ExistingAttributesAreNeverOverwritten) {
    openWithGroup();
    file.writeAttribute("/G", "a", 1.5);
    const std::string text = "HDF5File::writeAttribute(): attribute a already in group /G";
    // Whatever the new value's type, an existing attribute is refused with the same text; the bool
    // writer raises H5FileException and logs the text twice, the others H5AttributeException once.
    expectFailure<H5AttributeException>([&] { file.writeAttribute("/G", "a", std::string("x")); },
                                        text, 1);
    expectFailure<H5AttributeException>([&] { file.writeAttribute("/G", "a", 2); }, text, 1);
    expectFailure<H5AttributeException>([&] { file.writeAttribute("/G", "a", 2L); }, text, 1);
    expectFailure<H5AttributeException>([&] { file.writeAttribute("/G", "a", 2.5); }, text, 1);
    expectFailure<H5FileException>([&] { file.writeAttribute("/G", "a", true); }, text, 2);
    EXPECT_EQ(1.5, file.readDoubleGroupAttribute("/G", "a"));

    // A missing group is left to HDF5's own exception.
    EXPECT_THROW(file.writeAttribute("/Missing", "a", 1.0), H5::Exception);
}

TEST_F(HDF5FileBehaviour, AttributeReadersReportWhatIsMissing) {
    openWithGroup();
    double value = 1.0;
    file.writeArray("/G", "data", &value, 1);
    const std::string missingGroup = "HDF5File: Unknown group (/Missing) in HDF5 file " + fileName;
    const std::string missingAttribute =
        "HDF5File: Unknown Attribute (a) in the group /G for HDF5 file " + fileName;

    // A missing group is reported first, before the attribute or dataset is looked for.
    expectFailure<H5GroupException>([&] { file.readDoubleGroupAttribute("/Missing", "a"); },
                                    missingGroup, 1);
    expectFailure<H5GroupException>([&] { file.readIntegerGroupAttribute("/Missing", "a"); },
                                    missingGroup, 1);
    expectFailure<H5GroupException>(
        [&] { file.readDoubleDatasetAttribute("/Missing", "data", "a"); }, missingGroup, 1);

    expectFailure<H5AttributeException>([&] { file.readDoubleGroupAttribute("/G", "a"); },
                                        missingAttribute, 1);
    expectFailure<H5AttributeException>([&] { file.readIntegerGroupAttribute("/G", "a"); },
                                        missingAttribute, 1);
    expectFailure<H5AttributeException>([&] { file.readDoubleDatasetAttribute("/G", "data", "a"); },
                                        missingAttribute, 1);

    // A missing dataset is named together with its group in the text.
    expectFailure<H5DatasetException>(
        [&] { file.readDoubleDatasetAttribute("/G", "absent", "a"); },
        "HDF5File: Unknown dataset (absent) in group (/G) in HDF5 file " + fileName, 1);
}

TEST_F(HDF5FileBehaviour, DatasetAttributeIsReadFromTheDataset) {
    openWithGroup();
    arma::Mat<float> matrix(2, 2, arma::fill::ones);
    file.writeArray("/G", "az0", matrix);
    file.close();
    {
        // The attribute is attached through HDF5's own API, and the handle is closed at the end of
        // the block before HDF5File opens the file again.
        H5::H5File raw(fileName, H5F_ACC_RDWR);
        H5::DataSet dataset = raw.openDataSet("/G/az0");
        const double orientation = 12.5;
        dataset.createAttribute("orientation", H5::PredType::NATIVE_DOUBLE, H5::DataSpace())
            .write(H5::PredType::NATIVE_DOUBLE, &orientation);
    }
    file.open(fileName, true);
    // Read through a group name without a leading slash, from the dataset rather than from the
    // group.
    EXPECT_EQ(12.5, file.readDoubleDatasetAttribute("G", "az0", "orientation"));
}

TEST_F(HDF5FileBehaviour, ReadersCheckRank) {
    openWithGroup();
    arma::Mat<float> matrix(2, 3, arma::fill::ones);
    double values[] = {1.0, 2.0};
    file.writeArray("/G", "matrix", matrix);
    file.writeArray("/G", "vector", values, 2);

    std::vector<double> doubles = {5.0};
    std::vector<unsigned int> unsigneds = {5u};
    // The rank is checked before any value is read, so the refused read leaves the target's 5.0 in
    // place.
    expectFailure<H5DatasetException>([&] { file.readArray("/G", "matrix", doubles); },
                                      "HDF5File::readArray(): /G/matrix is not 1D.", 1);
    expectFailure<H5DatasetException>([&] { file.readArray("/G", "matrix", unsigneds); },
                                      "HDF5File::readArray(): /G/matrix is not 1D.", 1);
    EXPECT_EQ(std::vector<double>{5.0}, doubles);

    arma::Mat<float> readBack;
    expectFailure<H5DatasetException>([&] { file.readArray("/G", "vector", readBack); },
                                      "HDF5File::readArray(): /G/vector is not 2D.", 1);
    // The matrix reader names a missing dataset in its own H5DatasetException.
    expectFailure<H5DatasetException>([&] { file.readArray("/G", "absent", readBack); },
                                      "HDF5File::readArray(): /G/absent not in file.", 1);

    // The vector readers leave a missing dataset to the library's own exception.
    clearCapturedLog();
    EXPECT_THROW(file.readArray("/G", "absent", doubles), H5::Exception);
    EXPECT_THROW(file.readArray("/G", "absent", unsigneds), H5::Exception);
    // The vector readers log nothing of their own for a missing dataset.
    EXPECT_EQ("", capturedLog().str());
}

TEST_F(HDF5FileBehaviour, ClosedFileRefusesEveryOperation) {
    double value = 1.0;
    int intValue = 1;
    unsigned int unsignedValue = 1u;
    float floatValue = 1.0f;
    arma::Mat<float> matrix(1, 1, arma::fill::ones);
    std::vector<double> doubles;
    std::vector<unsigned int> unsigneds;
    struct Case {
        std::string operation;
        std::function<void()> call;
        int errorLines;
    };
    // Every reader and writer, with each overload of writeArray and writeAttribute, is tried on a
    // never-opened object; the text names the operation, and only the bool attribute writer is
    // expected to log it twice.
    const std::vector<Case> cases = {
        {"createGroup", [&] { file.createGroup("/G"); }, 1},
        {"hasGroup", [&] { file.hasGroup("/G"); }, 1},
        {"hasDataset", [&] { file.hasDataset("/G", "d"); }, 1},
        {"writeArray", [&] { file.writeArray("/G", "d", &intValue, 1); }, 1},
        {"writeArray", [&] { file.writeArray("/G", "d", &unsignedValue, 1); }, 1},
        {"writeArray", [&] { file.writeArray("/G", "d", &floatValue, 1); }, 1},
        {"writeArray", [&] { file.writeArray("/G", "d", &value, 1); }, 1},
        {"writeArray", [&] { file.writeArray("/G", "d", matrix); }, 1},
        {"writeAttribute", [&] { file.writeAttribute("/G", "a", std::string("x")); }, 1},
        {"writeAttribute", [&] { file.writeAttribute("/G", "a", 1); }, 1},
        {"writeAttribute", [&] { file.writeAttribute("/G", "a", 1L); }, 1},
        {"writeAttribute", [&] { file.writeAttribute("/G", "a", 1.0); }, 1},
        {"writeAttribute", [&] { file.writeAttribute("/G", "a", false); }, 2},
        {"readDoubleGroupAttribute", [&] { file.readDoubleGroupAttribute("/G", "a"); }, 1},
        {"readIntegerGroupAttribute", [&] { file.readIntegerGroupAttribute("/G", "a"); }, 1},
        {"readDoubleDatasetAttribute", [&] { file.readDoubleDatasetAttribute("/G", "d", "a"); }, 1},
        {"readArray", [&] { file.readArray("/G", "d", matrix); }, 1},
        {"readArray", [&] { file.readArray("/G", "d", doubles); }, 1},
        {"readArray", [&] { file.readArray("/G", "d", unsigneds); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        // The expected text is made from the operation's name, e.g. "HDF5File::hasGroup(): file is
        // not open."
        expectFailure<H5FileException>(c.call, "HDF5File::" + c.operation + "(): file is not open.",
                                       c.errorLines);
    }
}

TEST_F(HDF5FileBehaviour, NegativeArrayLengthsAreRefusedBeforeAnythingIsCreated) {
    openWithGroup();
    int integers[1] = {1};
    unsigned int naturals[1] = {1};
    float floats[1] = {1};
    double doubles[1] = {1};
    const struct {
        const char* type;
        std::function<void()> write;
    } cases[] = {
        {"int", [&] { file.writeArray("/G", "d", integers, -1); }},
        {"unsigned int", [&] { file.writeArray("/G", "d", naturals, -1); }},
        {"float", [&] { file.writeArray("/G", "d", floats, -1); }},
        {"double", [&] { file.writeArray("/G", "d", doubles, -1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        expectFailure<IllegalArgumentException>(
            c.write, "HDF5File::writeArray(): negative length -1 for array /G/d", 1);
        // The length -1 is refused for each type before anything is created, so "d" never exists
        // and each case starts with the group as it was.
        EXPECT_FALSE(file.hasDataset("/G", "d"));
    }
}

}  // namespace hdf5_file_test
