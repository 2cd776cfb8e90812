#pragma once

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <functional>

namespace zolv::engine {

// The Runtime's copies that the "audioSafety" section reads. `word` is the ownership word from one
// atomic load, so that every field derived from it agrees with the others.
struct LifecycleInputs {
    std::uint64_t word = 0;
    std::uint32_t claimState = 1; // 0 unsupported, 1 stopped, 2 preparing, 3 running, 4 stopping
    std::uint64_t generation = 0; // the claim's local sequence
    bool cleanupPending = false;
    bool pendingOperation = false; // an ownership transition is in flight
    bool discoveryReady = false;
    // The lenient lifecycle-busy test; asked only once discovery is ready.
    std::function<bool()> lifecycleBusy;
    QString engineInstance;
    std::uint64_t ownerGeneration = 0;
    bool powerNotificationAvailable = false;
    bool suspended = false;
    bool resumePending = false;
    QJsonObject deviceWork;
    // The device work's record of the last start that failed on an output binding, as compact JSON
    // text ({"kind", "bindingIndex", "left", "right", "mixPresent", "sequence"}); empty when none.
    QString initialBindingError;
};

// The "audioSafety" section: lifecycle, silence reasons, ownership counters, power and device work.
QJsonObject lifecycleStatus(const LifecycleInputs &inputs);

} // namespace zolv::engine
