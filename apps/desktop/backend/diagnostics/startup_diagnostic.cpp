/*
 * Builds the startup diagnostic by copying chosen values from the Backend's inputs into a new JSON
 * document. The audio safety record passes through safetyOf, which copies a value only if it has
 * the expected type or is a known word; the audio counters come from the engine's summary of the
 * last state. Main values that cannot be established are written as "unknown", while optional ones
 * are left out. The runtime history is added last, and that step also enforces the size limit.
 */
#include "apps/desktop/backend/diagnostics/startup_diagnostic.h"

#include "apps/desktop/backend/wire/wire_values.h"

#include <QJsonArray>

#include <algorithm>
#include <array>
#include <limits>

namespace zolv::desktop {

namespace {

constexpr int kSchemaVersion = 1;
constexpr char kUnknown[] = "unknown";
constexpr double kLowestBindingIndex = 1;
constexpr double kHighestBindingIndex = 32;

// The reasons a diagnostic may name, in the order it names them.
constexpr std::array kKnownReasons{"user_panic", "fault", "stopped", "preparing", "stopping", "owner_lost", "native_unconfirmed", "unsupported"};
constexpr std::array kBindingBranches{"id-empty", "id-encoding", "id-nul", "id-utf8", "channel-range", "channel-pair", "mix-missing"};

// Both bounds are inclusive and must lie within qint64, since they are what keeps the cast in
// range. A non-number reads as 0, which may be inside the bounds, so isDouble is needed to reject
// it.
bool isIntegralBetween(const QJsonValue &value, double lowest, double highest)
{
    const double number = value.toDouble();
    return value.isDouble() && number >= lowest && number <= highest && number == double(qint64(number));
}

// The binding diagnostic of the engine's first output binding, only when every member has its form.
QJsonValue bindingDiagnostic(const QJsonObject &source)
{
    const QString branch = source.value(QStringLiteral("branch")).toString();
    const bool knownBranch = std::any_of(kBindingBranches.cbegin(), kBindingBranches.cend(),
                                         [&branch](const char *known) { return branch == QLatin1String(known); });
    const double lowestChannel = std::numeric_limits<qint32>::min();
    const double highestChannel = std::numeric_limits<qint32>::max();
    // All or nothing: one member of the wrong form makes the result Undefined, and safetyOf then
    // leaves the whole diagnostic out.
    if (!knownBranch || !isIntegralBetween(source.value(QStringLiteral("bindingIndex")), kLowestBindingIndex, kHighestBindingIndex)
        || !isIntegralBetween(source.value(QStringLiteral("left")), lowestChannel, highestChannel)
        || !isIntegralBetween(source.value(QStringLiteral("right")), lowestChannel, highestChannel)
        || !source.value(QStringLiteral("mixPresent")).isBool() || !isCanonicalDecimal(source.value(QStringLiteral("generation")))
        || !isCanonicalDecimal(source.value(QStringLiteral("sequence"))))
        return QJsonValue::Undefined;
    QJsonObject copy;
    // Copying by name keeps any further members of the source out of the document.
    for (const char *key : {"branch", "bindingIndex", "left", "right", "mixPresent", "generation", "sequence"})
        copy.insert(QLatin1String(key), source.value(QLatin1String(key)));
    return copy;
}

// Reduces the safety record to known members. A flag that is not a boolean is omitted rather than
// written as false, so its absence means "not stated".
QJsonObject safetyOf(const QJsonObject &source)
{
    QJsonObject safety;
    for (const char *flag : {"effectiveSilent", "userPanic", "faultLatched", "restartRequired", "pendingOperation", "cleanupPending"}) {
        const QJsonValue value = source.value(QLatin1String(flag));
        if (value.isBool())
            safety.insert(QLatin1String(flag), value);
    }
    const QJsonArray given = source.value(QStringLiteral("reasons")).toArray();
    QJsonArray reasons;
    // Walking the known list instead of the given one drops unknown words, removes duplicates and
    // fixes the order: "stopped", "other", "fault", "fault" becomes "fault", "stopped".
    for (const char *reason : kKnownReasons) {
        if (given.contains(QJsonValue(QLatin1String(reason))))
            reasons.append(QLatin1String(reason));
    }
    // Written even when empty, unlike the members below.
    safety.insert(QStringLiteral("reasons"), reasons);
    if (isCanonicalDecimal(source.value(QStringLiteral("generation"))))
        safety.insert(QStringLiteral("generation"), source.value(QStringLiteral("generation")));
    quint32 faultEpoch = 0;
    // A double holds every quint32 value exactly, so nothing is lost in the JSON number.
    if (readUnsigned32(source.value(QStringLiteral("faultEpoch")), &faultEpoch))
        safety.insert(QStringLiteral("faultEpoch"), double(faultEpoch));
    // When the record has no such diagnostic, an empty object goes in, fails the branch test and
    // comes back Undefined.
    const QJsonValue binding = bindingDiagnostic(source.value(QStringLiteral("initialOutputBindingDiagnostic")).toObject());
    if (!binding.isUndefined())
        safety.insert(QStringLiteral("initialOutputBindingDiagnostic"), binding);
    return safety;
}

} // namespace

QByteArray buildStartupDiagnostic(const StartupDiagnosticInputs &inputs, const RuntimeHistory &history, qint64 now,
                                  const QDateTime &capturedAtUtc)
{
    const QJsonValue protocolVersion = inputs.lastState.value(QStringLiteral("protocolVersion"));
    // The version counts as received only when the state is ready and it is the number 1 or 2. In
    // other cases both "source" and "version" say "unknown".
    const bool protocolReceived = inputs.stateReady && protocolVersion.isDouble()
                                  && (protocolVersion.toDouble() == 1 || protocolVersion.toDouble() == 2);
    QJsonObject document{
        {QStringLiteral("schemaVersion"), kSchemaVersion},
        {QStringLiteral("appVersion"), inputs.appVersion},
        {QStringLiteral("platform"), inputs.platform},
        {QStringLiteral("connected"), inputs.connected},
        {QStringLiteral("stateReady"), inputs.stateReady},
        {QStringLiteral("protocol"),
         QJsonObject{{QStringLiteral("source"), protocolReceived ? QStringLiteral("received") : QLatin1String(kUnknown)},
                     {QStringLiteral("version"), protocolReceived ? protocolVersion : QJsonValue(QLatin1String(kUnknown))}}},
        {QStringLiteral("audioSafety"), safetyOf(QJsonObject::fromVariantMap(inputs.audioSafety))},
        {QStringLiteral("physicalLatencyMeasured"), false},
    };

    // While the state is not ready an empty document is summarised, so counters of an earlier
    // state do not appear as current.
    const QJsonObject summary = unlimitedCountersSummary(inputs.stateReady ? inputs.lastState : QJsonObject());
    const QJsonValue audioIo = inputs.lastState.value(QStringLiteral("audioIo"));
    // Decided from the raw state, because a summary is built even from an empty document and so
    // its content cannot show whether the engine reported audio.
    const bool audioKnown = inputs.stateReady && audioIo.isObject() && !audioIo.toObject().isEmpty();
    document.insert(QStringLiteral("audioIo"), audioKnown ? summary.value(QStringLiteral("audioIo")) : QJsonValue(QLatin1String(kUnknown)));
    document.insert(QStringLiteral("audioIoTruncated"),
                    audioKnown ? summary.value(QStringLiteral("truncated")) : QJsonValue(QLatin1String(kUnknown)));
    if (summary.contains(QStringLiteral("sources")))
        document.insert(QStringLiteral("captureSources"), summary.value(QStringLiteral("sources")));
    const QJsonValue running = summary.value(QStringLiteral("running"));
    // A missing or non-boolean value must not read as "stopped", hence the third answer.
    document.insert(QStringLiteral("running"), running.isBool() ? running : QJsonValue(QLatin1String(kUnknown)));
    // The result may be empty when the document cannot be made small enough, and callers have to
    // expect that.
    return history.finishStartupDiagnostic(document, now, capturedAtUtc);
}

} // namespace zolv::desktop
