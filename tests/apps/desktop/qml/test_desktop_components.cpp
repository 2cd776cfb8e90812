// Runs the tst_*.qml files beside this source against the desktop program's QML components.

#include <QtQuickTest>

QUICK_TEST_MAIN(desktop_components)
