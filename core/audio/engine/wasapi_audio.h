#pragma once

#include "core/audio/engine/control_command.h"
#include "core/audio/engine/owner_state.h"

#include <QJsonObject>

#include <cstdint>
#include <memory>

namespace zolv::platform::host {
class Services;
}

namespace zolv::engine {

struct AudioStopContext;
struct OutputCommandWait;
struct PreparationRecord;

// The native audio engine as its owner (the device work) holds it: a thin handle on one engine
// record, WasapiAudio::Data, which holds every piece of state that the control, engine, device and
// analyzer threads share. A borrowed handle (borrow()) uses a record it does not own.
//
// Thread use: created, stopped and destroyed on a control thread (never on the engine or analyzer
// thread: stopping joins them). Owner-token operations run on the runtime's main thread.
class WasapiAudio
{
public:
    struct Data;
    using ControlCommand = engine::ControlCommand;
    using ControlOutcome = engine::ControlOutcome;

    // Allocates the record, stores the latch first, moves both shared references in and creates the
    // engine's owner state {ownerId, generation 1, state 0}. No thread is started.
    WasapiAudio(std::uint8_t *safetyMuteLatch, std::shared_ptr<AudioOwnershipWord> ownerWord,
                std::shared_ptr<AudioStopContext> preparationCancel, std::uint64_t ownerId,
                platform::host::Services &services);
    // Stops the engine, then destroys the record (unless borrowed).
    ~WasapiAudio();
    WasapiAudio(const WasapiAudio &) = delete;
    WasapiAudio &operator=(const WasapiAudio &) = delete;

    // A handle on a record owned elsewhere (the self-tests' "engine data with a handle").
    static WasapiAudio borrow(Data &data);
    WasapiAudio(WasapiAudio &&other) noexcept;

    Data &data() { return *m_data; }
    const Data &data() const { return *m_data; }

    // Stops the threads and returns the record to its constructed state; harmless when repeated or
    // on a never-prepared engine.
    void stop();

    // Arms the engine and every path of the preparation record's plans with `token`.
    OwnerResult armOwnerToken(PreparationRecord &record, std::uint32_t token);
    // Writes a new token into the engine and every path of the engine's plans.
    OwnerResult restampOwnerToken(std::uint32_t token);
    // Closes the engine's and every path's owner record.
    void revokeOwnerTokens();
    // The engine's and its output paths' publication state (0 to 3).
    OwnerResult ownerConfirmationState();

    // Control thread, read-only: the engine's status and diagnostics document (thread, failure,
    // ownership and safety, clock and processing budget, every stream of the posted plans).
    QJsonObject status() const;
    // Control thread: the monitor copy policy and whether it blocks anything.
    QJsonObject monitorCopyPolicyJson() const;

private:
    explicit WasapiAudio(Data *borrowed);

    Data *m_data = nullptr;
    bool m_owned = true;
};

} // namespace zolv::engine
