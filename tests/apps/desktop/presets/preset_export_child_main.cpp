// Writes one preset file as the desktop's export thread does, in a process of its own, so that a
// test can end it with SIGKILL halfway: arguments the manifest file and the target. The plug-in
// state store is the one below the inherited data folder.

#include "apps/desktop/presets/preset_file_tasks.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 3)
        return 2;
    QFile manifestFile(arguments.at(1));
    if (!manifestFile.open(QIODevice::ReadOnly))
        return 2;
    const QByteArray manifest = manifestFile.readAll();
    zolv::desktop::PresetExportResult result;
    const auto cancel = std::make_shared<std::atomic<bool>>(false);
    zolv::desktop::runPresetExportTask(arguments.at(2), manifest, result, cancel);
    std::puts(result.ok ? "written" : qPrintable(result.error));
    return result.ok ? 0 : 1;
}
