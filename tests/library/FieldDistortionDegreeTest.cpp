// The camera's field-distortion degree at the limits of an int: the count of coefficients it
// needs, degree + 1, is counted without overflow, so the refusal names the true count (the
// sanitizer build ends the program where an int overflows).
#include "Camera.h"
#include "ConfigurationParameters.h"
#include "HDF5File.h"
#include "OpticsScratchFiles.h"
#include "RefusalSupport.h"
#include "SimulationChain.h"

#include <gtest/gtest.h>

#include <string>

namespace field_distortion_degree_test {

class FieldDistortionDegree : public OpticsScratchFiles {
protected:
    FieldDistortionDegree() : OpticsScratchFiles("fieldDistortionDegree_") {}
};

TEST_F(FieldDistortionDegree, TheLargestDegreesNameTheCoefficientsTheyNeed) {
    struct Case {
        std::string degree;
        std::string needed;
    };
    const Case cases[] = {
        {"2147483647", "2147483648"},
        {"2147483646", "2147483647"},
        {"1000000", "1000001"},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("degree " + c.degree);
        renewOutput("output" + std::to_string(row++));
        ConfigurationParameters configuration("../testData/input_CameraTest.yaml");
        configuration.setParameter("Camera/FieldDistortion/Degree", c.degree);
        ChainInFrontOfCamera<SkyOrder::afterTelescope> chain(configuration, output);
        EXPECT_EQ(
            "Camera: configuration value "
            "[-0.0036696919678, 1.0008542317, -4.12553764817e-05, 5.7201219949e-06] of "
            "\"Camera/FieldDistortion/Coefficients\" is out of range: it must be a list of "
            "at least " +
                c.needed +
                " coefficients, one for each power up to "
                "\"Camera/FieldDistortion/Degree\" " +
                c.degree + ".",
            refusalOf([&] { Camera camera(configuration, output, chain.telescope, chain.sky); }));
    }
}

}  // namespace field_distortion_degree_test
