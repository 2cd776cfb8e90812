#include "bench/family/benchmark_family.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace zolv::benchmark_family {
namespace {

struct Member
{
    const char *name;
    MemberMain main;
};

struct HeldBenchmark
{
    const char *member;
    ::benchmark::internal::Benchmark *benchmark;
};

// Filled by static initialisers before main() runs, so function-local lists avoid any order between
// the units that fill them.
std::vector<Member> &members()
{
    static std::vector<Member> list;
    return list;
}

std::vector<HeldBenchmark> &heldBenchmarks()
{
    static std::vector<HeldBenchmark> list;
    return list;
}

const Member *findMember(const char *name)
{
    for (const Member &member : members()) {
        if (std::strcmp(member.name, name) == 0)
            return &member;
    }
    return nullptr;
}

const char *programName(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Hands the member's benchmarks to the library, which owns them from then on; the others are freed.
int run(const Member &member, int argc, char **argv)
{
    for (const HeldBenchmark &held : heldBenchmarks()) {
        if (std::strcmp(held.member, member.name) == 0)
            ::benchmark::internal::RegisterBenchmarkInternal(held.benchmark);
        else
            delete held.benchmark;
    }
    heldBenchmarks().clear();
    return member.main(argc, argv);
}

} // namespace

bool addMember(const char *name, MemberMain main)
{
    members().push_back({name, main});
    return true;
}

::benchmark::internal::Benchmark *hold(const char *member, ::benchmark::internal::Benchmark *benchmark)
{
    heldBenchmarks().push_back({member, benchmark});
    return benchmark;
}

} // namespace zolv::benchmark_family

// A program of the family is started through a link named after it (build/bench/<program>), so that
// it runs as before; the family's own name followed by a program's name works as well.
int main(int argc, char **argv)
{
    using namespace zolv::benchmark_family;
    if (argc > 0) {
        if (const Member *member = findMember(programName(argv[0])))
            return run(*member, argc, argv);
    }
    if (argc > 1) {
        if (const Member *member = findMember(argv[1])) {
            argv[1] = argv[0];
            return run(*member, argc - 1, argv + 1);
        }
    }
    std::fprintf(stderr, "Name one of the benchmark programs of this family (or start it through its link):\n");
    for (const Member &member : members())
        std::fprintf(stderr, "  %s\n", member.name);
    return 2;
}
