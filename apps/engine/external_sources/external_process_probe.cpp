/*
 * Tests whether the audio of one process tree can be captured, by metering it briefly and
 * reporting the outcome as JSON. The probe starts a loopback capture with the meter sink, waits
 * for it to leave its starting state, lets it run for about two seconds and stops it. The sink
 * folds each block into a shared ProbeMeter of atomics, which the probe reads after the stop. The
 * call blocks its caller throughout, up to roughly 13 seconds plus the time to start and stop.
 */
#include "apps/engine/external_sources/external_process_probe.h"

#include "platform/adapters/loopback_capture.h"
#include "platform/adapters/process_identity.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <cmath>

namespace zolv::engine {

namespace {

using platform::LoopbackCapture;

// Both limits are compared with <= against whole milliseconds, so the waits end once 11000 ms and
// 2000 ms are read.
constexpr qint64 kStartupWaitMs = 10999;
constexpr qint64 kMeteringMs = 1999;
constexpr unsigned long kPollMs = 5;
constexpr float kSignalFloor = 1e-7f;

} // namespace

// `frames` holds interleaved stereo and `count` is in frames, so a count of 480 reads 960 floats.
// `user` must point to a ProbeMeter that outlives the capture.
bool probeMeterSink(void *user, const float *frames, std::uint64_t count, std::int64_t)
{
    ProbeMeter &meter = *static_cast<ProbeMeter *>(user);
    float peak = meter.peak.load(std::memory_order_relaxed);
    std::uint64_t nonZero = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const float value = std::max(std::fabs(frames[2 * i]), std::fabs(frames[2 * i + 1]));
        // An infinite value would otherwise remain the peak for the rest of the run. The skipped
        // frame still counts in meter.frames.
        if (!std::isfinite(value))
            continue;
        if (value > kSignalFloor)
            ++nonZero;
        peak = std::max(peak, value);
    }
    // The load above and this exchange are not one atomic step, so the peak relies on calls for
    // one meter not overlapping.
    meter.peak.exchange(peak);
    meter.nonZeroFrames.fetch_add(nonZero);
    meter.frames.fetch_add(count);
    return true;
}

QJsonObject probeExternalProcess(std::uint32_t pid, platform::host::Services &services)
{
    // Starts out as a failure, so the early returns only need to add their error text.
    QJsonObject result{{QStringLiteral("ok"), false},
                       {QStringLiteral("pid"), double(pid)},
                       {QStringLiteral("outputOpened"), false},
                       {QStringLiteral("recorded"), false}};
    if (!platform::processLoopbackSupported() || !platform::isForeignProcess(pid)) {
        result.insert(QStringLiteral("error"), QStringLiteral("进程不安全、不存在或系统不支持进程回环；未打开采集"));
        return result;
    }
    // A copy of the whole tree, without identity check: the probe only meters.
    LoopbackCapture::Target target;
    target.processCapture = true;
    target.processId = pid;
    target.systemPlan = true;
    LoopbackCapture capture(services);
    ProbeMeter meter;
    QElapsedTimer elapsed;
    elapsed.start();
    if (!capture.start(target, &probeMeterSink, &meter)) {
        result.insert(QStringLiteral("error"), QStringLiteral("采集线程未启动"));
        return result;
    }
    while (capture.state() == LoopbackCapture::Starting && elapsed.elapsed() <= kStartupWaitMs) {
        // Events are processed only during startup, so other handlers may run inside this call;
        // the metering loop just sleeps.
        QCoreApplication::processEvents();
        QThread::msleep(kPollMs);
    }
    const std::int32_t started = capture.state();
    const qint64 startupEnded = elapsed.elapsed();
    if (started == LoopbackCapture::Capturing)
        while (capture.state() == LoopbackCapture::Capturing && elapsed.elapsed() - startupEnded <= kMeteringMs)
            QThread::msleep(kPollMs);
    // Read before stop() changes the state: this value reveals a startup timeout, the one read
    // afterwards confirms the stop.
    const std::int32_t finished = capture.state();
    capture.stop();
    const std::int32_t hresult = capture.lastHresult();
    const std::int32_t after = capture.state();

    const std::uint64_t frames = meter.frames.load();
    result.insert(QStringLiteral("started"), started == LoopbackCapture::Capturing);
    result.insert(QStringLiteral("stopConfirmed"), after == LoopbackCapture::Stopped);
    result.insert(QStringLiteral("startupTimedOut"), finished == LoopbackCapture::Starting);
    // Silence does not fail the probe; a run without frames or signal stays ok and only gains a
    // hint below.
    result.insert(QStringLiteral("ok"), started == LoopbackCapture::Capturing && after == LoopbackCapture::Stopped && hresult == 0);
    result.insert(QStringLiteral("frames"), double(frames));
    result.insert(QStringLiteral("nonZeroFrames"), double(meter.nonZeroFrames.load()));
    result.insert(QStringLiteral("peak"), double(meter.peak.load()));
    result.insert(QStringLiteral("hresult"), double(hresult));
    result.insert(QStringLiteral("elapsedMs"), double(elapsed.elapsed()));
    if (hresult != 0) {
        result.insert(QStringLiteral("error"),
                      QStringLiteral("进程回环失败 0x%1").arg(std::uint32_t(hresult), 8, 16, QLatin1Char('0')));
    } else if (started != LoopbackCapture::Capturing) {
        result.insert(QStringLiteral("error"), finished == LoopbackCapture::Starting
                                                   ? QStringLiteral("原生采集启动超时；请检查系统音频权限，未采集或扩大范围")
                                                   : QStringLiteral("所选应用实例或音频会话已结束，未自动改采其他进程"));
    } else if (frames == 0) {
        result.insert(QStringLiteral("hint"), QStringLiteral("已连接进程但未收到PCM；没有自动扩大采集范围"));
    } else if (meter.nonZeroFrames.load() == 0) {
        result.insert(QStringLiteral("hint"), QStringLiteral("实际收到的音频为静音"));
    }
    return result;
}

} // namespace zolv::engine
