/*
 * Reads one stream's format, sizes, results and counters and writes them as members of a report.
 * streamClient makes a writer, lets addStreamClientMembers fill it and returns the finished
 * object; a larger report can call the latter directly and add members of its own. The writer is a
 * template parameter, so the same code yields a QJsonObject or finished text with its view. Atomic
 * values are loaded one by one, so figures in a report may come from slightly different moments.
 */
#include "core/audio/engine/reports/stream_report.h"

#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/paths/device_stream/stream_client.h"
#include "core/audio/engine/reports/json_members.h"
#include "core/audio/engine/reports/json_report_text.h"

namespace zolv::engine {

namespace {

// 100 ns units to milliseconds.
double hundredNsToMs(std::int64_t value)
{
    // There are 10000 such units in a millisecond: 30000 gives 3.0.
    return double(value) / 10000.0;
}

// The casts to double settle which insert overload JsonReportText uses: an unsigned argument would
// fit its double, int, qint64 and bool overloads equally well and not compile.
template <typename Members>
typename Members::Object periodCapabilities(const StreamClient &stream)
{
    Members capabilities;
    capabilities.insert(QStringLiteral("defaultFrames"), double(stream.defaultPeriod));
    capabilities.insert(QStringLiteral("fundamentalFrames"), double(stream.fundamentalPeriod));
    capabilities.insert(QStringLiteral("minFrames"), double(stream.minPeriod));
    capabilities.insert(QStringLiteral("maxFrames"), double(stream.maxPeriod));
    capabilities.insert(QStringLiteral("requestedFrames"), double(stream.requestedPeriod));
    capabilities.insert(QStringLiteral("currentEngineFrames"), double(stream.currentEnginePeriod));
    capabilities.insert(QStringLiteral("verifiedFastPeriodFrames"), double(stream.ultraLowPeriod));
    capabilities.insert(QStringLiteral("queryHresult"), double(stream.queryResult.load()));
    capabilities.insert(QStringLiteral("initializeHresult"), double(stream.initializeResult.load()));
    capabilities.insert(QStringLiteral("currentHresult"), double(stream.currentPeriodResult.load()));
    return capabilities.object();
}

} // namespace

QJsonObject streamClientJson(const WasapiAudio::Data &engine, const StreamClient *stream)
{
    return streamClient<JsonMembers>(engine, stream);
}

template <typename Members>
typename Members::Object streamClient(const WasapiAudio::Data &engine, const StreamClient *stream)
{
    Members report;
    addStreamClientMembers(report, engine, stream);
    return report.object();
}

template <typename Members>
void addStreamClientMembers(Members &report, const WasapiAudio::Data &engine, const StreamClient *stream)
{
    // Has to come before anything reads the stream. The report then holds this one member and none
    // of the figures.
    if (stream == nullptr) {
        report.insert(QStringLiteral("connected"), false);
        return;
    }
    report.insert(QStringLiteral("connected"), engine.running.load() != 0);
    // The sample rate below is read through the format, so without one the report ends after
    // connected, which may still be true here.
    if (stream->format == nullptr)
        return;

    // Frames become milliseconds by this rate: 480 frames at 48000 per second are 480 * 1000 /
    // 48000 = 10 ms.
    const double sampleRate = double(stream->format->nSamplesPerSec);
    // A zero rate would turn every duration into infinity, which JSON cannot carry.
    auto framesToMs = [sampleRate](double frames) { return sampleRate > 0.0 ? frames * 1000.0 / sampleRate : 0.0; };
    const double bufferFrames = double(stream->bufferFrames);
    // An exclusive stream counts two endpoint buffers, a shared one a single buffer. With 144
    // frames at 48000 per second, exclusive capacity is 2 * 144 = 288 frames, or 6 ms.
    const double endpointBuffers = stream->exclusive ? 2.0 : 1.0;
    // Loaded once, so that the reported count and the divisor of the mean agree even if another
    // event arrives meanwhile.
    const std::uint64_t eventCount = stream->eventCount.load();

    report.insert(QStringLiteral("sampleRate"), sampleRate);
    report.insert(QStringLiteral("channels"), double(stream->format->nChannels));
    report.insert(QStringLiteral("client3"), stream->modernShared);
    report.insert(QStringLiteral("periodFrames"), double(stream->periodFrames));
    report.insert(QStringLiteral("periodMs"), framesToMs(double(stream->periodFrames)));
    report.insert(QStringLiteral("bufferFrames"), bufferFrames);
    report.insert(QStringLiteral("bufferMs"), framesToMs(bufferFrames));
    // The running figure while the client follows one, else the latency read at open.
    const std::int64_t running = stream->runningLatency.load();
    // A running value of zero or less counts as none and falls back to streamLatency.
    report.insert(QStringLiteral("driverLatencyMs"), hundredNsToMs(running > 0 ? running : stream->streamLatency));
    // This key, processedUs and connected are in the list JsonReportText::viewed() checks;
    // renaming one here alone would drop it from the view.
    report.insert(QStringLiteral("submittedFrames"), double(stream->framesTransferred.load()));
    report.insert(QStringLiteral("processedUs"), double(stream->devicePositionUs.load()));
    report.insert(QStringLiteral("underrunFrames"), double(stream->silentFrames.load()));
    report.insert(QStringLiteral("discontinuities"), double(stream->discontinuities.load()));
    // Made by the same kind of writer, since JsonReportText takes nested objects only as its own
    // Object type.
    report.insert(QStringLiteral("periodCapabilities"), periodCapabilities<Members>(*stream));
    report.insert(QStringLiteral("driverLatencyHresult"), double(stream->latencyResult.load()));
    report.insert(QStringLiteral("exclusive"), stream->exclusive);
    report.insert(QStringLiteral("defaultDevicePeriodMs"), hundredNsToMs(stream->defaultDevicePeriod));
    report.insert(QStringLiteral("minimumDevicePeriodMs"), hundredNsToMs(stream->minimumDevicePeriod));
    report.insert(QStringLiteral("bitsPerSample"), double(stream->containerBytes * 8));
    report.insert(QStringLiteral("validBits"), double(stream->validBits));
    report.insert(QStringLiteral("floatingPoint"), stream->isFloat);
    report.insert(QStringLiteral("endpointBufferCount"), endpointBuffers);
    report.insert(QStringLiteral("endpointBufferCapacityMs"), framesToMs(endpointBuffers * bufferFrames));
    report.insert(QStringLiteral("eventCount"), double(eventCount));
    // n events enclose n - 1 intervals: 5 events over 40000 us give a mean of 10000 us. Below two
    // there is no interval, and the test also keeps the unsigned n - 1 from being zero or wrapping
    // around.
    report.insert(QStringLiteral("eventMeanUs"),
                  eventCount >= 2 ? double(stream->eventIntervalTotalUs.load()) / double(eventCount - 1) : 0.0);
    report.insert(QStringLiteral("eventWorstUs"), double(stream->eventIntervalMaxUs.load()));
    report.insert(QStringLiteral("exclusiveCadenceVerified"), stream->exclusive && stream->cadencePrimed.load());
    report.insert(QStringLiteral("cadenceEventMeanUs"), stream->averageEventIntervalUs.load());
    report.insert(QStringLiteral("cadenceClockWallRatio"), stream->clockRateRatio.load());
    // The queue figures that follow are written for exclusive streams too; this flag tells a
    // reader whether they count as measured.
    report.insert(QStringLiteral("endpointQueueMeasured"), !stream->exclusive);
    // Held in a local so that the frames and the milliseconds describe the same reading.
    const double queuedAfter = double(stream->paddingAfter.load());
    report.insert(QStringLiteral("endpointQueuedBeforeFrames"), double(stream->paddingBefore.load()));
    report.insert(QStringLiteral("endpointQueuedAfterFrames"), queuedAfter);
    report.insert(QStringLiteral("endpointQueuedAfterMs"), framesToMs(queuedAfter));
}

// The header only declares these templates, so each writer type used elsewhere needs its
// instantiation here; without it the program would not link.
template JsonMembers::Object streamClient<JsonMembers>(const WasapiAudio::Data &, const StreamClient *);
template JsonReportText::Object streamClient<JsonReportText>(const WasapiAudio::Data &, const StreamClient *);
template void addStreamClientMembers<JsonMembers>(JsonMembers &, const WasapiAudio::Data &, const StreamClient *);
template void addStreamClientMembers<JsonReportText>(JsonReportText &, const WasapiAudio::Data &, const StreamClient *);

} // namespace zolv::engine
