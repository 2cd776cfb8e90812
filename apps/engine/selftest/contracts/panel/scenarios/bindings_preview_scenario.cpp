#include "apps/engine/selftest/contracts/panel/scenarios/bindings_preview_scenario.h"

#include "apps/engine/devices/discovery_sources/product_audio_outputs.h"
#include "apps/engine/runtime/runtime.h"
#include "apps/engine/seams/settings_store.h"
#include "apps/engine/selftest/contracts/contract_access.h"
#include "apps/engine/selftest/contracts/contract_check.h"
#include "apps/engine/selftest/contracts/fixture_builders.h"
#include "core/session/document/default_session_document.h"
#include "core/session/document/session_normalisation.h"
#include "core/session/document/session_operations.h"
#include "core/session/document/workspace_template.h"

#include <QJsonArray>
#include <QVariant>
#include <QVariantMap>

#include <memory>

namespace zolv::engine::contracts {

namespace {

const QString kPreviewBindingsKey = QStringLiteral("devices/bindingsV1");
const QString kPreviewOutputKey = QStringLiteral("devices/previewOutputV1");

// One runtime of the scenario at a time, destroyed on every way out (its audio flag cleared first:
// it never started any).
class PreviewRun
{
public:
    PreviewRun(const ContractCalls &calls, ContractCheck &check) : calls(calls), check(check) {}
    ~PreviewRun() { end(); }
    PreviewRun(const PreviewRun &) = delete;
    PreviewRun &operator=(const PreviewRun &) = delete;

    void fresh()
    {
        end();
        m_runtime = calls.makeRuntime();
    }
    void end()
    {
        if (m_runtime)
            ContractAccess::audioRunning(*m_runtime) = false;
        m_runtime.reset();
    }
    Runtime &runtime() { return *m_runtime; }

    bool accepted(const QString &op, const QJsonObject &args)
    {
        return calls.dispatch(*m_runtime, op, args).value(QStringLiteral("ok")) == QJsonValue(true);
    }
    bool configure(const QJsonArray &outputs, const QJsonObject *preview, const QString &previewMix = QString())
    {
        QString error;
        return calls.configureBindings(*m_runtime, outputs, error, preview, previewMix);
    }
    QJsonObject state() const { return m_runtime->buildStateSnapshot(); }
    // The state and every stored key, to be compared whole after a refusal.
    struct Taken {
        QJsonObject state;
        QVariantMap stored;
        bool operator==(const Taken &) const = default;
    };
    Taken taken() const
    {
        Taken now{state(), {}};
        const SettingsStore &store = ContractAccess::settings(*m_runtime);
        for (const QString &key : store.allKeys())
            now.stored.insert(key, store.value(key));
        return now;
    }
    QJsonObject previewSelection() const { return state().value(QStringLiteral("previewSelection")).toObject(); }
    QJsonObject mixOutput(qsizetype index) const
    {
        return state().value(QStringLiteral("sessionBindings")).toArray().at(index).toObject();
    }

