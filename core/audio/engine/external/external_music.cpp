/*
 * Checks a source descriptor, runs the loopback capture it describes and reports on that capture
 * as JSON. start has buildTarget turn the descriptor into a local target, then prepareDelivery
 * drops the old source and installs a fresh ring, and last the capture begins to fill that ring
 * through ringCaptureSink. reset is the common way back: it stops the capture before it frees the
 * ring the sink writes to. Status is made in two steps, a pass over the atomics and members into
 * StatusReadings and a pure conversion of those readings to an object, so an unchanged source
 * costs no new object.
 */
#include "core/audio/engine/external/external_music.h"

#include "core/audio/engine/external/source_descriptor.h"
#include "core/audio/engine/reports/json_members.h"
#include "platform/adapters/application_scan.h"
#include "platform/adapters/process_identity.h"
#include "platform/host/host_system.h"
#include "platform/host/processes/process_paths.h"
#include "platform/host/processes/process_system.h"
#include "platform/host/system_wording.h"
#include "platform/host/vocabulary/hresult.h"

#include <QJsonValue>

#include <algorithm>
#include <bit>
#include <cmath>

using zolv::platform::host::systemWording;

namespace zolv::engine {

namespace {

using platform::LoopbackCapture;

const char *playbackWord(std::int32_t state)
{
    // Indexed by PlaybackState, so the words must stay in the enumerators' order, Stopped = 0 to
    // Ended = 5. A value outside that range reads as "stopped".
    static constexpr const char *kWords[] = {"stopped", "starting", "buffering", "playing", "error", "ended"};
    return state >= 0 && state <= 5 ? kWords[state] : "stopped";
}

// Shared by statusOf and captureFacts, so both give the same word for one state. Any state without
// a case here reads as "stopped".
const char *captureWord(std::int32_t state)
{
    switch (state) {
    case LoopbackCapture::Starting:
        return "starting";
    case LoopbackCapture::Capturing:
        return "capturing";
    case LoopbackCapture::Failed:
        return "error";
    case LoopbackCapture::Ended:
        return "ended";
    default:
        return "stopped";
    }
}

QString modeOf(const QJsonObject &descriptor)
{
    return descriptor.value(QStringLiteral("mode")).toString();
}

// Gives 0 where the installed host system has no process service.
std::uint32_t currentProcessId()
{
    const platform::host::ProcessSystem *processes = platform::host::installedHostSystem().processes;
    return processes ? processes->currentPid() : 0;
}

} // namespace

ExternalMusic::ExternalMusic(platform::host::Services &services, platform::OriginalRouteWatchRegistry *watches)
    : m_services(services)
    , m_capture(services, watches)
{
    m_target.processCapture = true;
    m_target.systemPlan = true;
}

ExternalMusic::~ExternalMusic()
{
    // m_ring is declared after m_capture and so is destroyed before it. Without this stop the
    // capture thread could still be writing through its raw pointer into a freed ring.
    reset();
}

// Writes nothing but `error` and `target`, so a refusal leaves the running source as it was. On a
// refusal `target` may be half filled and must not be used.
bool ExternalMusic::buildTarget(const QJsonObject &descriptor, const QStringList &mixOutputIds, QString &error,
                                const std::u16string &routeEndpointId, bool holdRoute,
                                LoopbackCapture::Target &target) const
{
    // An unknown key is refused rather than ignored, so a misspelt limit such as an instance id
    // can't silently widen what is captured.
    for (auto it = descriptor.begin(); it != descriptor.end(); ++it)
        if (!isSourceDescriptorKey(it.key())) {
            error = QStringLiteral("不支持的采集参数：") + it.key();
            return false;
        }
    const QString mode = modeOf(descriptor);
    target = LoopbackCapture::Target{};
    target.processCapture = true;
    target.systemPlan = true;

    if (mode == QLatin1String("process")) {
        std::uint32_t pid = 0;
        if (!readProcessId(descriptor.value(QStringLiteral("pid")), pid)) {
            error = QStringLiteral("请选择有效播放器进程");
            return false;
        }
        if (!platform::processLoopbackSupported()) {
            error = QStringLiteral("当前系统版本不支持应用采集；不会自动改为系统范围采集");
            return false;
        }
        if (!platform::isForeignProcess(pid)) {
            error = QStringLiteral("不能采集 Zolv、自身父进程树或已退出的进程");
            return false;
        }
        // A pid alone can be reused by another process. The image path and creation time read here
        // tie the target to one instance, and both must be known before the optional checks below
        // compare against them.
        target.processId = pid;
        target.imagePath = platform::processImagePath(pid);
        target.creationTime = platform::processCreationTime(pid);
        if (target.imagePath.empty() || target.creationTime == 0) {
            error = QStringLiteral("进程已退出或无法核对应用身份");
            return false;
        }
        // Optional: a descriptor that was pinned earlier carries the path it was made for. Both
        // sides are normalized before the comparison, and a value that is not a string is refused.
        if (descriptor.contains(QStringLiteral("identity"))) {
            const QJsonValue identity = descriptor.value(QStringLiteral("identity"));
            const QString normal = platform::host::normalizeProcessPath(identity.toString());
            if (!identity.isString() || !platform::host::isValidProcessPath(normal)
                || normal != platform::host::normalizeProcessPath(QString::fromStdU16String(target.imagePath))) {
                error = QStringLiteral("进程身份已变化，拒绝采集被重用的 PID");
                return false;
            }
        }
        // The path can't tell two runs of one application apart, but the creation time can. If the
        // application was closed and opened again under the same pid, the identity matches and
        // this check still refuses.
        if (descriptor.contains(QStringLiteral("instanceId"))) {
            std::uint64_t instance = 0;
            if (!readInstanceId(descriptor.value(QStringLiteral("instanceId")), instance) || instance != target.creationTime) {
                error = QStringLiteral("应用实例已结束或 PID 已重用，请刷新来源列表");
                return false;
            }
        }
    } else if (mode == QLatin1String("system")) {
        // The comparison is with the JSON value true itself, so 1 or "true" does not count as
        // acceptance.
        if (descriptor.value(QStringLiteral("deviceId")).toString().isEmpty()
            || descriptor.value(QStringLiteral("riskAccepted")) != QJsonValue(true)) {
            error = QStringLiteral("系统混音会采集设备上所有应用声音；请明确选择设备并确认反馈风险");
            return false;
        }
        // The risk is already accepted at this point, so this call adds the strict check of the
        // device id. Its comparison with the mix outputs applies to descriptors where the risk is
        // not accepted.
        if (!checkSystemSourceSelection(descriptor, mixOutputIds, error))
            return false;
        const std::u16string deviceId = decodeDeviceIdLenient(descriptor.value(QStringLiteral("deviceId")).toString());
        const std::vector<platform::RenderEndpointEntry> endpoints = platform::listRenderEndpoints();
        // A well-formed id may still name a device that has gone, so it must be among the render
        // endpoints present now.
        if (deviceId.empty()
            || std::none_of(endpoints.begin(), endpoints.end(),
                            [&deviceId](const platform::RenderEndpointEntry &entry) { return entry.id == deviceId; })) {
            error = QStringLiteral("所选系统混音设备已不存在");
            return false;
        }
        target.endpointId = deviceId;
        // With process loopback the system is captured as everything except this process's own
        // tree, which keeps the mix from being fed back into itself. Otherwise the chosen endpoint
        // is recorded as a whole, and prepareDelivery gives it the larger ring.
        if (platform::processLoopbackSupported()) {
            const std::uint32_t self = currentProcessId();
            target.excludeProcessTree = true;
            target.processId = self;
            target.imagePath = platform::processImagePath(self);
            target.creationTime = platform::processCreationTime(self);
        } else {
            target.processCapture = false;
        }
    } else {
        error = QStringLiteral("采集模式应为 process 或 system");
        return false;
    }

    // A held route needs a known ingress endpoint, and a system source must also have chosen that
    // very device. This has to run before the block below replaces target.endpointId, or the
    // comparison would be with the route itself.
    if (holdRoute) {
        if (routeEndpointId.empty() || (mode == QLatin1String("system") && routeEndpointId != target.endpointId)) {
            error = QStringLiteral("系统声音入口已变化，等待重新连接");
            return false;
        }
        target.routeHeld = true;
    }
    // The chosen device stays in the target for device loopback. A system capture by process takes
    // the route endpoint instead, even an empty one, while an application capture takes it when
    // there is one.
    if (target.processCapture) {
        if (mode == QLatin1String("system"))
            target.endpointId = routeEndpointId;
        else if (!routeEndpointId.empty())
            target.endpointId = routeEndpointId; // the ingress the application's playback must follow
    }
    return true;
}

bool ExternalMusic::start(const QJsonObject &descriptor, const QStringList &mixOutputIds, QString &error,
                          bool awaitAdmission, const std::u16string &routeEndpointId, bool holdRoute)
{
    LoopbackCapture::Target target;
    if (!buildTarget(descriptor, mixOutputIds, error, routeEndpointId, holdRoute, target))
        return false;
    // From here on the previous source is gone. This must come before the capture starts, because
    // the sink receives the raw pointer of the ring created here.
    prepareDelivery(target, descriptor, awaitAdmission);
    if (m_capture.start(m_target, &ringCaptureSink, m_ring.get())) {
        m_lastError.clear();
        return true;
    }
    error = m_capture.needsRestart() ? QStringLiteral("原生采集资源退出尚未确认，请退出并重新打开 Zolv 后再采集")
                                     : QStringLiteral("无法启动回环采集线程");
    // A source awaiting admission keeps its ring, descriptor and selection, and its text goes to
    // m_lastError for the status. Otherwise the source is forgotten, and the text survives in the
    // caller's `error` alone.
    if (awaitAdmission) {
        m_playbackState.store(Error);
        m_lastError = error;
    } else {
        reset();
    }
    return false;
}

void ExternalMusic::prepareDelivery(const LoopbackCapture::Target &target, const QJsonObject &descriptor,
                                    bool awaitAdmission)
{
    // Must come first: it stops the capture that still writes to the old ring, and it clears the
    // fields set below. Because it clears m_descriptor, `descriptor` must not be a reference to
    // this source's own descriptor.
    reset();
    m_target = target;
    m_descriptor = descriptor;
    // Pins an application descriptor to the instance found, so that starting from it again is
    // refused once the pid belongs to another process. The creation time goes in as hexadecimal
    // text, 255 as "ff", because a double can't hold every 64-bit value; a 32-bit pid fits a
    // double exactly.
    if (target.processCapture && !target.excludeProcessTree) {
        m_descriptor.insert(QStringLiteral("identity"),
                            platform::host::normalizeProcessPath(QString::fromStdU16String(target.imagePath)));
        m_descriptor.insert(QStringLiteral("instanceId"), QString::number(target.creationTime, 16));
        m_descriptor.insert(QStringLiteral("pid"), double(target.processId));
    }
    // The capacity follows the kind of capture, 4800 frames (0.1 s) by process and 9600 (0.2 s) by
    // endpoint. The ring starts open unless the owner is to call admit later.
    m_ring = std::make_unique<CaptureRing>(target.processCapture ? kProcessRingFrames : kEndpointRingFrames,
                                           !awaitAdmission, m_services);
    // Both rates are 48000, so the resampler begins at a ratio of one.
    initSincResampler(m_resampler, kSampleRate, kSampleRate);
    m_selected = true;
    m_playbackState.store(Starting);
    m_lastError.clear();
}

void ExternalMusic::reset()
{
    migrationStarted = false;
    originalPlaybackIsolated.store(false);
    clearBridgeIfRing();
    // Has to happen before m_ring.reset below, since the capture's sink holds a plain pointer to
    // the ring.
    m_capture.stop();
    m_selected = false;
    m_primed = false;
    // A pending request concerned the ring that is going away, and left set it would act on the
    // next one.
    m_resetRequested.store(false);
    m_ring.reset();
    resetSincResampler(m_resampler);
    m_playbackState.store(Stopped);
    m_lastError = QString();
    m_descriptor = QJsonObject();
    m_fadeGain = 0.0f;
    m_lastOutput = {0.0f, 0.0f};
    m_underruns.store(0);
    // What the speed learnt belongs to the ring that goes: a new stream (an application launched
    // again) has its own clock, packets and fill.
    m_smoothedFill = {0.0, 0.0};
    m_settleFillSum = 0.0;
    m_settleFrames = 0;
    m_settleLeadSum = 0.0;
    m_settleLeadFrames = 0;
    m_followsCapturedFill = false;
    m_capturedFillLead = 0.0;
    m_settleLowestFill = 0;
    m_steeredTicks = 0;
    m_writtenWhenSteered = 0;
    m_fillAfterSteered = 0.0;
    // 0 means that nothing has been learnt yet. The status then falls back on its other two
    // bounds, the floor of 960 frames and one and a half times the largest packet.
    m_steeringTarget = 0;
    m_steeringTargetFrames.store(0, std::memory_order_relaxed);
    m_underranBefore = false;
    m_streamClock.restart();
    m_streamSkew = 0.0;
    m_droppedWhenEstimated = 0;
    m_verdictRamp = {};
    m_fillAllowance = 0.0;
}

void ExternalMusic::admit()
{
    if (m_ring)
        m_ring->accepting.store(true);
    migrationStarted = false;
}

void ExternalMusic::withdrawAdmission()
{
    originalPlaybackIsolated.store(false);
    if (m_ring) {
        // Admission closes before the epoch moves, so a thread that sees the new epoch can't still
        // see the admission that was just withdrawn. admit leaves the epoch alone.
        m_ring->accepting.store(false);
        m_ring->epoch.fetch_add(1);
    }
}

// Stricter than capturing(): a capture that still runs but has reported a failure code, or needs a
// restart, is not healthy.
bool ExternalMusic::captureHealthy() const
{
    return m_selected && m_ring && m_capture.state() == LoopbackCapture::Capturing && m_capture.lastHresult() == 0
        && !m_capture.needsRestart();
}

float ExternalMusic::channelPeak(std::uint32_t channel) const
{
    // The ring keeps its last peaks after the capture ends or admission is withdrawn, so they are
    // shown as 0 unless the source is live. Channels 0 and 1 are left and right, and any other
    // number gives the block peak of both.
    if (m_capture.state() != LoopbackCapture::Capturing || !m_ring || !m_ring->accepting.load() || !m_selected)
        return 0.0f;
    if (channel == 0)
        return m_ring->peakLeft.load();
    if (channel == 1)
        return m_ring->peakRight.load();
    return m_ring->blockPeak.load();
}

std::uint32_t ExternalMusic::processPid() const
{
    // A system capture by process keeps this program's own pid in the target, as the tree to leave
    // out, so it must not be reported as the source's. reset keeps the target, so after it this
    // still gives the last application's pid.
    return m_target.processCapture && !m_target.excludeProcessTree ? m_target.processId : 0;
}

bool ExternalMusic::overlapsCapture(const QJsonObject &candidate) const
{
    if (!m_selected || m_capture.state() == LoopbackCapture::Ended)
        return false;
    const QString mine = modeOf(m_descriptor);
    const QString theirs = modeOf(candidate);
    const bool mineSystem = mine == QLatin1String("system");
    const bool mineProcess = mine == QLatin1String("process");
    const bool theirsSystem = theirs == QLatin1String("system");
    const bool theirsProcess = theirs == QLatin1String("process");
    // A system source and an application source may run side by side, whichever started first.
    if ((mineSystem && theirsProcess) || (mineProcess && theirsSystem))
        return false;
    // Two system sources overlap even when they name different devices.
    if (mineSystem && theirsSystem)
        return true;
    if (mineProcess && theirsProcess) {
        const auto a = std::uint32_t(m_descriptor.value(QStringLiteral("pid")).toInteger());
        const auto b = std::uint32_t(candidate.value(QStringLiteral("pid")).toInteger());
        return a == b || platform::isDescendantProcess(a, b);
    }
    // Reached when either mode is neither "system" nor "process". What can't be compared counts as
    // an overlap.
    return true;
}

ExternalMusic::StatusReadings ExternalMusic::statusReadings() const
{
    StatusReadings readings;
    readings.captureState = m_capture.state();
    readings.hresult = m_capture.lastHresult();
    readings.needsRestart = m_capture.needsRestart();
    readings.targetPlaybackAbsent = m_capture.targetPlaybackAbsent();
    readings.ingressRejectedFrames = m_capture.ingressRejectedFrames();
    readings.lastIngressFailure = m_capture.lastIngressFailure();
    readings.systemSelectionRevision = m_capture.systemSelectionRevision();
    readings.systemSelectionReady = m_capture.systemSelectionReady();
    readings.processCapture = m_target.processCapture;
    readings.excludeProcessTree = m_target.excludeProcessTree;
    readings.routeHeld = m_target.routeHeld;
    readings.selected = m_selected;
    readings.isolated = originalPlaybackIsolated.load();
    readings.playbackState = m_playbackState.load();
    readings.underruns = m_underruns.load();
    readings.steeringTargetFrames = m_steeringTargetFrames.load(std::memory_order_relaxed);
    readings.lastError = m_lastError;
    readings.descriptor = m_descriptor;
    if (const CaptureRing *ring = m_ring.get()) {
        readings.ring = true;
        // Each counter is loaded on its own while the capture and engine threads go on, so one set
        // of readings may mix values from neighbouring blocks.
        readings.received = ring->writeCount.load();
        readings.nonZero = ring->audibleFrames.load();
        readings.admitted = ring->accepting.load();
        // A peak that is not shown stays 0 here. Otherwise its changes would make the readings
        // differ and rebuild an object whose text is the same.
        if (readings.captureState == LoopbackCapture::Capturing && readings.admitted && readings.selected)
            readings.blockPeakBits = std::bit_cast<std::uint32_t>(ring->blockPeak.load());
        readings.buffered = ring->buffered();
        readings.capacity = ring->capacity;
        readings.droppedFrames = ring->droppedFrames.load();
        readings.largestWrite = ring->largestWrite.load();
        readings.backlogTrims = ring->renderer.skips.load();
        readings.backlogDroppedFrames = ring->renderer.skippedFrames.load();
        readings.settleTrims = ring->renderer.settleSkips.load();
        readings.settleDroppedFrames = ring->renderer.settleSkippedFrames.load();
    }
    return readings;
}

QJsonObject ExternalMusic::status() const
{
    // Read on every call; the object is made again only when a reading changed.
    StatusReadings readings = statusReadings();
    // m_lastStatus has no lock, which is why status() belongs to the control thread even though it
    // is const.
    if (!m_lastStatus || !(m_lastStatus->readings == readings)) {
        QJsonObject object = statusOf(readings);
        // The object must be built before this line, which moves the readings away.
        m_lastStatus = LastStatus{std::move(readings), std::move(object)};
    }
    return m_lastStatus->object;
}

// Uses nothing but the readings. A new member drawn from elsewhere would go stale in status(),
// which compares the readings to decide whether its kept object still holds.
QJsonObject ExternalMusic::statusOf(const StatusReadings &readings)
{
    const std::int32_t cs = readings.captureState;
    const std::int32_t hresult = readings.hresult;
    const bool restart = readings.needsRestart;
    const bool selected = readings.selected;
    // The platform refused to let this application be captured (permissions); retrying without the
    // user would only be refused again.
    const bool refusedByPlatform =
        readings.processCapture && cs == LoopbackCapture::Failed && hresult == platform::host::E_ACCESSDENIED;
    const bool ring = readings.ring;
    const std::uint64_t received = readings.received;
    const std::uint64_t nonZero = readings.nonZero;
    const bool admitted = ring && readings.admitted;
    const bool isolated = readings.isolated;

    // The playback word is the starting point, and the first matching case below may replace it.
    // For a selected source that is capturing, 0 frames received gives "waiting", while 4800
    // received with none audible keeps the word and adds just a hint.
    QString word = QString::fromLatin1(playbackWord(readings.playbackState));
    QString error = readings.lastError;
    QString hint = QStringLiteral("");
    if (selected && cs == LoopbackCapture::Ended) {
        word = QStringLiteral("ended");
        hint = QStringLiteral("原应用实例已结束，等待按完整应用身份重新匹配");
    } else if (selected && cs == LoopbackCapture::Failed) {
        word = QStringLiteral("error");
        error = QStringLiteral("回环采集失败；请检查进程、设备或权限，未扩大采集范围");
    } else if (selected && cs == LoopbackCapture::Capturing && readings.targetPlaybackAbsent) {
        // Nothing of the target has played for a while: not "playing", and not a capture fault.
        word = QStringLiteral("waiting");
        hint = QStringLiteral("所选音源已超过 2 秒没有播放音频，等待其重新播放");
    } else if (selected && cs == LoopbackCapture::Capturing && received == 0) {
        word = QStringLiteral("waiting");
        hint = QStringLiteral("采集已连接，等待所选音源产生音频");
    } else if (received > 0 && nonZero == 0) {
        hint = QStringLiteral("收到的采样为静音，请检查所选音源音量");
    }

    bool managed = false;
    // The original playback counts as managed while every one of these holds. As soon as one
    // fails, the status falls back to "copy-only" and "unmanaged".
    if (readings.routeHeld) {
        managed = selected && admitted && cs == LoopbackCapture::Capturing && hresult == 0 && !restart && isolated;
        // Access denied while still starting is told apart from a failed capture with the same
        // code: here the hint asks for another output device, there captureNeedsUserAction is set.
        if (cs == LoopbackCapture::Starting && hresult == platform::host::E_ACCESSDENIED)
            hint = systemWording(QStringLiteral("此应用正在其他设备上播放，请将其输出设为 Windows 默认设备。"),
                                 QStringLiteral("此应用正在其他设备上播放，请将其输出设为系统默认设备。"));
    }

    QString admission = QStringLiteral("inactive");
    if (admitted)
        admission = QStringLiteral("admitted");
    else if (selected && (cs == LoopbackCapture::Starting || cs == LoopbackCapture::Capturing))
        admission = QStringLiteral("preparing");

    const std::uint64_t largest = readings.largestWrite;
    const float blockPeak = std::bit_cast<float>(readings.blockPeakBits);
    JsonMembers object;
    object.insert(QStringLiteral("originalPlaybackIsolated"), isolated);
    object.insert(QStringLiteral("needsCopyMonitorProtection"), !isolated);
    object.insert(QStringLiteral("captureSemantics"), readings.routeHeld && managed
                                                          ? QStringLiteral("isolated-physical-ingress")
                                                          : QStringLiteral("copy-only"));
    object.insert(QStringLiteral("admissionState"), admission);
    object.insert(QStringLiteral("originalPlaybackManaged"), managed);
    object.insert(QStringLiteral("originalPlaybackState"),
                  managed ? QStringLiteral("managed") : QStringLiteral("unmanaged"));
    object.insert(QStringLiteral("appInputRouted"), false);
    object.insert(QStringLiteral("active"), selected && cs != LoopbackCapture::Ended);
    object.insert(QStringLiteral("selected"), selected);
    object.insert(QStringLiteral("status"), word);
    object.insert(QStringLiteral("error"), error.isNull() ? QStringLiteral("") : error);
    object.insert(QStringLiteral("hint"), hint);
    object.insert(QStringLiteral("captureState"), QString::fromLatin1(captureWord(cs)));
    // The code is signed, so failures come out negative: access denied, 0x80070005, is given as
    // -2147024891.
    object.insert(QStringLiteral("captureHresult"), double(hresult));
    object.insert(QStringLiteral("captureNeedsRestart"), restart);
    object.insert(QStringLiteral("captureNeedsUserAction"), refusedByPlatform);
    // Frame counts go out as doubles, exact up to 2^53, which at 48 kHz is thousands of years.
    object.insert(QStringLiteral("receivedFrames"), double(received));
    object.insert(QStringLiteral("nonZeroFrames"), double(nonZero));
    object.insert(QStringLiteral("inputPeak"),
                  double(cs == LoopbackCapture::Capturing && admitted && selected ? blockPeak : 0.0f));
    // Frames over 48000, so 480 buffered frames read as 0.01. Without a ring the capacity below is
    // given as 0.1, the size of a process ring.
    object.insert(QStringLiteral("bufferedSeconds"), ring ? double(readings.buffered) / kSampleRate : 0.0);
    object.insert(QStringLiteral("capacitySeconds"), ring ? double(readings.capacity) / kSampleRate : 0.1);
    object.insert(QStringLiteral("droppedFrames"), ring ? double(readings.droppedFrames) : 0.0);
    object.insert(QStringLiteral("underruns"), double(readings.underruns));
    object.insert(QStringLiteral("nativeCaptureMode"),
                  !readings.processCapture       ? QStringLiteral("device-loopback")
                  : readings.excludeProcessTree ? QStringLiteral("system-process-selection")
                                                : QStringLiteral("application-process"));
    object.insert(QStringLiteral("ingressRejectedFrames"), double(readings.ingressRejectedFrames));
    object.insert(QStringLiteral("lastIngressFailure"),
                  QString::fromLatin1(readings.lastIngressFailure.data(), qsizetype(readings.lastIngressFailure.size())));
    // Given as text because a double could round a large 64-bit revision, and two different
    // revisions would then look equal.
    object.insert(QStringLiteral("systemSelectionRevision"), QString::number(readings.systemSelectionRevision));
    object.insert(QStringLiteral("systemSelectionReady"), readings.systemSelectionReady);
    // The largest of the 960-frame floor, one and a half packets and the learnt target. With
    // nothing learnt, packets of 480 give 720 and so 960, while packets of 1024 give 1536.
    object.insert(QStringLiteral("sourceTargetFrames"),
                  double(std::max({kSmallestTargetFrames, largest + largest / 2, readings.steeringTargetFrames})));
    object.insert(QStringLiteral("largestCapturePacketFrames"), double(largest));
    object.insert(QStringLiteral("backlogTrimCount"), ring ? double(readings.backlogTrims) : 0.0);
    object.insert(QStringLiteral("backlogDroppedFrames"), ring ? double(readings.backlogDroppedFrames) : 0.0);
    object.insert(QStringLiteral("settleTrimCount"), ring ? double(readings.settleTrims) : 0.0);
    object.insert(QStringLiteral("settleDroppedFrames"), ring ? double(readings.settleDroppedFrames) : 0.0);
    for (const QString &key : sourceDescriptorKeys())
        if (readings.descriptor.contains(key))
            object.insert(key, readings.descriptor.value(key));
    return object.object();
}

// Repeats the rules statusReadings and statusOf apply to these five values, so a change there must
// be made here too. It neither uses nor refreshes the kept status.
ExternalCaptureFacts ExternalMusic::captureFacts() const
{
    const std::int32_t cs = m_capture.state();
    const CaptureRing *ring = m_ring.get();
    const bool admitted = ring && ring->accepting.load();
    ExternalCaptureFacts facts;
    facts.captureState = QLatin1StringView(captureWord(cs));
    facts.needsRestart = m_capture.needsRestart();
    facts.receivedFrames = ring ? ring->writeCount.load() : 0;
    facts.nonZeroFrames = ring ? ring->audibleFrames.load() : 0;
    facts.inputPeak = cs == LoopbackCapture::Capturing && admitted && m_selected ? ring->blockPeak.load() : 0.0f;
    return facts;
}

bool checkSystemSourceSelection(const QJsonObject &descriptor, const QStringList &mixOutputIds, QString &error)
{
    const QJsonValue mode = descriptor.value(QStringLiteral("mode"));
    if (!mode.isString() || mode.toString() != QLatin1String("system"))
        return true;
    QByteArray device;
    // Comes before the risk is looked at, so a malformed id is refused even when the risk was
    // accepted.
    if (!decodeDeviceIdStrict(descriptor.value(QStringLiteral("deviceId")).toString(), device)) {
        error = QStringLiteral("系统混音设备标识无效");
        return false;
    }
    if (descriptor.value(QStringLiteral("riskAccepted")).toBool(false))
        return true;
    const QString chosen = QString::fromUtf8(device);
    for (const QString &output : mixOutputIds) {
        QByteArray decoded;
        // An output id that is empty or can't be decoded is passed over and does not refuse the
        // source.
        if (output.isEmpty() || !decodeDeviceIdStrict(output, decoded))
            continue;
        // The decoded ids are compared without regard to case, so two spellings of one endpoint id
        // still count as the same device.
        if (QString::fromUtf8(decoded).compare(chosen, Qt::CaseInsensitive) == 0) {
            error = QStringLiteral("该设备同时用于 Zolv 输出或监听，已阻止自反馈；请先解绑或停止该系统采集");
            return false;
        }
    }
    return true;
}

} // namespace zolv::engine
