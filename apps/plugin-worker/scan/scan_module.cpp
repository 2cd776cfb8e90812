/*
 * Loads one plug-in module, gives its factory a host context, describes the audio-effect classes
 * in turn and returns the result as a JSON object. Expected failures, such as a load error or too
 * many classes, come back as ordinary reports with "ok" false, while exceptions leave scanModule
 * and become a report only in scanReport. The order of the locals in scanModule carries the
 * lifetimes: they are destroyed in reverse.
 */
#include "apps/plugin-worker/scan/scan_module.h"

#include "apps/plugin-worker/hosting/host.h"
#include "apps/plugin-worker/hosting/module.h"
#include "apps/plugin-worker/hosting/plugin_context.h"
#include "apps/plugin-worker/scan/scan_class.h"
#include "apps/plugin-worker/scan/scan_limits.h"
#include "apps/plugin-worker/scan_report_file.h"
#include "plugins/scan_rules/audio_effect_category.h"

#include <QJsonArray>

#include <exception>

namespace zolv::plugin::scan {

namespace {

QJsonObject failedReport(const char *reason, const QString &error)
{
    return QJsonObject{{QStringLiteral("ok"), false},
                       {QStringLiteral("reason"), QString::fromLatin1(reason)},
                       {QStringLiteral("error"), error}};
}

} // namespace

QJsonObject scanModule(const QString &modulePath)
{
    // The host outlives the module: the factory and every class may keep the context until
    // ModuleExit, and the host's reference count does nothing.
    hosting::Host host;
    std::string loadError;
    const hosting::Module::Ptr module = hosting::Module::create(modulePath.toStdString(), loadError);
    if (!module)
        return failedReport("load", QString::fromStdString(loadError));

    const hosting::PluginFactory &factory = module->factory();
    factory.setHostContext(&host);
    // Declared after the module, so this scope ends before the module is released and before the
    // host is destroyed.
    const hosting::ScopedPluginContext context(&host);

    // Counted before any class is read or created, so that a huge factory costs nothing.
    if (factory.classCount() > kMaxFactoryClasses)
        return failedReport("limits", QString::fromLatin1(kTooManyClassesText));

    QJsonArray classes;
    for (const hosting::ClassInfo &classInfo : factory.classInfos()) {
        if (!plugins::isAudioEffectCategory(classInfo.category(), classInfo.subCategories()))
            continue;
        // A class described as unusable is appended too, so "ok" true means that an audio-effect
        // class was found, not that one can be used.
        classes.append(scanClass(factory, classInfo));
    }
    if (classes.isEmpty())
        return QJsonObject{{QStringLiteral("ok"), false},
                           {QStringLiteral("reason"), QStringLiteral("no-audio-class")},
                           {QStringLiteral("classes"), QJsonArray()}};
    return QJsonObject{{QStringLiteral("ok"), true},
                       {QStringLiteral("reason"), QString()},
                       {QStringLiteral("classes"), classes}};
}

QJsonObject scanReport(const QString &modulePath)
{
    // A ScanLimitBroken from one class discards the classes gathered before it; only the exception
    // report remains.
    QJsonObject report = scanReportOf([&] { return scanModule(modulePath); });
    report.insert(QStringLiteral("protocol"), 1);
    return report;
}

} // namespace zolv::plugin::scan