    const ContractCalls &calls;
    ContractCheck &check;

private:
    std::unique_ptr<Runtime> m_runtime;
};

QJsonObject previewOutputOn(const QString &endpointId, const QJsonValue &left = 0)
{
    return QJsonObject{{QStringLiteral("endpointId"), endpointId}, {QStringLiteral("left"), left}, {QStringLiteral("right"), 1}};
}

QJsonObject previewMonitorBinding()
{
    return outputBinding(QStringLiteral("binding-monitor"), QStringLiteral("mix-monitor"), QStringLiteral("offline-monitor"), 0, 1);
}

QJsonObject previewLiveBinding(const QString &endpointId = QStringLiteral("offline-live"))
{
    return outputBinding(QStringLiteral("binding-live"), QStringLiteral("mix-live"), endpointId, 0, 1);
}

QJsonArray previewBindingList()
{
    return QJsonArray{previewMonitorBinding(), previewLiveBinding()};
}

bool previewSelectionIs(const QJsonObject &selection, const char *mixId, bool online, bool followsMonitor)
{
    return selection.value(QStringLiteral("mixId")) == QJsonValue(QLatin1String(mixId))
        && selection.value(QStringLiteral("online")) == QJsonValue(online)
        && selection.value(QStringLiteral("followsMonitor")) == QJsonValue(followsMonitor);
}

// Steps on the offline bindings: what the preview accepts, refuses and follows.
bool previewOutputSettings(PreviewRun &run)
{
    ContractCheck &check = run.check;
    if (!check(run.accepted(QStringLiteral("sessionCommit"), {{QStringLiteral("schemaVersion"), 5},
                                                               {QStringLiteral("document"), session::buildDefaultSessionDocument()}})))
        return false;
    const QJsonObject preview = previewOutputOn(QStringLiteral("offline-preview"));
    if (!check(run.configure(previewBindingList(), nullptr) && run.configure(previewBindingList(), &preview, QStringLiteral("mix-capture"))))
        return false;
    // A preview with an output of its own (offline here) does not follow the monitor.
    if (!check(previewSelectionIs(run.previewSelection(), "mix-capture", false, false)))
        return false;
    if (!check(run.mixOutput(0).value(QStringLiteral("preview")) == QJsonValue(false)
               && run.mixOutput(1).value(QStringLiteral("effectiveMixId")) == QJsonValue(QStringLiteral("mix-live"))))
        return false;
    const PreviewRun::Taken before = run.taken();
    // A channel index that is not a whole number, and the live binding's device.
    const QJsonObject halfChannel = previewOutputOn(QStringLiteral("offline-preview"), 0.5);
    if (!check(!run.configure(previewBindingList(), &halfChannel) && run.taken() == before))
        return false;
    const QJsonObject onLive = previewOutputOn(QStringLiteral("offline-live"));
    if (!check(!run.configure(previewBindingList(), &onLive) && run.taken() == before))
        return false;
    // Without an output of its own the preview mix plays on the monitor output.
    const QJsonObject none;
    if (!check(run.configure(previewBindingList(), &none, QStringLiteral("mix-live"))))
        return false;
    if (!check(run.mixOutput(0).value(QStringLiteral("effectiveMixId")) == QJsonValue(QStringLiteral("mix-live"))
               && run.previewSelection().value(QStringLiteral("followsMonitor")) == QJsonValue(true)))
        return false;
    if (!check(!run.accepted(QStringLiteral("previewSelect"), {{QStringLiteral("endpointId"), QString()},
                                                                {QStringLiteral("left"), 0},
                                                                {QStringLiteral("right"), 1},
                                                                {QStringLiteral("mixId"), QStringLiteral("absent")},
                                                                {QStringLiteral("replace"), false}})))
        return false;
    if (!check(!run.accepted(QStringLiteral("start"), {{QStringLiteral("mode"), QStringLiteral("unknown")}})))
        return false;
    if (!check(run.accepted(QStringLiteral("audioMode"), {{QStringLiteral("mode"), QStringLiteral("shared")}})))
        return false;
    // The mode cannot change while audio runs.
    ContractAccess::audioRunning(run.runtime()) = true;
    const bool exclusiveRefused = !run.accepted(QStringLiteral("audioMode"), {{QStringLiteral("mode"), QStringLiteral("exclusive-low-latency")}});
    ContractAccess::audioRunning(run.runtime()) = false;
    if (!check(exclusiveRefused))
        return false;
    // The preview selection is neither the panel scene's nor the session document's.
    return check(!run.runtime().panelSceneJson().contains(QStringLiteral("previewSelection"))
                 && !ContractAccess::sessionDocument(run.runtime()).contains(QStringLiteral("previewSelection")));
}

// A stored value back as it was: removed when it was absent.
void putPreviewKeyBack(SettingsStore &store, const QString &key, const QVariant &kept)
{
    if (kept.isValid())
        store.setValue(key, kept);
    else
        store.remove(key);
}

// "monitorSelect" onto device D while the live binding plays on it.
bool monitorSelectConflict(PreviewRun &run, const QString &device)
{
    ContractCheck &check = run.check;
    SettingsStore &store = ContractAccess::settings(run.runtime());
    const QVariant keptBindings = store.value(kPreviewBindingsKey);
    const QVariant keptPreview = store.value(kPreviewOutputKey);
    const bool held = [&] {
        if (!check(run.configure(QJsonArray{previewMonitorBinding(), previewLiveBinding(device)}, nullptr)))
            return false;
        const PreviewRun::Taken before = run.taken();
        const QJsonObject conflict = run.calls.dispatch(run.runtime(), QStringLiteral("monitorSelect"),
                                                        {{QStringLiteral("endpointId"), device}, {QStringLiteral("replace"), false}});
        if (!check(conflict.value(QStringLiteral("ok")) == QJsonValue(false)
                   && conflict.value(QStringLiteral("code")) == QJsonValue(QStringLiteral("bindingConflict")) && run.taken() == before))
            return false;
        if (!check(run.accepted(QStringLiteral("monitorSelect"), {{QStringLiteral("endpointId"), device}, {QStringLiteral("replace"), true}})))
            return false;
        // Replacing moved the monitor onto the device and dropped the live binding that used it.
        const QJsonArray outputs = ContractAccess::outputBindings(run.runtime());
        return check(outputs.size() == 1
                     && outputs.at(0).toObject().value(QStringLiteral("id")) == QJsonValue(QStringLiteral("binding-monitor"))
                     && outputs.at(0).toObject().value(QStringLiteral("endpointId")) == QJsonValue(device));
    }();
    putPreviewKeyBack(store, kPreviewBindingsKey, keptBindings);
    putPreviewKeyBack(store, kPreviewOutputKey, keptPreview);
    store.sync();
    return held;
}

// The runtime's inventory entry of a device the audio host lists: a plain playback device of that
// id and native id, in the listed device's formats.
QJsonObject previewKnownDevice(const QJsonObject &listed)
{
    QJsonObject entry = makeFixtureDevice(listed.value(QStringLiteral("nativeId")).toString(), false);
    for (const char *key : {"id", "name", "preferredFormat", "engineFormat", "supportsEngineFormat"})
        if (listed.contains(QLatin1String(key)))
            entry.insert(QLatin1String(key), listed.value(QLatin1String(key)));
    return entry;
}

// Outputs on a device whose system playback the engine captures, and the monitor selection on it;
// only where the audio host lists a playback device. The runtime knows the listed devices as plain
// playback devices (an isolated root's inventory is empty); its own inventory is put back after.
bool capturedDeviceSteps(PreviewRun &run)
{
    ContractCheck &check = run.check;
    const QJsonArray devices = productAudioOutputs();
    if (devices.isEmpty())
        return true;
    const QJsonObject first = devices.first().toObject();
    const QString device = first.value(QStringLiteral("id")).toString();
    QJsonObject &inventory = ContractAccess::deviceInventory(run.runtime());
    const QJsonObject keptInventory = inventory;
    QJsonArray known;
    for (const QJsonValue &listed : devices)
        known.append(previewKnownDevice(listed.toObject()));
    inventory.insert(QStringLiteral("outputs"), known);
    const bool held = [&] {
        if (!check(ContractAccess::selectSystemCapture(run.runtime(), true,
                                                       {{QStringLiteral("mode"), QStringLiteral("system")}, {QStringLiteral("deviceId"), device}})))
            return false;
        // A preview or a binding on the captured device would feed the engine's output back into
        // its own capture.
        const PreviewRun::Taken before = run.taken();
        const QJsonObject onCaptured = previewOutputOn(device);
        if (!check(!run.configure(previewBindingList(), &onCaptured) && run.taken() == before))
            return false;
        const QJsonArray extra{outputBinding(QStringLiteral("extra-output"), QStringLiteral("mix-capture"), device, 0, 1)};
        if (!check(!run.configure(extra, nullptr) && run.taken() == before))
            return false;
        if (!check(ContractAccess::selectSystemCapture(run.runtime(), false, QJsonObject())))
            return false;
        const int channels = first.value(QStringLiteral("preferredFormat")).toObject().value(QStringLiteral("channels")).toInt();
        return channels < 2 || monitorSelectConflict(run, device);
    }();
    inventory = keptInventory;
    return held;
}

bool previewPhaseA(PreviewRun &run)
{
    ContractCheck &check = run.check;
    run.fresh();
    if (!previewOutputSettings(run) || !capturedDeviceSteps(run))
        return false;
    QJsonObject edited = ContractAccess::sessionDocument(run.runtime());
    QString error;
    if (!check(session::applySessionOperation(edited, QStringLiteral("mix.remove"), {{QStringLiteral("id"), QStringLiteral("mix-monitor")}}, error)
               && session::applySessionOperation(edited, QStringLiteral("mix.remove"), {{QStringLiteral("id"), QStringLiteral("mix-live")}}, error)))
        return false;
    // The preview mix "mix-live" vanished with its mix.
    if (!check(run.calls.applySessionGraph(run.runtime(), edited, error)
               && run.previewSelection().value(QStringLiteral("mixId")) == QJsonValue(QString())))
        return false;
    const QJsonObject none;
    return check(run.configure(previewBindingList(), &none, QStringLiteral("mix-capture"))
                 && run.previewSelection().value(QStringLiteral("mixId")) == QJsonValue(QStringLiteral("mix-capture")));
}

bool previewPhaseB(PreviewRun &run)
{
    ContractCheck &check = run.check;
    run.fresh();
    QJsonObject document;
    QString error;
    if (!check(session::normalizeSessionDocument(document, session::buildWorkspaceTemplate(), error)))
        return false;
    // The template has a "mix-live" of its own: a second one with the same id is refused, and the
    // scenario goes on with the template's.
    session::applySessionOperation(document, QStringLiteral("mix.add"),
                                   {{QStringLiteral("item"), QJsonObject{{QStringLiteral("id"), QStringLiteral("mix-live")},
                                                                         {QStringLiteral("name"), QStringLiteral("Live fixture")}}}},
                                   error);
    if (!check(run.calls.applySessionGraph(run.runtime(), document, error)))
        return false;
    ContractAccess::previewLive(run.runtime()) = true;
    if (!check(run.previewSelection().value(QStringLiteral("mixId")) == QJsonValue(QStringLiteral("mix-live"))))
        return false;
    if (!check(run.configure(QJsonArray{previewMonitorBinding()}, nullptr) && run.configure(previewBindingList(), nullptr)))
        return false;
    return check(ContractAccess::outputBindings(run.runtime()) == previewBindingList()
                 && run.mixOutput(1).value(QStringLiteral("online")) == QJsonValue(false));
}

} // namespace

bool bindingsPreviewScenario(const ContractCalls &calls)
{
    ContractCheck check("engine panel");
    PreviewRun run(calls, check);
    if (!previewPhaseA(run))
        return false;
    return previewPhaseB(run);
}

} // namespace zolv::engine::contracts
