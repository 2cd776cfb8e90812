#pragma once

#include <QJsonObject>

#include <cstdint>

namespace zolv::engine {

// One of the engine thread's timing triples: how many were measured, the worst duration in
// performance-counter ticks, and how many went over their limit.
struct TimingTriple {
    std::uint64_t count = 0;
    std::uint64_t worstTicks = 0;
    std::uint64_t overLimit = 0;
};

// The engine's timing evidence: command batches against `budgetUs`, timer wake lateness and
// processing completion against the nominal cadence (ticks at `frequency` per second; a frequency
// of 0 reports every duration as 0). Pure; any thread.
QJsonObject timingEvidenceJson(std::int64_t frequency, std::uint64_t budgetUs, const TimingTriple &commandBoundary,
                               const TimingTriple &timerWake, const TimingTriple &completion, std::uint64_t lateWakes,
                               std::uint64_t skippedNominalPeriods);
// The same made by `Members` (JsonMembers or JsonReportText).
template <typename Members>
typename Members::Object timingEvidence(std::int64_t frequency, std::uint64_t budgetUs, const TimingTriple &commandBoundary,
                                        const TimingTriple &timerWake, const TimingTriple &completion,
                                        std::uint64_t lateWakes, std::uint64_t skippedNominalPeriods);

} // namespace zolv::engine
