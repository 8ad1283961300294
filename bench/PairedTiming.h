#ifndef PAIRED_TIMING_H
#define PAIRED_TIMING_H

// Times an operation next to its floor (the cost that its algorithm cannot go below) inside the
// same benchmark iterations, so that both see the same load of a shared machine. Each iteration
// runs both, in alternating order; the benchmark's own time is the operation's, and the counters
// give the minimum and median of each (ms) and their ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace pairedtiming {

template <typename Work>
double secondsOf(Work&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const auto stop = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(stop - start).count();
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// prepareOperation() and prepareFloor() run untimed before operation() and floor(), which are
// timed. Register the benchmark with UseManualTime().
template <typename PrepareOperation, typename Operation, typename PrepareFloor, typename Floor>
void run(benchmark::State& state, PrepareOperation prepareOperation, Operation operation,
         PrepareFloor prepareFloor, Floor floor) {
    std::vector<double> operationSeconds;
    std::vector<double> floorSeconds;
    bool operationFirst = true;
    for (auto _ : state) {
        double operationTime = 0.0;
        double floorTime = 0.0;
        for (int pass = 0; pass < 2; ++pass) {
            if ((pass == 0) == operationFirst) {
                prepareOperation();
                operationTime = secondsOf(operation);
            } else {
                prepareFloor();
                floorTime = secondsOf(floor);
            }
            benchmark::ClobberMemory();
        }
        operationFirst = !operationFirst;
        operationSeconds.push_back(operationTime);
        floorSeconds.push_back(floorTime);
        state.SetIterationTime(operationTime);
    }
    if (operationSeconds.empty()) {
        return;
    }
    const double operationMin = *std::min_element(operationSeconds.begin(), operationSeconds.end());
    const double floorMin = *std::min_element(floorSeconds.begin(), floorSeconds.end());
    const double operationMedian = median(operationSeconds);
    const double floorMedian = median(floorSeconds);
    state.counters["op_min_ms"] = 1e3 * operationMin;
    state.counters["op_med_ms"] = 1e3 * operationMedian;
    state.counters["floor_min_ms"] = 1e3 * floorMin;
    state.counters["floor_med_ms"] = 1e3 * floorMedian;
    state.counters["ratio_min"] = operationMin / floorMin;
    state.counters["ratio_med"] = operationMedian / floorMedian;
}

}  // namespace pairedtiming

#endif
