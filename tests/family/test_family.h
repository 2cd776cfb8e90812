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

#undef QTEST_MAIN_WRAPPER
#define QTEST_MAIN_WRAPPER(TestObject, ...)                                                        \
    static int zolvFamilyMain_##TestObject(int argc, char *argv[])                                 \
    {                                                                                              \
        QT_PREPEND_NAMESPACE(QTest::Internal::callInitMain)<TestObject>();                         \
        __VA_ARGS__                                                                                \
        TestObject tc;                                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&tc, argc, argv);                                                      \
    }                                                                                              \
    [[maybe_unused]] static const bool zolvFamilyRegistered_##TestObject =                         \
        ::zolv::test_family::addTest(ZOLV_FAMILY_TEST_NAME, &zolvFamilyMain_##TestObject);
