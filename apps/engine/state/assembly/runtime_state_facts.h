#pragma once

#include "apps/engine/runtime/runtime.h"
#include "apps/engine/state/sections/played_slot_status.h"

#include <QJsonObject>

#include <array>
#include <memory>
#include <optional>
#include <utility>

namespace zolv::engine {

class AudioSessionLease;
class SessionTransport;
struct MeterSnapshot;

// What every section of one state document reads, gathered once so that all sections see the same
// moment of the Runtime.
struct Runtime::StateFacts {
    const AudioDeviceControl *control = nullptr;
    WasapiAudio *engine = nullptr;          // the native audio engine, when it exists
    std::shared_ptr<AudioSessionLease> lease; // the running audio session
    const SessionTransport *transport = nullptr; // the active endpoint transport
    bool running = false;                   // audio runs
    bool startPending = false;              // an audio start has not completed
    QJsonObject engineStatus;               // "audioIo" as the control side reads it
    QByteArray engineStatusText;            // "audioIo" whole, when the engine's report is taken
    std::vector<QByteArray> engineInputTexts; // the text of each of its "inputs"
    QJsonObject analyzerReport;             // "spectrum"
    const MeterSnapshot *meters = nullptr;  // the meter snapshot copy
    std::array<float, 14> heldPeaks{};      // sources, strips, then left and right of each source
    StateNeighbourFacts neighbours;
    QJsonObject neighbourStatus;            // the keys the neighbours' seam added
    // The application and system sources' statuses as the external sources reported them into
    // neighbourStatus (before a takeover capture stands in for the system source); the meters read
    // them rather than asking the sources again.
    std::optional<std::pair<QJsonObject, QJsonObject>> inlineSourceStatus;
    // Where ordinary output streams play the virtual slots, what the state tells of them; nothing
    // where the endpoint transport carries them.
    std::optional<PlayedSlotStatus> playedSlots;
};

} // namespace zolv::engine
