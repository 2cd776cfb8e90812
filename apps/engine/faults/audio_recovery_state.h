#pragma once

#include "apps/engine/faults/fault_host.h"

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <optional>

namespace zolv::engine {

struct PreparationJob;

// The automatic recovery: after an engine fault, a confirmation time-out, a preparation failure
// that may pass or a device change, it restarts audio on the same devices with the same routing, at
// most three times, waiting for devices where needed, while the outputs stay muted. Every start it
// launches takes over the latched word at the epoch recorded when armed, so a new control
// connection, a revision change or another fault cancels it instead of acting on stale state.
//
// Thread use: the Runtime's main thread only.
class AudioRecoveryState
{
public:
    static constexpr std::uint32_t kMaxAttempts = 3;

    struct Record {
        std::uint64_t owner = 0;
        std::uint64_t session = 0;
        std::uint64_t routing = 0;
        std::uint64_t launchGeneration = 0;
        std::uint32_t epoch = 0; // the epoch the word has once latched
        std::uint32_t attempts = 0;
        std::uint32_t waitPolls = 0;
        bool armed = false;
        bool graphApplied = false;
        bool startLaunched = false;
        bool timedOut = false;
        bool pathFailure = false;
        QJsonObject intent;
        QString status = QStringLiteral("waiting-device");
        QString message;
        qint64 nextAttemptAt = 0; // interrupt time, 100 ns
        qint64 graphAppliedAt = 0;
        qint64 firstWaitAt = 0;
        // The poll a wake brought forward, due again when the early look finds no usable plan.
        qint64 pollBeforeWake = 0;

        bool isFaultRecovery() const { return timedOut || pathFailure; }
    };

    explicit AudioRecoveryState(FaultHost host) : m_host(host) {}

    // Arms a recovery (true, also when one is armed already). `job`: the failed preparation that
    // asks for it, null otherwise. Callers latch the word right after a successful arm.
    bool arm(const PreparationJob *job, bool timedOut, bool pathFailure);
    // Disarms an armed recovery with `reason`; with `haltStart`, halts the start it launched.
    void cancel(const QString &reason, bool haltStart);
    // The faulted engine the recovery was armed for has been stopped (its owner states closed).
    // Its other paths may have latched the word on their way down, each moving the epoch on (a
    // sound server that ends fails every stream at once, each on its own thread): the epoch the
    // word stands at now is still the armed fault's. A later latch is a fault of its own.
    void followStoppedEngine();
    // One step of the device tick.
    void tick();
    // The devices changed (a sound server that is back brings all of its own): a recovery waiting
    // for devices looks at the next tick instead of at its next poll. A look that still finds no
    // usable plan counts as no poll: the waits of the back-off stay.
    void wakeForDevices();
    // {"status", "attempts", "maxAttempts", "message"}; "idle" before the first arm.
    QJsonObject status() const;
    // What status() and the arming are made of, to be compared before the object is made.
    struct StatusReadings {
        QString status = QStringLiteral("idle");
        std::uint32_t attempts = 0;
        QString message;
        bool armed = false;

        bool operator==(const StatusReadings &) const = default;
    };
    StatusReadings statusReadings() const;
    // status() of these readings.
    static QJsonObject statusOf(const StatusReadings &readings);

    bool isArmed() const { return m_record && m_record->armed; }
    // The current or last record; empty before the first arm.
    const std::optional<Record> &record() const { return m_record; }
    // A failed start hands the recovery back to waiting for its next attempt.
    void forgetLaunchedStart();

private:
    bool identityLost() const;
    bool launchedStartCommitted();
    bool waitForDevices(qint64 now, const QString &reason);
    void exhaust(const QString &message);

    FaultHost m_host;
    std::optional<Record> m_record;
};

} // namespace zolv::engine
