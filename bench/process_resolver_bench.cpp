// Cost of one idle sweep's process reads on the running system: the child map, taken once per
// sweep, and the CPU total of a process tree over it.
#include <benchmark/benchmark.h>

#include "platform/ProcessTable.hpp"
#include "shared/policy/ProcessResolver.hpp"

namespace velantrix {
namespace {

void childMap(benchmark::State& state) {
    const ProcessResolver resolver;
    for (auto _ : state)
        benchmark::DoNotOptimize(resolver.childMap());
}
BENCHMARK(childMap);

void treeCpuOfInit(benchmark::State& state) {
    const ProcessResolver resolver;
    const auto map = resolver.childMap();
    for (auto _ : state)
        benchmark::DoNotOptimize(resolver.cpuSecondsIncludingDescendants(1, map));
}
BENCHMARK(treeCpuOfInit);

void listProcesses(benchmark::State& state) {
    const ProcessResolver resolver;
    for (auto _ : state)
        benchmark::DoNotOptimize(resolver.listProcesses());
}
BENCHMARK(listProcesses);

}  // namespace
}  // namespace velantrix
