/*
 * Builds a timing report from counters handed in by the caller, keeping no state of its own. Two
 * nested objects, one for command batches and one for the timer, are filled by their own writers
 * and inserted into the outer one when complete. Tick counts are converted to microseconds on the
 * way. The writer type decides whether the result is a QJsonObject or finished text with a view,
 * and timingEvidenceJson is the QJsonObject form.
 */
#include "core/audio/engine/reports/timing_report.h"

#include "core/audio/engine/reports/json_members.h"
#include "core/audio/engine/reports/json_report_text.h"

namespace zolv::engine {

namespace {

double ticksToUs(std::uint64_t ticks, std::int64_t frequency)
{
    return frequency > 0 ? double(ticks) * 1000000.0 / double(frequency) : 0.0;
}

} // namespace

// budgetUs serves twice, as the budget of a command batch and as the timer's period. The worst
// values of all three triples are ticks and need the frequency; the other figures go out
// unconverted.
template <typename Members>
typename Members::Object timingEvidence(std::int64_t frequency, std::uint64_t budgetUs, const TimingTriple &commandBoundary,
                                        const TimingTriple &timerWake, const TimingTriple &completion,
                                        std::uint64_t lateWakes, std::uint64_t skippedNominalPeriods)
{
    Members evidence;
    evidence.insert(QStringLiteral("schemaVersion"), 1);
    evidence.insert(QStringLiteral("clock"), QStringLiteral("QueryPerformanceCounter"));
    // A fixed text this long is converted once and then usually copied from the slot
    // JsonReportText keeps for its address, which relies on the literal staying at one place.
    evidence.insert(QStringLiteral("scope"),
                    QStringLiteral("engine command dispatch and timer-driven processing only; not device-thread "
                                   "callbacks or hardware XRUNs"));
    evidence.insert(QStringLiteral("counterEpoch"),
                    QStringLiteral("current start/stop run; approximate concurrent snapshots"));
    evidence.insert(QStringLiteral("legacyCallbackDefinition"),
                    QStringLiteral("non-command dispatch work only; legacy deadlineMisses also includes large engine "
                                   "catch-up resets"));

    Members commands;
    commands.insert(QStringLiteral("scope"), QStringLiteral("all command-event batches including startup/muted "
                                                            "adoption; excludes control-thread preparation"));
    commands.insert(QStringLiteral("batches"), double(commandBoundary.count));
    commands.insert(QStringLiteral("worstUs"), ticksToUs(commandBoundary.worstTicks, frequency));
    commands.insert(QStringLiteral("budgetUs"), double(budgetUs));
    commands.insert(QStringLiteral("batchesOverBudget"), double(commandBoundary.overLimit));
    // object() takes the members as they are now, so anything inserted into commands after this
    // line would be missing from the report.
    evidence.insert(QStringLiteral("commandBoundary"), commands.object());

    Members timer;
    timer.insert(QStringLiteral("reference"),
                 QStringLiteral("nominal cadence anchored at first observed active timer wake; initial wake latency "
                                "unmeasured; not kernel due timestamps"));
    timer.insert(QStringLiteral("periodUs"), double(budgetUs));
    timer.insert(QStringLiteral("wakeSamples"), double(timerWake.count));
    // Passed in beside the triple because it is a different count from timerWake.overLimit, which
    // is reported below as wakesOverPeriodLate.
    timer.insert(QStringLiteral("lateWakes"), double(lateWakes));
    timer.insert(QStringLiteral("worstWakeLatenessUs"), ticksToUs(timerWake.worstTicks, frequency));
    timer.insert(QStringLiteral("wakesOverPeriodLate"), double(timerWake.overLimit));
    timer.insert(QStringLiteral("skippedNominalPeriods"), double(skippedNominalPeriods));
    timer.insert(QStringLiteral("completionSamples"), double(completion.count));
    // This triple's overLimit is reported as the misses, and its worstTicks as the worst lateness,
    // so both describe completions and not wakes.
    timer.insert(QStringLiteral("completionDeadlineMisses"), double(completion.overLimit));
    timer.insert(QStringLiteral("worstCompletionLatenessUs"), ticksToUs(completion.worstTicks, frequency));
    timer.insert(QStringLiteral("deadlineDefinition"),
                 QStringLiteral("completion strictly after nominal wake plus one period; includes scheduling delay "
                                "and dispatch work"));
    evidence.insert(QStringLiteral("scheduledTimer"), timer.object());
    return evidence.object();
}

// The template's body is visible only in this source, so a further writer type needs a line of its
// own here to link.
template JsonMembers::Object timingEvidence<JsonMembers>(std::int64_t, std::uint64_t, const TimingTriple &,
                                                         const TimingTriple &, const TimingTriple &, std::uint64_t,
                                                         std::uint64_t);
template JsonReportText::Object timingEvidence<JsonReportText>(std::int64_t, std::uint64_t, const TimingTriple &,
                                                               const TimingTriple &, const TimingTriple &,
                                                               std::uint64_t, std::uint64_t);

QJsonObject timingEvidenceJson(std::int64_t frequency, std::uint64_t budgetUs, const TimingTriple &commandBoundary,
                               const TimingTriple &timerWake, const TimingTriple &completion, std::uint64_t lateWakes,
                               std::uint64_t skippedNominalPeriods)
{
    return timingEvidence<JsonMembers>(frequency, budgetUs, commandBoundary, timerWake, completion, lateWakes,
                                       skippedNominalPeriods);
}

} // namespace zolv::engine
