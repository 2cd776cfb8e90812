#pragma once

// Shared by the hosted-plug-in tests: a WorkerPlugin on one of the fixture bundles, test blocks
// and the information document's parameter objects.
#include "apps/plugin-worker/plugin/worker_plugin.h"
#include "fixtures/vst3/gain_parameters.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFile>
#include <QTemporaryDir>

#include <memory>
#include <vector>

namespace zolv::testing {

inline const QString kGainBundle = QStringLiteral(ZOLV_TEST_GAIN_BUNDLE);
inline const QString kCrashBundle = QStringLiteral(ZOLV_TEST_CRASH_BUNDLE);
inline const QString kScriptedBundle = QStringLiteral(ZOLV_TEST_SCRIPTED_BUNDLE);
// The scripted bundle's class when the script names none.
inline const QString kScriptedClassId = QStringLiteral("5A4F4C56544553545343525000000000");

// A script for the scripted bundle, named by the environment for the next load of the module, and
// the log of the calls it receives.
class ScriptedModule {
public:
    explicit ScriptedModule(const QString &script)
    {
        const QString scriptPath = folder_.filePath(QStringLiteral("script.txt"));
        logPath_ = folder_.filePath(QStringLiteral("calls.log"));
        QFile file(scriptPath);
        if (file.open(QIODevice::WriteOnly))
            file.write((QStringLiteral("log \"%1\"\n").arg(logPath_) + script + QLatin1Char('\n')).toUtf8());
        qputenv("ZOLV_VST3_SCRIPT", scriptPath.toLocal8Bit());
    }
    ~ScriptedModule() { qunsetenv("ZOLV_VST3_SCRIPT"); }

    // The calls logged so far, one a line.
    QStringList calls() const
    {
        QFile file(logPath_);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // The logged calls that start with `prefix`.
    QStringList calls(const QString &prefix) const
    {
        QStringList matching;
        for (const QString &call : calls()) {
            if (call.startsWith(prefix))
                matching.append(call);
        }
        return matching;
    }

private:
    QTemporaryDir folder_;
    QString logPath_;
};

// A hosted plug-in made on the heap (as the worker does) and, once started, active.
struct HostedRun {
    std::unique_ptr<zolv::plugin::WorkerPlugin> plugin = std::make_unique<zolv::plugin::WorkerPlugin>();
    QString error;

    bool start(const QString &bundle = kGainBundle, const QString &classId = QLatin1String(vst3fixture::gain::kGainClassId),
               int maxFrames = 256, int sampleRate = 48000)
    {
        return plugin->initialize(bundle, classId, sampleRate, maxFrames, false, error) && plugin->setActive(true, error);
    }
};

// An interleaved stereo block whose samples are small multiples of 1/64 (exact under a gain of a
// power of two), different on the two channels.
inline std::vector<float> testBlock(int frames)
{
    std::vector<float> block(static_cast<std::size_t>(2 * frames));
    for (int frame = 0; frame < frames; ++frame) {
        block[static_cast<std::size_t>(2 * frame)] = static_cast<float>(frame % 29 - 14) / 64.0f;
        block[static_cast<std::size_t>(2 * frame + 1)] = static_cast<float>(frame % 13 - 6) / 32.0f;
    }
    return block;
}

// The parameter object of `id` in an information document (empty when it is not there).
inline QJsonObject parameterObject(const QJsonObject &info, quint32 id)
{
    for (const QJsonValue &value : info.value(QStringLiteral("parameters")).toArray()) {
        if (value.toObject().value(QStringLiteral("id")).toDouble() == id)
            return value.toObject();
    }
    return {};
}

inline QByteArray compactText(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace zolv::testing
