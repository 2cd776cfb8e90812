#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QList>

namespace zolv::desktop {

// The engine's audio counters summary of a state document, made every time it is asked for (a
// fresh rate limiter), read back as an object.
QJsonObject unlimitedCountersSummary(const QJsonObject &document);

// What the engine connection went through: 0 unset, 1 disconnected, 2 awaiting-state, 3 running,
// 4 stopped, 5 unknown (a state that does not say).
enum class RuntimePhase { Unset, Disconnected, AwaitingState, Running, Stopped, Unknown };

// How the engine's state moved during the last two minutes, for the startup diagnostic: phase and
// audio generation changes, and at most one sample per second of the state's counters. Every value
// kept is a fixed word, a number, a validated decimal token or comes out of the engine's own audio
// counters summary, so nothing identifying (names, paths, ids) is ever recorded. Times are the
// owner's monotonic milliseconds. GUI thread only.
class RuntimeHistory
{
public:
    static constexpr qint64 kWindowMs = 120000;
    static constexpr qsizetype kMaximumSamples = 120;
    static constexpr qsizetype kMaximumTransitions = 64;
    static constexpr qint64 kSampleSpacingMs = 1000;
    static constexpr qsizetype kMaximumDocumentBytes = 131072;

    void recordRuntimePhase(qint64 time, RuntimePhase phase);
    // Called with every state document the Backend accepts.
    void recordRuntimeSample(qint64 time, const QJsonObject &document);
    // Forgets the last audio generation (a new connection reports its own).
    void clearLastGeneration() { m_lastGeneration.clear(); }

    // `document` with the history added as "runtimeHistory", written compact; the samples are
    // thinned until the text fits 131072 bytes, empty when even the thinnest does not.
    QByteArray finishStartupDiagnostic(QJsonObject document, qint64 now, const QDateTime &capturedAtUtc) const;

    static QString phaseName(RuntimePhase phase);

private:
    struct Entry {
        qint64 time = 0;
        QJsonObject object;
    };

    void addTransition(qint64 time, const QJsonObject &object);
    static void addEntry(QList<Entry> &ring, qsizetype capacity, qint64 time, const QJsonObject &object);
    static QJsonObject sampleOf(const QJsonObject &document);

    RuntimePhase m_phase = RuntimePhase::Unset;
    QList<Entry> m_samples;
    QList<Entry> m_transitions;
    // Far enough back that no overflow is reported at start.
    qint64 m_transitionOverflowTime = -kWindowMs;
    qint64 m_lastStateTime = -1;
    QString m_lastGeneration;
};

} // namespace zolv::desktop
