// "routingResume": the way out of a routing write that a previous engine left unfinished. The stored
// routing keys are checked as the start-up reads checked them; when they read and validate, the
// interrupted write is completed through the same guarded write, with nothing to write but the
// marker's removal, and the bindings become usable again. Every other stored key stays as it is.
// Main thread.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/bindings/stored_routing_values.h"
#include "apps/engine/control/control_reply.h"
#include "apps/engine/device_work/audio_device_control.h"
#include "apps/engine/scenes/preview_live_setting.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace zolv::engine {

namespace {

const QString kNothingToResume = QStringLiteral("没有未完成的设备绑定保存");
const QString kStopAudioFirst = QStringLiteral("请先停止音频，再保留已保存的设备");
const QString kSceneStoreRunning = QStringLiteral("场景后台保存尚未完成，请等待后再保留已保存的设备");

// "start" with {"routing": {"intent": "replace", "automatic": false, "replaceRoles": [every role]}}.
bool choosesEveryDevice(const QJsonObject &args)
{
    const QJsonObject routing = args.value(QStringLiteral("routing")).toObject();
    if (routing.value(QStringLiteral("intent")) != QJsonValue(QStringLiteral("replace"))
        || routing.value(QStringLiteral("automatic")).toBool(false))
        return false;
    const QJsonArray roles = routing.value(QStringLiteral("replaceRoles")).toArray();
    for (const char *role : {"input", "monitor", "output"})
        if (!roles.contains(QJsonValue(QLatin1String(role))))
            return false;
    return true;
}

} // namespace

void Runtime::liftInterruptedWriteForChoice(const QJsonObject &args)
{
    settleInterruptedWriteChoice(false);
    if (!m_interruptedRoutingWrite.pending || m_interruptedRoutingWrite.choiceRuledOut || m_interruptedRoutingWrite.choosing
        || m_routing.bindingsUsable
        || !m_seams.settings->contains(kRoutingWritePendingKey) || !choosesEveryDevice(args))
        return;
    m_interruptedRoutingWrite.choosing = true;
    m_interruptedRoutingWrite.liftedRefusal = m_routing.bindingError;
    m_routing.bindingsUsable = true;
    m_routing.bindingError.clear();
}

void Runtime::settleInterruptedWriteChoice(bool startRefused)
{
    InterruptedRoutingWrite &write = m_interruptedRoutingWrite;
    if (!write.choosing)
        return;
    // The start's routing save went through the guarded write, which removed the marker.
    if (!m_seams.settings->contains(kRoutingWritePendingKey) && m_routing.bindingsUsable) {
        write = InterruptedRoutingWrite();
        if (m_errorText == kInterruptedRoutingWriteNotice)
            m_errorText.clear();
        return;
    }
    const bool ended = startRefused
        || (!nativeAudioRunning() && !m_seams.deviceWork->isAudioEngaged() && !m_seams.deviceWork->isLifecycleBusy(false));
    if (!ended && m_routing.bindingsUsable)
        return;
    write.choosing = false;
    if (m_routing.bindingsUsable) {
        m_routing.bindingsUsable = false;
        m_routing.bindingError = write.liftedRefusal;
    }
}

QString Runtime::storedRoutingReadError() const
{
    // A start-up read that failed beside the marker: its value was not taken, so the stored routing
    // is not what this engine holds.
    if (!m_interruptedRoutingWrite.otherRefusal.isEmpty())
        return m_interruptedRoutingWrite.otherRefusal;

    SettingsStore &settings = *m_seams.settings;
    const QString initialized = QStringLiteral("devices/routingInitializedV1");
    if (settings.contains(initialized) && !isStoredTrue(settings.value(initialized)))
        return QStringLiteral("保存的设备初始化标记无效，已保留原配置");
    if (settings.contains(kPreviewLiveKey) && !isStoredBoolean(settings.value(kPreviewLiveKey)))
        return QStringLiteral("保存的监听复制模式无效");

    const QString bindingsKey = QStringLiteral("devices/bindingsV1");
    if (settings.contains(bindingsKey)) {
        const auto document = storedJson(settings.value(bindingsKey), kMaxStoredBindingsBytes);
        if (!document || !document->isArray() || document->array() != m_routing.savedOutputBindings)
            return QStringLiteral("输出绑定读取失败，原配置未覆盖：");
    }
    const QString previewKey = QStringLiteral("devices/previewOutputV1");
    if (settings.contains(previewKey)) {
        const auto document = storedJson(settings.value(previewKey), kMaxStoredPreviewOutputBytes);
        if (!document || !document->isObject() || document->object() != m_routing.savedPreviewOutput)
            return QStringLiteral("监听设备读取失败，原配置未覆盖：");
    }
    const QString previewMixKey = QStringLiteral("devices/previewMixV1");
    if (settings.contains(previewMixKey)) {
        const QVariant stored = settings.value(previewMixKey);
        if (stored.metaType().id() != QMetaType::QString || stored.toString() != m_mixState.previewMixId)
            return QStringLiteral("保存的监听混音组引用无效，原配置未覆盖");
    }
    if (settings.status() != QSettings::NoError)
        return QStringLiteral("保存的配置无法完整读取，自动启动已关闭且原配置未覆盖");
    return {};
}

QJsonObject Runtime::interruptedWriteReport() const
{
    if (!m_interruptedRoutingWrite.pending)
        return {};
    const QString refusal = storedRoutingReadError();
    return QJsonObject{{QStringLiteral("resumable"), refusal.isEmpty()},
                       {QStringLiteral("choosable"), !m_interruptedRoutingWrite.choiceRuledOut},
                       {QStringLiteral("error"), refusal}};
}

QJsonObject Runtime::routingResumeCommand()
{
    SettingsStore &settings = *m_seams.settings;
    if (!m_interruptedRoutingWrite.pending || !settings.contains(kRoutingWritePendingKey))
        return makeResult(false, kNothingToResume);
    if (nativeAudioRunning() || m_seams.deviceWork->isAudioEngaged() || m_seams.deviceWork->isLifecycleBusy(false))
        return makeResult(false, kStopAudioFirst);
    if (isSceneStoreRunning())
        return makeResult(false, kSceneStoreRunning);
    const QString refusal = storedRoutingReadError();
    if (!refusal.isEmpty())
        return makeResult(false, refusal);

    // The values are durable already; only the marker's removal is left of the interrupted write.
    QString error;
    if (!writeSettingsWithPendingMarker(settings, SettingsBatch(), false, error, [](unsigned) {}, [](unsigned) {})) {
        m_routing.bindingError = error;
        m_errorText = error;
        publishState(false);
        return makeResult(false, error);
    }
    m_interruptedRoutingWrite.pending = false;
    m_routing.bindingsUsable = true;
    m_routing.bindingError.clear();
    if (m_errorText == kInterruptedRoutingWriteNotice)
        m_errorText.clear();
    publishState(false);
    QJsonObject reply = makeResult(true, QString());
    reply.insert(QStringLiteral("startupRouting"), resolveRoutingReadiness());
    return reply;
}

} // namespace zolv::engine
