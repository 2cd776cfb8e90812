#pragma once

#include "apps/engine/thread_handover/owner_thread_mailbox.h"
#include "core/session/settings/mix_settings.h"

#include <QJsonArray>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <cstdint>

namespace zolv::engine {

class AudioDeviceControl;
class AudioOwnershipClaim;
class FaultServices;
class StartServices;
struct AudioRoutingState;

// What the fault tick, the recovery and the input recovery borrow from the Runtime; every reference
// outlives the borrower. Main thread.
struct FaultHost {
    AudioDeviceControl &control;
    AudioOwnershipClaim &claim;
    AudioRoutingState &routing;
    const session::MixSettings &mixSettings;
    QString &errorText;
    FaultServices &services;
    StartServices &startServices;
    // Every output of the running session held silent (its safety mute byte; the Runtime's safety
    // stop while no session runs).
    std::function<bool()> outputsHeldSilent;
};

// The word has no flag set and neither an exhausted token nor a poisoned epoch.
bool isCleanWord(std::uint64_t word);

// One automatic live change of the input bindings: checked against the routes, turned into claims
// and applied by the running engine (command kind 14). It is recorded by the caller only when
// nothing that identifies the situation moved while the engine worked on it. The devices a change
// opens are opened on a pool thread, never on the main thread, which may not wait for a device or
// the sound server: the outcome comes back to the main thread's event loop. One change at a time.
//
// Thread use: the Runtime's main thread, with an event loop.
class LiveInputChange
{
public:
    // Connection, revisions and the released start at one moment.
    struct Identity {
        std::uint64_t owner = 0;
        std::uint64_t bindingRevision = 0;
        std::uint64_t sessionRevision = 0;
        std::uint64_t releasedSequence = 0;
        std::uint64_t client = 0;

        static Identity of(const FaultHost &host);
        // The same identity now, and the client still connected.
        bool holds(const FaultHost &host) const;
    };
    // Runs on the main thread with the outcome: false with the refusal.
    using Done = std::function<void(bool applied, const QString &error)>;

    explicit LiveInputChange(FaultHost host);
    ~LiveInputChange();
    LiveInputChange(const LiveInputChange &) = delete;
    LiveInputChange &operator=(const LiveInputChange &) = delete;

    // Checks the change and picks its devices now: false with `error` at the first refusal (routes,
    // bindings, engine). Otherwise true, and `done` runs later with the outcome, unless this object
    // is destroyed first. A change under the same engine whose identity moved while its devices
    // opened is not posted (refused with a reason).
    bool begin(const QJsonArray &inputs, Done done, QString &error);
    bool busy() const { return m_busy; }
    // The last change failed because the audio service did not answer while its devices opened (a
    // stream it did not make in time, or a capture that had not started when its start wait ran
    // out): a failure that passes once the service answers again.
    bool failureMayPass() const { return m_failureMayPass; }

private:
    struct Flight;
    void finish(const std::shared_ptr<Flight> &flight);

    FaultHost m_host;
    bool m_busy = false;
    bool m_failureMayPass = false;
    // Openings come back here from the pool; one that comes back once this has gone stops its new
    // captures off this thread and reports nothing.
    OwnerThreadMailbox<std::shared_ptr<Flight>> m_opened;
};

} // namespace zolv::engine
