/*
 * Builds the scan report entry for one plug-in class: creates its component and controller, reads
 * buses and parameters, and tries a processing setup. Ordinary failures return an entry with an
 * "error" text. A ScanLimitBroken thrown by the bus or parameter readers passes through, and then
 * no entry is returned.
 */
#include "apps/plugin-worker/scan/scan_class.h"

#include "apps/plugin-worker/hosting/plug_provider.h"
#include "apps/plugin-worker/scan/audio_buses_json.h"
#include "apps/plugin-worker/scan/controller_json.h"
#include "apps/plugin-worker/scan/scan_limits.h"
#include "plugins/scan_rules/plugin_architecture.h"

#include "pluginterfaces/vst/ivstaudioprocessor.h"

#include <QJsonArray>

namespace zolv::plugin::scan {

using namespace Steinberg;

namespace {

// "usable" starts as false, so an entry returned early already reads as unusable. scanClass
// overwrites it once the setup has been tried.
QJsonObject classHeader(const hosting::ClassInfo &classInfo)
{
    return QJsonObject{
        {QStringLiteral("id"), classInfo.idText()},
        {QStringLiteral("name"), QString::fromStdString(classInfo.name())},
        {QStringLiteral("vendor"), QString::fromStdString(classInfo.vendor())},
        {QStringLiteral("version"), QString::fromStdString(classInfo.version())},
        {QStringLiteral("category"), QString::fromStdString(classInfo.subCategories())},
        {QStringLiteral("format"), QStringLiteral("VST3")},
        {QStringLiteral("architecture"), plugins::pluginHostArchitecture()},
        {QStringLiteral("usable"), false},
    };
}

bool acceptsScanSetup(Vst::IAudioProcessor *processor)
{
    Vst::ProcessSetup setup{Vst::kRealtime, Vst::kSample32, kScanMaxSamplesPerBlock, kScanSampleRate};
    return processor->setupProcessing(setup) == kResultOk;
}

} // namespace

QJsonObject scanClass(const hosting::PluginFactory &factory, const hosting::ClassInfo &classInfo)
{
    QJsonObject object = classHeader(classInfo);
    // Declared before the component and processor pointers, so those are released before the
    // provider is destroyed.
    hosting::PlugProvider provider(factory, classInfo);
    if (!provider.initialize()) {
        object.insert(QStringLiteral("error"), QStringLiteral("component/controller initialization failed"));
        return object;
    }
    const IPtr<Vst::IComponent> component = provider.component();
    // Queries the component for the interface and stays null if it is not supported, which the
    // next check catches.
    const FUnknownPtr<Vst::IAudioProcessor> processor(component);
    if (!component || !processor) {
        object.insert(QStringLiteral("error"), QStringLiteral("IAudioProcessor missing"));
        return object;
    }

    object.insert(QStringLiteral("inputs"), audioBusesToJson(component, Vst::kInput));
    object.insert(QStringLiteral("outputs"), audioBusesToJson(component, Vst::kOutput));
    const bool float32 = processor->canProcessSampleSize(Vst::kSample32) == kResultTrue;
    object.insert(QStringLiteral("float32"), float32);
    object.insert(QStringLiteral("float64"), processor->canProcessSampleSize(Vst::kSample64) == kResultTrue);

    // A class without a controller is still valid and reports an empty parameter list and no
    // editor.
    QJsonArray parameters;
    bool nativeEditor = false;
    if (const IPtr<Vst::IEditController> controller = provider.controller()) {
        parameters = parametersToJson(controller);
        nativeEditor = hasNativeEditor(controller);
    }
    object.insert(QStringLiteral("parameters"), parameters);
    object.insert(QStringLiteral("nativeEditor"), nativeEditor);

    // Only offered: a scanned class is never activated and never processes.
    const bool usable = float32 && acceptsScanSetup(processor);
    object.insert(QStringLiteral("usable"), usable);
    if (!usable)
        object.insert(QStringLiteral("error"), QStringLiteral("48 kHz Float32 processing setup rejected"));
    // Read after the setup attempt, since latency can depend on sample rate and block size. An
    // unusable class reports these figures too.
    object.insert(QStringLiteral("latencyFrames"), static_cast<qint64>(processor->getLatencySamples()));
    object.insert(QStringLiteral("tailFrames"), static_cast<qint64>(processor->getTailSamples()));
    return object;
}

} // namespace zolv::plugin::scan
