// Cost of storing one exposure's maps with HDF5File (the 500 x 500-pixel image, its 3-row
// smearing map and its 2-row bias map, one change as in takeExposure), with and without
// durability (the ordered writes, the reservation on disk, the write-out, the stop signals held);
// run from <build>/run beside takeExposure, whose time per exposure the difference is compared
// with. And what holding the stop signals costs one change.
#include "FileUtilities.h"
#include "HDF5File.h"
#include "HDF5Durability.h"
#include "StopSignalHold.h"

#include <armadillo>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

void storeExposureMaps(benchmark::State& state) {
    const bool writeOut = state.range(0) != 0;
    const std::string name = "hdf5FileBenchmark_" + std::to_string(getpid()) + ".hdf5";
    arma::arma_rng::set_seed(11);
    arma::Mat<float> image(500, 500, arma::fill::randu);
    arma::Mat<float> smearing(3, 500, arma::fill::randu);
    arma::Mat<float> bias(2, 500, arma::fill::randu);
    HDF5Durability::setEnabled(writeOut);
    {
        HDF5File file(name, false);
        file.createGroup("/Images");
        file.createGroup("/SmearingMaps");
        file.createGroup("/BiasMaps");
        int exposure = 0;
        for (auto _ : state) {
            char number[16];
            std::snprintf(number, sizeof number, "%06d", exposure++);
            HDF5File::Batch maps(file, std::string("the maps of exposure ") + number);
            file.writeArray("/Images", std::string("image") + number, image);
            file.writeArray("/SmearingMaps", std::string("smearingMap") + number, smearing);
            file.writeArray("/BiasMaps", std::string("biasMap") + number, bias);
            maps.writeOut();
        }
    }
    HDF5Durability::setEnabled(true);
    FileUtilities::remove(name);
    state.SetLabel(writeOut ? "durable" : "not durable");
}

void holdStopSignals(benchmark::State& state) {
    for (auto _ : state) {
        StopSignalHold hold;
        benchmark::ClobberMemory();
    }
}

}  // namespace

BENCHMARK(storeExposureMaps)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(holdStopSignals);
