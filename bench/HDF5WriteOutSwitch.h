// Switches HDF5File's reservation and write-out after each change on and off (on by default),
// for timing what they cost; see HDF5WriteOutSwitch.cpp.
#ifndef HDF5_WRITE_OUT_SWITCH_H
#define HDF5_WRITE_OUT_SWITCH_H

void setHDF5WriteOut(bool on);

#endif
