/*
 * Keeps the last built section and rebuilds it only when a snapshot of the input values differs
 * from the previous one. The snapshot holds the busy test's answer because a std::function cannot
 * be compared. A new input must also be copied here, or a change in it alone would leave the old
 * section in place.
 */
#include "apps/engine/state/sections/lifecycle_section.h"

namespace zolv::engine {

LifecycleSection::Reading LifecycleSection::readingOf(const LifecycleInputs &inputs)
{
    Reading reading;
    reading.word = inputs.word;
    reading.claimState = inputs.claimState;
    reading.generation = inputs.generation;
    reading.cleanupPending = inputs.cleanupPending;
    reading.pendingOperation = inputs.pendingOperation;
    reading.discoveryReady = inputs.discoveryReady;
    // Asked only once discovery is ready, as the section asks it.
    reading.lifecycleBusy = inputs.discoveryReady && inputs.lifecycleBusy && inputs.lifecycleBusy();
    reading.engineInstance = inputs.engineInstance;
    reading.ownerGeneration = inputs.ownerGeneration;
    reading.powerNotificationAvailable = inputs.powerNotificationAvailable;
    reading.suspended = inputs.suspended;
    reading.resumePending = inputs.resumePending;
    reading.deviceWork = inputs.deviceWork;
    reading.initialBindingError = inputs.initialBindingError;
    return reading;
}

const QJsonObject &LifecycleSection::section(const LifecycleInputs &inputs)
{
    Reading reading = readingOf(inputs);
    // The reading is empty until the first build, so the first call always builds.
    if (m_reading && *m_reading == reading)
        return m_section;
    m_section = lifecycleStatus(inputs);
    m_reading = std::move(reading);
    ++m_builds;
    return m_section;
}

} // namespace zolv::engine
