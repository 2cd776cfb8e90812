#pragma once

#include "apps/engine/device_work/application_source.h"
#include "apps/engine/device_work/session_transport.h"
#include "core/audio/engine/ownership/ownership_word.h"
#include "core/audio/graph/module_building/module_record.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace zolv::engine {

class ExternalMusic;
class WasapiAudio;
struct AudioStopContext;
struct PreparationRecord;

// Everything one audio session owns. Its last reference is dropped on whichever thread lets go, but
// the device work's deleter only hands it to the retirement thread, which runs the destructor: the
// engine is joined before anything it may still read is freed.
//
// Thread use: filled by the preparation thread (session leases) or the control thread (auxiliary
// leases); the halt flag is read by the engine and the transport from their own threads.
class AudioSessionLease
{
public:
    static constexpr std::size_t kRetiredObjects = 64;
    static constexpr std::size_t kRetiredSources = 64;
    static constexpr std::size_t kDependencies = 4;
    static constexpr std::size_t kRetainedObjects = 16;
    static constexpr std::size_t kRetainedExternalSources = 64;

    // A session lease carries the start's word and stop context; an auxiliary lease neither. Both
    // start halted.
    AudioSessionLease(std::shared_ptr<AudioOwnershipWord> word, std::shared_ptr<AudioStopContext> stopContext);
    // Tears down in a fixed order: record, engine, parked objects, parked sources, transport,
    // dependencies, retained objects, module instances, then the stop context and the word.
    ~AudioSessionLease();
    AudioSessionLease(const AudioSessionLease &) = delete;
    AudioSessionLease &operator=(const AudioSessionLease &) = delete;

    // Forces every output of the session silent (the engine and the transport read this byte).
    void halt();
    bool isHalted() const;
    std::uint8_t *haltFlagAddress() { return &m_haltFlag; }

    // The next free source slot at or after `from`, or kRetiredSources when none is left.
    std::size_t nextFreeSourceSlot(std::size_t from = 0) const;
    std::size_t nextFreeObjectSlot(std::size_t from = 0) const;
    std::size_t nextFreeRetainedSlot(std::size_t from = 0) const;

    std::shared_ptr<AudioOwnershipWord> ownershipWord;
    std::shared_ptr<AudioStopContext> stopContext;
    std::unique_ptr<WasapiAudio> engine;
    std::unique_ptr<PreparationRecord> record;
    std::unique_ptr<SessionTransport> transport;
    std::array<std::shared_ptr<void>, kRetiredObjects> retiredObjects;
    std::array<std::unique_ptr<ApplicationSource>, kRetiredSources> retiredSources;
    std::array<std::shared_ptr<void>, kDependencies> dependencies;
    session::ModuleRecordTable moduleInstances;
    std::array<std::shared_ptr<void>, kRetainedObjects> retainedObjects;
    // Sources the engine may still render (the system route takeover's): freed with the parked
    // sources, after the engine. An entry is free when it holds nothing.
    std::array<std::shared_ptr<ExternalMusic>, kRetainedExternalSources> retainedExternalSources;

private:
    std::uint8_t m_haltFlag = 1;
};

// Observes each teardown step of every lease by name ("record", "engine", "objects", "sources",
// "transport", "dependencies", "retained", "modules"); empty to stop. For tests of the order.
void setLeaseTeardownObserver(std::function<void(std::string_view)> observer);

} // namespace zolv::engine
