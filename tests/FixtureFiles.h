#pragma once

// The files of the chain fixtures (PointSpreadFunctionTest, CameraTest, DetectorTest): every test
// starts from its configuration, loaded afresh, and a newly created scratch HDF5 output file,
// which is closed and deleted after the test.
#include <string>

class ConfigurationParameters;
class HDF5File;

// Loads configurationFile into configParams (IllegalArgumentException when it does not exist),
// then opens the scratch file; it does not exist yet, so it is created for reading and writing.
void loadConfigurationAndCreateScratchFile(const std::string& configurationFile,
                                           ConfigurationParameters& configParams,
                                           HDF5File& hdf5File, const std::string& hdf5FileName);

// Closes the scratch file, then deletes it.
void closeAndRemoveScratchFile(HDF5File& hdf5File, const std::string& hdf5FileName);
