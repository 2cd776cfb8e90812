#pragma once

#include "core/session/settings/mix_settings.h"

#include <QJsonArray>
#include <QString>

#include <atomic>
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
    // Bit 0 holds every output silent.
    const std::atomic<std::uint8_t> &safetyMute;
};

// The word has no flag set and neither an exhausted token nor a poisoned epoch.
bool isCleanWord(std::uint64_t word);

// One automatic live change of the input bindings: checked against the routes, turned into claims
// and applied by the running engine (command kind 14). It is recorded by the caller only when
// nothing that identifies the situation moved while the engine worked on it.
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

    // False with `error` at the first refusal (routes, bindings, engine).
    static bool apply(const FaultHost &host, const QJsonArray &inputs, QString &error);
};

} // namespace zolv::engine
