#include "tests/family/test_family.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace zolv::test_family {
namespace {

struct RegisteredTest
{
    const char *name;
    TestMain main;
};

// Filled by static initialisers before main() runs, so a function-local list avoids any order
// between the units that register.
std::vector<RegisteredTest> &registeredTests()
{
    static std::vector<RegisteredTest> tests;
    return tests;
}

const RegisteredTest *findTest(const char *name)
{
    for (const RegisteredTest &test : registeredTests()) {
        if (std::strcmp(test.name, name) == 0)
            return &test;
    }
    return nullptr;
}

const char *programName(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

} // namespace

bool addTest(const char *name, TestMain main)
{
    registeredTests().push_back({name, main});
    return true;
}

} // namespace zolv::test_family

// A test of the family is started through a link named after it (tests/bin/<test>), so that CTest
// and a developer run it as before; the family's own name followed by a test's name works as well.
int main(int argc, char *argv[])
{
    using namespace zolv::test_family;
    if (argc > 0) {
        if (const RegisteredTest *test = findTest(programName(argv[0])))
            return test->main(argc, argv);
    }
    if (argc > 1) {
        if (const RegisteredTest *test = findTest(argv[1])) {
            argv[1] = argv[0];
            return test->main(argc - 1, argv + 1);
        }
    }
    std::fprintf(stderr, "Name one of the tests of this program (or start it through its link):\n");
    for (const RegisteredTest &test : registeredTests())
        std::fprintf(stderr, "  %s\n", test.name);
    return 2;
}
