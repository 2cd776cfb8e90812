// Runs the tst_*.qml files beside this source against the plug-in views' QML.

#include <QtQuickTest/quicktest.h>

QUICK_TEST_MAIN(plugin_views)
