#pragma once

// Test subclass of Camera. It adds nothing and replaces none of the camera's operations: the
// tests build it where the simulator builds a camera.
#include "Camera.h"

class MyCamera : public Camera {
public:
    MyCamera(ConfigurationParameters& configuration, HDF5File& hdf5File, Telescope& telescope,
             Sky& sky)
        : Camera(configuration, hdf5File, telescope, sky) {}

    ~MyCamera() override {}
};
