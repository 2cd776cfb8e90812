/*
 * Frees what an audio session owns in a fixed sequence and reports each finished step to an
 * optional process-wide observer. The same lease offers the halt byte and the search for free
 * parking slots that the stop uses before it lets the lease go.
 */
#include "apps/engine/device_work/audio_session_lease.h"

#include "core/audio/engine/bindings/preparation_record.h"
#include "core/audio/engine/ownership/audio_stop_context.h"
#include "core/audio/engine/wasapi_audio.h"

#include <atomic>
#include <mutex>

namespace zolv::engine {

namespace {

std::mutex observerMutex;
std::function<void(std::string_view)> teardownObserver;

void noteStep(std::string_view step)
{
    // The lock is held during the callback, so an observer must not call setLeaseTeardownObserver:
    // the mutex is not recursive.
    std::lock_guard lock(observerMutex);
    if (teardownObserver)
        teardownObserver(step);
}

template <typename Slots>
std::size_t nextEmpty(const Slots &entries, std::size_t from)
{
    for (std::size_t k = from; k < entries.size(); ++k)
        if (!entries[k])
            return k;
    // The array size means full; a `from` past the end gives the same answer.
    return entries.size();
}

template <typename Slots>
void releaseInOrder(Slots &entries)
{
    for (auto &slot : entries)
        slot.reset();
}

} // namespace

void setLeaseTeardownObserver(std::function<void(std::string_view)> observer)
{
    std::lock_guard lock(observerMutex);
    teardownObserver = std::move(observer);
}

AudioSessionLease::AudioSessionLease(std::shared_ptr<AudioOwnershipWord> word,
                                     std::shared_ptr<AudioStopContext> stopContext)
    : ownershipWord(std::move(word)),
      stopContext(std::move(stopContext))
{
}

AudioSessionLease::~AudioSessionLease()
{
    // Explicit resets are needed because implicit destruction runs in reverse declaration order,
    // which would free the parked sources and objects before the engine.
    record.reset();
    noteStep("record");
    engine.reset();
    noteStep("engine");
    releaseInOrder(retiredObjects);
    noteStep("objects");
    releaseInOrder(retiredSources);
    releaseInOrder(retainedExternalSources);
    noteStep("sources");
    transport.reset();
    noteStep("transport");
    releaseInOrder(dependencies);
    noteStep("dependencies");
    // A retained object can be an auxiliary lease, whose own teardown steps are then reported
    // before this "retained".
    releaseInOrder(retainedObjects);
    noteStep("retained");
    moduleInstances.clear();
    noteStep("modules");
    stopContext.reset();
    ownershipWord.reset();
}

void AudioSessionLease::halt()
{
    // The byte is shared as a plain address, so atomicity comes from the access, not the type.
    std::atomic_ref<std::uint8_t>(m_haltFlag).store(1);
}

bool AudioSessionLease::isHalted() const
{
    return std::atomic_ref<const std::uint8_t>(m_haltFlag).load() != 0;
}

std::size_t AudioSessionLease::nextFreeSourceSlot(std::size_t from) const
{
    return nextEmpty(retiredSources, from);
}

std::size_t AudioSessionLease::nextFreeObjectSlot(std::size_t from) const
{
    return nextEmpty(retiredObjects, from);
}

std::size_t AudioSessionLease::nextFreeRetainedSlot(std::size_t from) const
{
    return nextEmpty(retainedObjects, from);
}

} // namespace zolv::engine
