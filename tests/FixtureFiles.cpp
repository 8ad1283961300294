/*
 * Setup and teardown helpers shared by the fixtures: the configuration is read anew by assigning a
 * freshly constructed object, and the scratch HDF5 file is opened with the create flag, then later
 * closed before it is deleted.
 */
#include "FixtureFiles.h"

#include "ConfigurationParameters.h"
#include "FileUtilities.h"
#include "HDF5File.h"

void loadConfigurationAndCreateScratchFile(const std::string& configurationFile,
                                           ConfigurationParameters& configParams,
                                           HDF5File& hdf5File, const std::string& hdf5FileName) {
    configParams = ConfigurationParameters(configurationFile);
    hdf5File.open(hdf5FileName, true);
}

void closeAndRemoveScratchFile(HDF5File& hdf5File, const std::string& hdf5FileName) {
    hdf5File.close();
    FileUtilities::remove(hdf5FileName);
}
