#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <initializer_list>

namespace zolv::engine {

// Spaces the summaries of one caller at least 15 s apart on its steady clock. The engine keeps one
// for its whole process; a caller that wants a summary every time (an export) passes a fresh one.
// Not locked: one thread per limiter.
class DiagnosticsRateLimiter
{
public:
    static constexpr std::uint64_t kMinimumIntervalNs = 15'000'000'000ULL;

    // True, recording the time, when a summary may be made at `steadyNs`; a clock that steps back
    // before the recorded time waits until it passes it by the full interval.
    bool admit(std::uint64_t steadyNs);

private:
    bool m_hasLast = false;
    std::uint64_t m_lastNs = 0;
};

// The engine's process-wide limiter.
DiagnosticsRateLimiter &processDiagnosticsRateLimiter();

// Limits of the counters summary.
inline constexpr qsizetype kCountersByteBudget = 32700;
inline constexpr qsizetype kCountersMaximumDevices = 16;
inline constexpr qsizetype kCountersMaximumStages = 5;
inline constexpr qsizetype kCountersMaximumSources = 32;
inline constexpr qsizetype kCountersMaximumSourceIdLength = 128;
inline constexpr qsizetype kCountersMaximumEnumeratedLength = 64;
inline constexpr qsizetype kCountersMaximumDecimalDigits = 20;

// The copy rules: a member is copied under its own name only when its value has the expected form.
void copyFiniteNumbers(QJsonObject &destination, const QJsonObject &source, std::initializer_list<const char *> names);
void copyBooleans(QJsonObject &destination, const QJsonObject &source, std::initializer_list<const char *> names);
// Strings of 1 to 20 digits whose value fits an unsigned 64-bit number, copied as they are.
void copyDecimalStrings(QJsonObject &destination, const QJsonObject &source, std::initializer_list<const char *> names);
void copyAllowedString(QJsonObject &destination, const QJsonObject &source, const char *name,
                       std::initializer_list<const char *> allowed);

// Appends `element` when its compact form is shorter than the remaining budget (which then shrinks
// by its length and a separator); otherwise leaves it out and sets `truncated`.
void appendWithinBudget(QJsonArray &destination, const QJsonObject &element, qsizetype &budget, bool &truncated);

// The per-input and per-output objects of the summary.
QJsonObject buildCaptureTimingDiagnostics(const QJsonObject &input, int index);
QJsonObject buildOutputTimingDiagnostics(const QJsonObject &output, int index);

// One line of compact JSON with the whitelisted counters of a state document, at most 32,700 bytes;
// empty when disabled or when `limiter` refuses the time. Sources are identified by hash only.
QByteArray buildAudioIoDiagnostics(const QJsonObject &state, qint64 processId, qint64 wallTimeMs,
                                   std::uint64_t steadyNs, bool enabled, DiagnosticsRateLimiter &limiter);

} // namespace zolv::engine
