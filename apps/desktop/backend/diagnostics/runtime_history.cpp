/*
 * Remembers recent engine activity in two rings bounded by count and age, one for phase and
 * generation changes and one for counter samples. recordRuntimeSample feeds both from a state
 * document, passing the phase on through recordRuntimePhase. sampleOf takes most values from the
 * engine's counters summary and goes back to the raw document for the mix meters and submitted
 * frames. finishStartupDiagnostic changes neither ring: it filters them by age once more and thins
 * the samples until the text fits.
 */
#include "apps/desktop/backend/diagnostics/runtime_history.h"

#include "apps/desktop/backend/wire/wire_values.h"
#include "apps/engine/state/telemetry/audio_counters_summary.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <array>

namespace zolv::desktop {

namespace {

constexpr double kSilentPeak = 0.0000001;
// Indexed by the numeric value of RuntimePhase, so both lists must keep the same order and length.
constexpr std::array kPhaseNames{"unset", "disconnected", "awaiting-state", "running", "stopped", "unknown"};

// A missing or non-object value reads as an empty object, which lets callers chain lookups without
// checking each level.
QJsonObject member(const QJsonObject &object, const char *name)
{
    return object.value(QLatin1String(name)).toObject();
}

// Names absent from the source stay absent in the destination, so a reader can tell a missing
// counter from a zero one.
void copyPresent(QJsonObject &destination, const QJsonObject &source, std::initializer_list<const char *> names)
{
    for (const char *name : names) {
        const QString key = QLatin1String(name);
        if (source.contains(key))
            destination.insert(key, source.value(key));
    }
}

// Whether a mix's meters show sound: null when the meters are not available or not a stereo pair.
QJsonValue mixSignal(const QJsonObject &entry)
{
    const QJsonArray peak = entry.value(QStringLiteral("peak")).toArray();
    if (entry.value(QStringLiteral("available")) != QJsonValue(true) || peak.size() != 2 || !peak.at(0).isDouble()
        || !peak.at(1).isDouble())
        return QJsonValue::Null;
    return peak.at(0).toDouble() > kSilentPeak || peak.at(1).toDouble() > kSilentPeak;
}

bool isWholeFrameCount(const QJsonValue &value)
{
    // The default of -1 makes anything but a number fail the lower bound. The range is tested
    // before the cast because converting an out-of-range double to qint64 is undefined; 2.5 then
    // fails because it casts to 2.
    const double number = value.toDouble(-1);
    return value.isDouble() && number >= 0 && number <= double(kMaxWholeNumber) && number == double(qint64(number));
}

} // namespace

QJsonObject unlimitedCountersSummary(const QJsonObject &document)
{
    engine::DiagnosticsRateLimiter fresh;
    // No process id or time of the desktop program goes into the summary.
    const QByteArray summary = engine::buildAudioIoDiagnostics(document, 0, 0, 0, true, fresh);
    return QJsonDocument::fromJson(summary).object();
}

QString RuntimeHistory::phaseName(RuntimePhase phase)
{
    return QLatin1String(kPhaseNames[std::size_t(phase)]);
}

// Drops entries from the front until there is room and the front is inside the window. Only the
// front's age is looked at, so times must not go backwards. With a window of 120000 ms, an entry
// of time 1000 is dropped when one of time 121000 arrives.
void RuntimeHistory::addEntry(QList<Entry> &ring, qsizetype capacity, qint64 time, const QJsonObject &object)
{
    while (!ring.isEmpty() && (ring.size() >= capacity || time - ring.front().time >= kWindowMs))
        ring.removeFirst();
    ring.append(Entry{time, object});
}

void RuntimeHistory::addTransition(qint64 time, const QJsonObject &object)
{
    // A full ring whose oldest entry is still inside the window is about to lose it.
    if (m_transitions.size() == kMaximumTransitions && time - m_transitions.front().time < kWindowMs)
        m_transitionOverflowTime = time;
    // This must come after the overflow check, since it removes the very entry that check looks
    // at.
    addEntry(m_transitions, kMaximumTransitions, time, object);
}

void RuntimeHistory::recordRuntimePhase(qint64 time, RuntimePhase phase)
{
    // Only changes become entries; otherwise each state document would push an older change out of
    // the ring.
    if (phase == m_phase)
        return;
    m_phase = phase;
    addTransition(time, QJsonObject{{QStringLiteral("phase"), phaseName(phase)}});
}

void RuntimeHistory::recordRuntimeSample(qint64 time, const QJsonObject &document)
{
    const QJsonValue running = document.value(QStringLiteral("running"));
    recordRuntimePhase(time, !running.isBool() ? RuntimePhase::Unknown
                             : running.toBool() ? RuntimePhase::Running
                                                : RuntimePhase::Stopped);
    m_lastStateTime = time;

    const QString generation = member(document, "audioSafety").value(QStringLiteral("generation")).toString();
    // An invalid token leaves the last generation as it was, so "7", a bad token and "7" again
    // record one transition.
    if (generation != m_lastGeneration && isCanonicalDecimal(generation)) {
        m_lastGeneration = generation;
        addTransition(time, QJsonObject{{QStringLiteral("generation"), generation}});
    }

    // Spacing is measured from the last kept sample, not the last document: documents at 0, 600
    // and 1200 ms leave samples at 0 and 1200.
    if (m_samples.isEmpty() || time - m_samples.back().time >= kSampleSpacingMs)
        addEntry(m_samples, kMaximumSamples, time, sampleOf(document));
}

QJsonObject RuntimeHistory::sampleOf(const QJsonObject &document)
{
    const QJsonObject summary = unlimitedCountersSummary(document);
    const QJsonObject audio = member(summary, "audioIo");
    QJsonObject sample;
    copyPresent(sample, audio, {"processedFrames", "processBlocks", "processBudgetMisses", "deadlineMisses", "virtualOutputFailed"});
    copyPresent(sample, member(audio, "monitorSafety"), {"localCopyOmitted", "previewBlocked", "additionalMonitorBlocked"});
    copyPresent(sample, summary, {"running", "generation", "truncated"});

    const QJsonObject mixMeters = member(member(document, "sessionMeters"), "mixes");
    // The mix id serves only to find the meters and is not stored in the sample. An id without
    // meters gives a null signal.
    const QString previewMix = member(document, "previewSelection").value(QStringLiteral("mixId")).toString();
    sample.insert(QStringLiteral("liveMixSignal"), mixSignal(member(mixMeters, "mix-live")));
    sample.insert(QStringLiteral("previewMixSignal"), mixSignal(mixMeters.value(previewMix).toObject()));

    QJsonArray sources;
    for (const QJsonValue &value : summary.value(QStringLiteral("sources")).toArray()) {
        const QJsonObject source = value.toObject();
        if (source.value(QStringLiteral("selected")) != QJsonValue(true))
            continue;
        QJsonObject kept;
        copyPresent(kept, source,
                    {"source", "online", "nativeCaptureMode", "admissionState", "captureState", "captureHresult", "receivedFrames",
                     "nonZeroFrames", "droppedFrames", "underruns", "ingressRejectedFrames", "lastIngressFailure"});
        sources.append(kept);
    }
    sample.insert(QStringLiteral("sources"), sources);

    const QJsonArray documentOutputs = member(document, "audioIo").value(QStringLiteral("outputs")).toArray();
    QJsonArray outputs;
    for (const QJsonValue &value : audio.value(QStringLiteral("outputs")).toArray()) {
        const QJsonObject output = value.toObject();
        QJsonObject kept;
        copyPresent(kept, output,
                    {"index", "mix", "monitor", "localMonitor", "connected", "starvedFrames", "rebufferCount", "primingSilentFrames",
                     "unattachedSilentFrames", "hresult"});
        // The summary's output names its place in the raw document's list through "index", as the
        // positions in the two lists are not assumed to match. With two raw outputs an index of 2
        // is out of range; the output is then kept without "submittedFrames".
        const QJsonValue index = output.value(QStringLiteral("index"));
        if (isWholeFrameCount(index) && index.toDouble() < double(documentOutputs.size())) {
            const QJsonValue submitted = documentOutputs.at(qsizetype(index.toDouble())).toObject().value(QStringLiteral("submittedFrames"));
            if (isWholeFrameCount(submitted))
                kept.insert(QStringLiteral("submittedFrames"), submitted);
        }
        outputs.append(kept);
    }
    sample.insert(QStringLiteral("outputs"), outputs);
    return sample;
}

QByteArray RuntimeHistory::finishStartupDiagnostic(QJsonObject document, qint64 now, const QDateTime &capturedAtUtc) const
{
    // Stored times mean nothing outside the owner's clock, so they leave as an age relative to
    // `now`.
    const auto aged = [now](const Entry &entry) {
        QJsonObject object = entry.object;
        object.insert(QStringLiteral("ageMs"), double(now - entry.time));
        return object;
    };
    QJsonArray transitions;
    for (const Entry &entry : m_transitions) {
        // The rings drop old entries only when something is added, so after a quiet spell they can
        // still hold expired ones.
        if (now - entry.time < kWindowMs)
            transitions.append(aged(entry));
    }
    qsizetype oldest = 0;
    // Samples are in time order, so skipping the expired ones at the front is enough.
    while (oldest < m_samples.size() && now - m_samples.at(oldest).time >= kWindowMs)
        ++oldest;
    const QList<Entry> observed = m_samples.mid(oldest);

    QJsonObject history{
        {QStringLiteral("windowMs"), double(kWindowMs)},
        {QStringLiteral("capturedAtUtc"), capturedAtUtc.toUTC().toString(Qt::ISODateWithMs)},
        {QStringLiteral("transitions"), transitions},
        {QStringLiteral("transitionOverflow"), now - m_transitionOverflowTime < kWindowMs},
        {QStringLiteral("observedSamples"), double(observed.size())},
    };
    if (m_lastStateTime >= 0)
        history.insert(QStringLiteral("lastStateAgeMs"), double(now - m_lastStateTime));

    // Each round doubles the stride and writes the whole document again, replacing the previous
    // round's samples. Of 120 samples, stride 1 keeps 120, stride 2 keeps 61 (the 60 even
    // positions and the last) and stride 4 keeps 31.
    for (qsizetype stride = 1;; stride *= 2) {
        QJsonArray samples;
        for (qsizetype position = 0; position < observed.size(); ++position) {
            // The newest sample is kept at every stride, because it is the closest to the moment
            // of the export.
            if (position % stride == 0 || position == observed.size() - 1)
                samples.append(aged(observed.at(position)));
        }
        history.insert(QStringLiteral("samples"), samples);
        history.insert(QStringLiteral("sampleStride"), double(stride));
        document.insert(QStringLiteral("runtimeHistory"), history);
        const QByteArray text = QJsonDocument(document).toJson(QJsonDocument::Compact);
        if (text.size() <= kMaximumDocumentBytes)
            return text;
        // At this stride only the first and last samples are left, so doubling again could not
        // shorten the text. Without samples the loop ends after one try.
        if (stride >= observed.size())
            return {};
    }
}

} // namespace zolv::desktop
