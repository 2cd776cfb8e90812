// Runs the tst_*.qml files beside this source against the workspace's QML controller.

#include <QtQuickTest>

QUICK_TEST_MAIN(workspace_controller)
