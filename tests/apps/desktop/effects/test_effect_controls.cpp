// Runs the tst_*.qml files beside this source against the effect editors' controls and displays.

#include <QtQuickTest/quicktest.h>

QUICK_TEST_MAIN(effect_controls)
