#pragma once

// Included first by the generated source of a test family: several Qt Test sources of one folder
// compiled as one unit and linked into one executable (cmake/ZolvTesting.cmake). Each source's
// QTEST_MAIN (or its GUI-less or application-less form) then registers the test under its CTest
// name, which the build defines as ZOLV_FAMILY_TEST_NAME around the source, instead of defining
// main(); the family's main() runs the test that the program was started as.

#include <QtTest/qtest.h>

namespace zolv::test_family {

using TestMain = int (*)(int argc, char *argv[]);

// Registers main of the test called name; returns true so that a static initialiser can call it.
bool addTest(const char *name, TestMain main);

} // namespace zolv::test_family

// The registration is named by a counter, not by the test class, so that a test class may live in a
// namespace of its own (QTEST_MAIN(test_x::TestX)) and keep its helpers from those of its family.
#define ZOLV_FAMILY_JOIN_NAMES(first, second) first##second
#define ZOLV_FAMILY_NAME(first, second) ZOLV_FAMILY_JOIN_NAMES(first, second)

#undef QTEST_MAIN_WRAPPER
#define QTEST_MAIN_WRAPPER(TestObject, ...)                                                        \
    [[maybe_unused]] static const bool ZOLV_FAMILY_NAME(zolvFamilyRegistered_, __COUNTER__) =      \
        ::zolv::test_family::addTest(ZOLV_FAMILY_TEST_NAME, [](int argc, char *argv[]) -> int {    \
            QT_PREPEND_NAMESPACE(QTest::Internal::callInitMain)<TestObject>();                     \
            __VA_ARGS__                                                                            \
            TestObject tc;                                                                         \
            QTEST_SET_MAIN_SOURCE_PATH                                                             \
            return QTest::qExec(&tc, argc, argv);                                                  \
        });
