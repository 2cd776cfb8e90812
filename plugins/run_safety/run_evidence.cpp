/*
 * Validates run evidence by building a new object from known keys, so unknown keys are dropped and
 * one bad value rejects the whole object. The fixed fields come first and are all required; the
 * termination pair and the worker group follow, each either absent or complete. Small numbers
 * travel as JSON numbers and large counters as decimal strings. The output passes the same checks
 * again, which lets the run guard sanitise evidence it has already stored.
 */
#include "plugins/run_safety/run_evidence.h"

#include <QJsonValue>

#include <cmath>

namespace zolv::engine {
namespace {

// The largest 32-bit unsigned value, which a double holds exactly.
constexpr double kMaxUnsigned32 = 4294967295.0;

// JSON numbers arrive as doubles, so range and wholeness are tested by hand: 48000 passes, while
// 48000.5, -1 and 4294967296 fail.
bool isIntegral32(const QJsonValue &value)
{
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    return std::isfinite(number) && number >= 0 && number <= kMaxUnsigned32 && std::floor(number) == number;
}

// 1 to 20 digits that read back as the same unsigned 64-bit integer: no sign, space or leading zero.
bool isCanonicalUnsigned64(const QJsonValue &value)
{
    if (!value.isString())
        return false;
    const QString text = value.toString();
    // The largest value, 18446744073709551615, has 20 digits. A larger number of 20 digits gets
    // past this test but makes toULongLong() clear ok.
    if (text.isEmpty() || text.size() > 20)
        return false;
    bool ok = false;
    const qulonglong parsed = text.toULongLong(&ok, 10);
    // Converting back catches other spellings of a number: "007" parses as 7 and prints as "7", so
    // it is refused. Strings are used because a double is exact for every integer just up to 2^53.
    return ok && QString::number(parsed) == text;
}

} // namespace

const QStringList &runStatusNames()
{
    static const QStringList names = {
        QStringLiteral("starting"),          QStringLiteral("ready"),
        QStringLiteral("paused"),            QStringLiteral("late"),
        QStringLiteral("crashed"),           QStringLiteral("protocol-error"),
        QStringLiteral("processing-error"),  QStringLiteral("restart-required"),
        QStringLiteral("cancelled"),         QStringLiteral("unsupported"),
        QStringLiteral("history-invalidated"), QStringLiteral("transport-held"),
        QStringLiteral("deadline-overload"), QStringLiteral("control-unresponsive"),
        QStringLiteral("teardown-fault"),
    };
    return names;
}

bool isRunStatusName(const QString &name) { return runStatusNames().contains(name, Qt::CaseSensitive); }

// A narrower set than the status names: "late" or "cancelled" is a valid cause but no fault.
// finish() uses this to decide whether a faulted run's cause must be replaced.
bool isFaultCause(const QString &name)
{
    return name == QLatin1String("deadline-overload") || name == QLatin1String("crashed")
        || name == QLatin1String("protocol-error") || name == QLatin1String("processing-error")
        || name == QLatin1String("teardown-fault");
}

QJsonObject sanitizeRunEvidence(const QJsonObject &evidence)
{
    const QJsonValue version = evidence.value(QLatin1String("version"));
    if (!version.isDouble() || version.toDouble() != 1.0)
        return {};
    QJsonObject output{{QStringLiteral("version"), 1}};
    for (const char *key : {"cause", "observedStatus"}) {
        const QJsonValue value = evidence.value(QLatin1String(key));
        if (!value.isString() || !isRunStatusName(value.toString()))
            return {};
        output.insert(QLatin1String(key), value);
    }
    // A missing key yields an undefined value, which fails the type test, so each of these keys is
    // mandatory.
    for (const char *key : {"sampleRate", "maxBurstFrames", "quantumFrames", "transportLatencyFrames"}) {
        const QJsonValue value = evidence.value(QLatin1String(key));
        if (!isIntegral32(value))
            return {};
        output.insert(QLatin1String(key), value);
    }
    for (const char *key :
         {"streamGeneration", "dueBlocks", "lateBlocks", "missedCallbacks", "staleBlocks", "callbackCount"}) {
        const QJsonValue value = evidence.value(QLatin1String(key));
        if (!isCanonicalUnsigned64(value))
            return {};
        output.insert(QLatin1String(key), value);
    }
    const QJsonValue gap = evidence.value(QLatin1String("lastCallbackGap"));
    if (!gap.isBool())
        return {};
    output.insert(QStringLiteral("lastCallbackGap"), gap);

    const bool hasRequested = evidence.contains(QLatin1String("terminationRequested"));
    const bool hasConfirmed = evidence.contains(QLatin1String("terminationConfirmed"));
    // Either key makes both mandatory. A confirmed termination that was never requested is
    // contradictory and rejects the evidence.
    if (hasRequested || hasConfirmed) {
        const QJsonValue requested = evidence.value(QLatin1String("terminationRequested"));
        const QJsonValue confirmed = evidence.value(QLatin1String("terminationConfirmed"));
        if (!requested.isBool() || !confirmed.isBool() || (confirmed.toBool() && !requested.toBool()))
            return {};
        output.insert(QStringLiteral("terminationRequested"), requested);
        output.insert(QStringLiteral("terminationConfirmed"), confirmed);
    }

    const char *const workerKeys[] = {"workerPid", "workerExitObserved", "workerExitCode", "workerExitSignal"};
    bool anyWorkerKey = false;
    for (const char *key : workerKeys)
        anyWorkerKey = anyWorkerKey || evidence.contains(QLatin1String(key));
    // Evidence without worker details is complete here; a single worker key present makes all four
    // mandatory.
    if (!anyWorkerKey)
        return output;
    const QJsonValue observed = evidence.value(QLatin1String("workerExitObserved"));
    if (!observed.isBool())
        return {};
    for (const char *key : {"workerPid", "workerExitCode", "workerExitSignal"}) {
        const QJsonValue value = evidence.value(QLatin1String(key));
        if (!isIntegral32(value))
            return {};
        output.insert(QLatin1String(key), value);
    }
    const double pid = output.value(QLatin1String("workerPid")).toDouble();
    const double code = output.value(QLatin1String("workerExitCode")).toDouble();
    const double signal = output.value(QLatin1String("workerExitSignal")).toDouble();
    // A signal death must carry the shell-style exit code: signal 9 needs code 137. With signal 0
    // the code is not restricted further.
    if (signal > 127 || (signal != 0 && code != 128 + signal))
        return {};
    // An observed exit needs a nonzero process id. An unobserved one may name a process but must
    // report code 0 and signal 0, since no result is known.
    if (observed.toBool() ? pid == 0 : (code != 0 || signal != 0))
        return {};
    output.insert(QStringLiteral("workerExitObserved"), observed);
    return output;
}

} // namespace zolv::engine
