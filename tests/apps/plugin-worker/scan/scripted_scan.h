#pragma once

#include "apps/plugin-worker/scan/scan_module.h"

#include <QByteArray>
#include <QFile>
#include <QJsonObject>
#include <QList>
#include <QTemporaryDir>

#include <dlfcn.h>

// One scan of the scripted test plug-in: the script written to a file that the plug-in reads at
// ModuleEntry (each scan loads the module afresh), its call log, and whether the module was
// unmapped afterwards. Tests only.
namespace fixture {

struct ScriptedScan {
    QJsonObject report;
    QList<QByteArray> calls;
    bool unloaded = false;

    // The logged calls named `call` (a log line starts with the call's name), or only those whose
    // line ends with `detail`.
    qsizetype count(const QByteArray &call, const QByteArray &detail = {}) const
    {
        qsizetype found = 0;
        for (const QByteArray &line : calls) {
            if ((line == call || line.startsWith(call + ' ')) && line.endsWith(detail))
                ++found;
        }
        return found;
    }
};

// The scan, with the script and the log in `folder` (which the caller keeps, so that a crashed
// scan's log can still be read).
inline QString scanLogPath(const QString &folder)
{
    return folder + QStringLiteral("/calls.log");
}

inline QList<QByteArray> loggedCalls(const QString &folder)
{
    QFile log(scanLogPath(folder));
    if (!log.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> calls = log.readAll().split('\n');
    if (!calls.isEmpty() && calls.last().isEmpty())
        calls.removeLast();
    return calls;
}

inline ScriptedScan scanScriptedIn(const QString &folder, const QString &bundle, const QString &library,
                                   const QByteArray &script)
{
    ScriptedScan scan;
    const QString scriptPath = folder + QStringLiteral("/script.txt");
    QFile scriptFile(scriptPath);
    if (!scriptFile.open(QIODevice::WriteOnly))
        return scan;
    scriptFile.write("log \"" + scanLogPath(folder).toUtf8() + "\"\n" + script);
    scriptFile.close();
    qputenv("ZOLV_VST3_SCRIPT", scriptPath.toUtf8());
    scan.report = zolv::plugin::scan::scanReport(bundle);
    qunsetenv("ZOLV_VST3_SCRIPT");
    void *stillMapped = dlopen(library.toUtf8().constData(), RTLD_NOW | RTLD_NOLOAD);
    scan.unloaded = stillMapped == nullptr;
    if (stillMapped)
        dlclose(stillMapped);
    scan.calls = loggedCalls(folder);
    return scan;
}

inline ScriptedScan scanScripted(const QString &bundle, const QString &library, const QByteArray &script)
{
    QTemporaryDir folder;
    if (!folder.isValid())
        return {};
    return scanScriptedIn(folder.path(), bundle, library, script);
}

} // namespace fixture
