// System suspend and wake: audio stops before the system sleeps, and after the wake it starts
// again only when nothing the user relies on changed meanwhile.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/device_work/audio_device_control.h"
#include "apps/engine/lifecycle/wake_eligibility.h"
#include "platform/host/system_wording.h"

#include <algorithm>
#include <utility>
#include <vector>

using zolv::platform::host::systemWording;

namespace zolv::engine {

namespace {

const QString kWakeChanged = QStringLiteral("唤醒后的连接、配置或音频状态已改变，未自动恢复；请检查后手动启动");
// How long the wake waits for the plug-ins its session application prepares.
constexpr qint64 kWakePreparationWaitMs = 10000;
const QString kWakePluginsNotReady = QStringLiteral("唤醒后的插件尚未就绪，已保持停止，请检查效果链后手动启动");
const QString kWakeStartRefused = QStringLiteral("唤醒后未恢复原设备，已保持停止：");
const QString kSuspendFailed = QStringLiteral("系统电源切换处理失败，已锁定静音，请重新启动程序");

} // namespace

void Runtime::registerPowerEvents()
{
    // Notifications that were already supplied are kept; the platform's own are made only when
    // there are none.
    if (!m_seams.power)
        m_seams.power = platform::host::makeSystemPowerNotifications();
    quint32 code = 0;
    // The handler holds a bare this pointer, so the registration must end before the Runtime does.
    if (m_seams.power->registerHandler([this](bool suspend) { onSystemPowerEvent(suspend); }, code)) {
        m_power.unavailable = false;
        return;
    }
    // Automatic start stays allowed; the start preconditions refuse while this holds.
    m_power.unavailable = true;
    // The code is shown as eight hexadecimal digits padded with zeros: 5 becomes 0x00000005.
    m_errorText = systemWording(QStringLiteral("Windows 电源通知注册失败 0x%1，音频尚未启动"), QStringLiteral("系统电源通知注册失败 0x%1，音频尚未启动")).arg(code, 8, 16, QLatin1Char('0'));
}

void Runtime::onSystemPowerEvent(bool suspend)
{
    if (suspend) {
        // A repeated suspend is ignored. Running it again would take a second snapshot after the
        // audio had stopped and so lose the note that it was running.
        if (m_power.systemSuspended)
            return;
        m_power.systemSuspended = true;
        m_power.wakeSnapshot.reset();
        try {
            suspendAudioForSleep();
        } catch (...) {
            // After a failure no wake may restart anything, so the snapshot goes. The exchange
            // releases the held sleep only if it was really deferred. Poisoning the ownership word
            // then keeps the audio locked.
            m_power.wakeSnapshot.reset();
            if (std::exchange(m_power.suspendHeld, false))
                m_seams.power->releaseSuspend();
            poisonAudioOwnership(*m_audioState.ownershipClaim.word());
            m_errorText = kSuspendFailed;
        }
        return;
    }
    // The system may announce one wake twice; only the first counts.
    if (!m_power.systemSuspended)
        return;
    m_power.systemSuspended = false;
    m_power.suspendHeld = false;
    // Until this is set, resumeAfterWake does nothing with the snapshot.
    if (m_power.wakeSnapshot)
        m_power.wakeSnapshot->woke = true;
    if (m_productDiscovery) {
        // The device list from before the sleep no longer counts; resumeAfterWake waits until a
        // new discovery has marked it ready.
        m_discovery.inventoryReady = false;
        requestDeviceDiscovery();
    }
}

void Runtime::suspendAudioForSleep()
{
    // Everything the wake needs is read before stopAudio at the end, which clears the running flag
    // and moves the ownership on.
    const std::uint64_t word = m_audioState.ownershipClaim.wordValue();
    const std::vector<HostedPluginFacts> plugins = m_seams.plugins->hostedPlugins();
    const bool eligible = pluginsAllowWake(plugins) && connectedControlClient() && ownershipAllowsWake(word)
        && m_routing.ownerGeneration != 0;
    const bool audioRunning = m_audioState.running || (m_boundDeviceWork.audioDeviceControl && m_boundDeviceWork.audioDeviceControl->audioRunning);
    // Audio is restarted only if it was running steadily: session loaded, routing usable, and no
    // device or lifecycle work half done.
    const bool restartAudio = audioRunning && m_mixState.sessionLoaded && m_routing.bindingsUsable && m_routing.routingInitialized
        && !m_seams.deviceWork->isAudioEngaged() && !m_seams.deviceWork->isLifecycleBusy(true);
    QJsonObject pluginStates;
    for (const HostedPluginFacts &plugin : plugins)
        if (isSessionPlugin(plugin))
            pluginStates.insert(plugin.id, true);
    // A snapshot is taken only if there is something to bring back, be it running audio or the
    // state of a session plug-in. Without one, the system still gets its stop, but the wake starts
    // nothing.
    if (eligible && (restartAudio || !pluginStates.isEmpty())) {
        WakeSnapshot snapshot;
        snapshot.ownerGeneration = m_routing.ownerGeneration;
        snapshot.sessionRevision = m_routing.sessionRevision;
        snapshot.bindingRevision = m_routing.bindingRevision;
        // The start is recorded as a restore of the current bindings and marked automatic, unlike
        // the request audioRecoverCommand builds for the user.
        snapshot.startArguments = QJsonObject{{QStringLiteral("mode"), m_routing.audioMode},
                                              {QStringLiteral("routing"),
                                               QJsonObject{{QStringLiteral("intent"), QStringLiteral("restore")},
                                                           {QStringLiteral("revision"), double(m_routing.bindingRevision)},
                                                           {QStringLiteral("automatic"), true}}}};
        snapshot.restartAudio = restartAudio;
        snapshot.pluginStates = pluginStates;
        m_power.wakeSnapshot = snapshot;
        for (const QString &id : pluginStates.keys())
            m_seams.plugins->requestPowerStateCapture(id);
        // The captures run as the stop lets the plug-ins go: the sleep waits for them.
        if (!pluginStates.isEmpty() && m_seams.power) {
            m_seams.power->deferSuspend();
            m_power.suspendHeld = true;
        }
    }
    stopAudio();
}

bool Runtime::wakeStillValid() const
{
    // The snapshot is dereferenced without a test, so callers must first make sure there is one.
    const WakeSnapshot &snapshot = *m_power.wakeSnapshot;
    // Any difference ends the automatic restart. If the binding revision was 7 at the suspend and
    // is 8 now, the user has changed the routing and must start by hand.
    return connectedControlClient() && m_routing.ownerGeneration == snapshot.ownerGeneration
        && m_routing.sessionRevision == snapshot.sessionRevision && m_routing.bindingRevision == snapshot.bindingRevision
        && ownershipAllowsWake(m_audioState.ownershipClaim.wordValue());
}

void Runtime::resumeAfterWake()
{
    // Meant to be called repeatedly. A return that keeps the snapshot means "try again later",
    // while one that resets it gives up for good. The sleep itself is released here too, once the
    // plug-in states are in.
    if (m_power.suspendHeld) {
        // Starts as true, so a held sleep without a snapshot is released at once. One state that
        // is still empty keeps it held.
        bool captured = true;
        if (m_power.wakeSnapshot)
            for (const QString &id : m_power.wakeSnapshot->pluginStates.keys())
                captured = captured && !m_seams.plugins->powerStateCapture(id).isEmpty();
        if (captured || !m_power.systemSuspended) {
            m_power.suspendHeld = false;
            m_seams.power->releaseSuspend();
        }
    }
    if (m_power.systemSuspended || !m_power.wakeSnapshot || !m_power.wakeSnapshot->woke)
        return;
    // An exit that stores the kept states first must not see them applied a second time.
    if (isCapturePending() && !m_seams.commits->pluginCaptureFinished())
        return;
    // Checked again on each call that gets this far, as the user may change something while the
    // wake is still waiting for devices.
    if (!wakeStillValid()) {
        m_power.wakeSnapshot.reset();
        m_errorText = kWakeChanged;
        return;
    }
    if ((m_productDiscovery && !m_discovery.inventoryReady) || m_seams.deviceWork->isAudioEngaged()
        || m_seams.deviceWork->isLifecycleBusy(true))
        return;
    // The plug-in states go into the document once only; later calls skip this block and just wait
    // for the plug-ins.
    if (!m_power.wakeSnapshot->sessionPrepared) {
        if (!m_power.wakeSnapshot->pluginStates.isEmpty()) {
            QJsonObject document = m_routing.sessionDocument;
            QString error;
            // Works on a copy of the document. If the states cannot be put back or applied, the
            // wake is given up with that error.
            if (!restorePluginStatesAfterWake(document, error) || !applyWakeDocument(document, error)) {
                m_power.wakeSnapshot.reset();
                m_errorText = error;
                return;
            }
            scheduleSceneSave();
        }
        m_power.wakeSnapshot->sessionPrepared = true;
        m_power.wakeSnapshot->sincePrepared.start();
        // Applying the document may itself have raised the session revision. Without taking the
        // new number, wakeStillValid would see the wake's own change as the user's and give up on
        // the next call.
        m_power.wakeSnapshot->sessionRevision = m_routing.sessionRevision;
        if (m_seams.deviceWork->isLifecycleBusy(true))
            return;
    }
    // The preparations the wake's own session started take their time on a busy machine: a plug-in
    // still busy once that time is over is not ready.
    const std::vector<HostedPluginFacts> plugins = m_seams.plugins->hostedPlugins();
    const bool busy = std::any_of(plugins.begin(), plugins.end(), [](const HostedPluginFacts &plugin) {
        return plugin.pendingSlot || plugin.pendingOperation;
    });
    // A plug-in still busy after 9 seconds only means another try later. After more than 10
    // seconds this test no longer returns, and the loop below ends the wake.
    if (busy && m_power.wakeSnapshot->sincePrepared.isValid()
        && !m_power.wakeSnapshot->sincePrepared.hasExpired(kWakePreparationWaitMs))
        return;
    for (const HostedPluginFacts &plugin : plugins) {
        if (plugin.pendingSlot || plugin.pendingOperation) {
            m_power.wakeSnapshot.reset();
            m_errorText = kWakePluginsNotReady;
            return;
        }
    }
    // Both values are copied out before the snapshot is dropped. Dropping it before the start
    // means that one wake makes one attempt, even if the start is refused.
    const QJsonObject arguments = m_power.wakeSnapshot->startArguments;
    const bool restart = m_power.wakeSnapshot->restartAudio;
    m_power.wakeSnapshot.reset();
    QString error;
    // When only plug-in states were to be restored, restart is false and the wake ends here
    // without starting audio or setting an error.
    if (restart && !checkStartPreconditions(arguments, error, std::nullopt))
        m_errorText = kWakeStartRefused + error;
}

} // namespace zolv::engine
