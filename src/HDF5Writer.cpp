#include "HDF5Writer.h"

HDF5Writer::HDF5Writer(HDF5File& hdf5File) : hdf5File(hdf5File) {}

void HDF5Writer::initHDF5Groups() {}

void HDF5Writer::flushOutput() {}
