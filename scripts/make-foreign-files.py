#!/usr/bin/python3
"""Writes the HDF5 files of other tools that the behaviour suite reopens for writing, into
testData/foreign/: made by h5py, each with a group "Images" of 1 x 1 single-precision images
"image<k>" holding k + 0.5.

  default.hdf5         h5py's default settings (the format the simulator writes)
  latest.hdf5          libver='latest': a version 3 superblock
  trackOrder.hdf5      default settings, but "Images" tracks the order of its links (a version 2
                       object header with link messages); "Plain" is an ordinary group
  smallAddresses.hdf5  4-byte addresses and lengths in a version 0 superblock
  userBlock.hdf5       a user block of 512 bytes before the superblock

Usage: scripts/make-foreign-files.py [output directory]; needs python3-h5py.
"""
import os
import sys

import h5py
import numpy as np


def images(group, count):
    for k in range(count):
        group.create_dataset("image%d" % k, data=np.full((1, 1), k + 0.5, dtype=np.float32))


def main():
    directory = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "testData", "foreign")
    os.makedirs(directory, exist_ok=True)
    path = lambda name: os.path.join(directory, name)

    with h5py.File(path("default.hdf5"), "w") as f:
        images(f.create_group("Images"), 100)
        f["Images"].attrs["origin"] = "h5py"
    with h5py.File(path("latest.hdf5"), "w", libver="latest") as f:
        images(f.create_group("Images"), 4)
    with h5py.File(path("trackOrder.hdf5"), "w") as f:
        images(f.create_group("Images", track_order=True), 4)
        images(f.create_group("Plain"), 4)
    creation = h5py.h5p.create(h5py.h5p.FILE_CREATE)
    creation.set_sizes(4, 4)
    fid = h5py.h5f.create(path("smallAddresses.hdf5").encode(), h5py.h5f.ACC_TRUNC, fcpl=creation)
    with h5py.File(fid) as f:
        images(f.create_group("Images"), 4)
    with h5py.File(path("userBlock.hdf5"), "w", userblock_size=512) as f:
        images(f.create_group("Images"), 4)


if __name__ == "__main__":
    main()
