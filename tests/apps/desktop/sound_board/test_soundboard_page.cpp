// Runs the tst_*.qml files in qml/ beside this source against the sound board page.

#include <QtQuickTest/quicktest.h>

QUICK_TEST_MAIN(soundboard_page)
