// Cost of storing one exposure's maps with HDF5File (the 500 x 500-pixel image, its 3-row
// smearing map and its 2-row bias map, one change as in takeExposure), with and without
// durability (the ordered writes, the reservation on disk, the write-out, the stop signals held);
// run from <build>/run beside takeExposure, whose time per exposure the difference is compared
// with. What ordering costs many small changes, and what holding the stop signals costs one.
#include "FileUtilities.h"
#include "HDF5File.h"
#include "HDF5Durability.h"
#include "PairedTiming.h"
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

// Changes of one small dataset each (the argument: how many), named by `nameOf`, into one group,
// each written out as it is made, next to the same changes through the library's default driver
// without write-out, their floor.
template <typename NameOf>
void datasetChanges(benchmark::State& state, NameOf nameOf) {
    const int changes = static_cast<int>(state.range(0));
    const std::string name = "hdf5FileBenchmark_" + std::to_string(getpid()) + ".hdf5";
    auto run = [&](bool durable) {
        HDF5Durability::setEnabled(durable);
        {
            HDF5File file(name, false);
            file.createGroup("/Values");
            for (int k = 0; k < changes; ++k) {
                double value = k;
                file.writeArray("/Values", nameOf(k), &value, 1);
            }
        }
        HDF5Durability::setEnabled(true);
    };
    pairedtiming::run(
        state, [&] { std::remove(name.c_str()); }, [&] { run(true); },
        [&] { std::remove(name.c_str()); }, [&] { run(false); });
    std::remove(name.c_str());
    state.SetLabel(std::to_string(changes) + " changes, durable vs not");
}

// Short names: what ordering costs a change whose own writes are few.
void oneDatasetChanges(benchmark::State& state) {
    datasetChanges(state, [](int k) { return "value" + std::to_string(k); });
}

// A group of `count` one-value datasets named by `nameOf`, made through the library's default
// driver, so that only the lookups are timed.
template <typename NameOf>
void makeGroup(const std::string& name, int count, NameOf nameOf) {
    std::remove(name.c_str());
    HDF5Durability::setEnabled(false);
    {
        HDF5File file(name, false);
        file.createGroup("/Values");
        HDF5File::Batch batch(file, "the values");
        for (int k = 0; k < count; ++k) {
            double value = k;
            file.writeArray("/Values", nameOf(k), &value, 1);
        }
        batch.writeOut();
    }
    HDF5Durability::setEnabled(true);
}

std::string longName(int k) {
    const std::string number = std::to_string(k);
    return number + std::string(1000 - number.size(), 'n');
}

std::string shortName(int k) { return "value" + std::to_string(k); }

// Lookups in a file made before, opened only to read (argument 0) or to write (1), next to the
// same lookups through the library's default driver: what the write order costs a reader.
// 200 probes of a missing name among 6,500 names of 1000 characters.
void missingLongNameLookups(benchmark::State& state) {
    const bool toWrite = state.range(0) != 0;
    const std::string name = "hdf5FileBenchmark_" + std::to_string(getpid()) + ".hdf5";
    makeGroup(name, 6500, longName);
    auto probe = [&](bool durable) {
        HDF5Durability::setEnabled(durable);
        {
            HDF5File file(name, !toWrite);
            for (int k = 0; k < 200; ++k) {
                benchmark::DoNotOptimize(file.hasDataset("/Values", longName(-1 - k)));
            }
        }
        HDF5Durability::setEnabled(true);
    };
    pairedtiming::run(
        state, [] {}, [&] { probe(true); }, [] {}, [&] { probe(false); });
    std::remove(name.c_str());
    state.SetLabel(toWrite ? "opened to write, durable vs not" : "opened to read, durable vs not");
}

// 940 probes, every other one of a missing name, in a group of 16,000 short names.
void shortNameLookups(benchmark::State& state) {
    const bool toWrite = state.range(0) != 0;
    constexpr int kNames = 16000;
    constexpr int kProbes = 940;
    const std::string name = "hdf5FileBenchmark_" + std::to_string(getpid()) + ".hdf5";
    makeGroup(name, kNames, shortName);
    auto probe = [&](bool durable) {
        HDF5Durability::setEnabled(durable);
        {
            HDF5File file(name, !toWrite);
            for (int k = 0; k < kProbes; ++k) {
                const int number = k * (kNames / kProbes) + (k % 2) * kNames;
                benchmark::DoNotOptimize(file.hasDataset("/Values", shortName(number)));
            }
        }
        HDF5Durability::setEnabled(true);
    };
    pairedtiming::run(
        state, [] {}, [&] { probe(true); }, [] {}, [&] { probe(false); });
    std::remove(name.c_str());
    state.SetLabel(toWrite ? "opened to write, durable vs not" : "opened to read, durable vs not");
}

// Names of 1000 characters: each change rewrites the group's heap, which holds every name.
void longNameDatasetChanges(benchmark::State& state) { datasetChanges(state, longName); }

void holdStopSignals(benchmark::State& state) {
    for (auto _ : state) {
        StopSignalHold hold;
        benchmark::ClobberMemory();
    }
}

}  // namespace

BENCHMARK(storeExposureMaps)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(oneDatasetChanges)
    ->Arg(1000)
    ->Arg(4000)
    ->Arg(16000)
    ->Arg(30000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(longNameDatasetChanges)
    ->Arg(2000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(missingLongNameLookups)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(shortNameLookups)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(holdStopSignals);
