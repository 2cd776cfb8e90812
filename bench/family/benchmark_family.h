#pragma once

// Included first by the generated source of a benchmark family: benchmark programs that share heavy
// fixtures, compiled as one unit and linked into one executable (bench/CMakeLists.txt), so that the
// fixtures' headers are parsed and their inline code generated once. The build defines each
// program's name as ZOLV_BENCHMARK_FAMILY_MEMBER around its source and renames its main(); the
// benchmarks it declares are held under that name, and the family's main() registers only those of
// the program it was started as before it calls that program's main().

#include <benchmark/benchmark.h>

namespace zolv::benchmark_family {

using MemberMain = int (*)(int argc, char **argv);

// Records the main of the program called name; returns true so that a static initialiser can call it.
bool addMember(const char *name, MemberMain main);

// Keeps a benchmark of member unregistered until the family runs as member; returns it, so that
// the declaration's settings (->Unit(), ->Iterations()) apply to it as to any registered one.
::benchmark::internal::Benchmark *hold(const char *member, ::benchmark::internal::Benchmark *benchmark);

} // namespace zolv::benchmark_family

#undef BENCHMARK
#define BENCHMARK(...)                                                                             \
    BENCHMARK_PRIVATE_DECLARE(_benchmark_) = ::zolv::benchmark_family::hold(                       \
        ZOLV_BENCHMARK_FAMILY_MEMBER, new ::benchmark::internal::FunctionBenchmark(#__VA_ARGS__, &__VA_ARGS__))
