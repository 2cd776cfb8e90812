// Runs the tst_*.qml files beside this source against the workspace's QML controller.

#include <QtQuickTest/quicktest.h>

QUICK_TEST_MAIN(workspace_controller)
