/*
 * Publishes raw stream pointers to the device thread while the owner side keeps the references
 * that hold the streams alive. A release empties the slot and stamps it with a new generation,
 * take reports back the generation it saw, and collect drops the streams whose stamp has been
 * reached. Until collect has run, a released slot cannot be placed into again.
 */
#include "platform/host/pulse/loopback/pulse_monitor_slots.h"

namespace zolv::platform::host {

int PulseMonitorSlots::place(std::shared_ptr<PulseStream> stream)
{
    for (std::size_t slot = 0; slot < kCapacity; ++slot) {
        if (m_owned[slot])
            continue;
        m_published[slot].store(stream.get(), std::memory_order_seq_cst);
        m_owned[slot] = std::move(stream);
        return int(slot);
    }
    return -1;
}

void PulseMonitorSlots::release(int slot)
{
    if (slot < 0 || std::size_t(slot) >= kCapacity || !m_owned[std::size_t(slot)] || m_releasedIn[std::size_t(slot)])
        return;
    // The slot is emptied before the generation moves on: a view taken at the new generation no
    // longer holds the stream.
    m_published[std::size_t(slot)].store(nullptr, std::memory_order_seq_cst);
    // fetch_add returns the old value, hence the + 1: the first release moves the generation from
    // 1 to 2 and stamps 2, so a reader that last saw 1 keeps the stream alive.
    m_releasedIn[std::size_t(slot)] = m_generation.fetch_add(1, std::memory_order_seq_cst) + 1;
}

void PulseMonitorSlots::collect()
{
    const std::uint64_t seen = m_seenGeneration.load(std::memory_order_seq_cst);
    for (std::size_t slot = 0; slot < kCapacity; ++slot) {
        if (m_releasedIn[slot] != 0 && seen >= m_releasedIn[slot]) {
            m_owned[slot].reset();
            m_releasedIn[slot] = 0;
        }
    }
}

void PulseMonitorSlots::forEachPlaced(const std::function<void(PulseStream &)> &visit) const
{
    for (std::size_t slot = 0; slot < kCapacity; ++slot)
        if (m_owned[slot] && m_releasedIn[slot] == 0)
            visit(*m_owned[slot]);
}

std::size_t PulseMonitorSlots::placed() const
{
    std::size_t count = 0;
    for (std::size_t slot = 0; slot < kCapacity; ++slot)
        count += m_owned[slot] && m_releasedIn[slot] == 0;
    return count;
}

void PulseMonitorSlots::take(View &view)
{
    // Read before the slots: a release during the loop then counts as unseen and its stream is
    // kept for another round.
    const std::uint64_t generation = m_generation.load(std::memory_order_seq_cst);
    for (std::size_t slot = 0; slot < kCapacity; ++slot)
        view[slot] = m_published[slot].load(std::memory_order_seq_cst);
    // Stored only once the view is complete: the streams of the view before are no longer read.
    if (m_seenGeneration.load(std::memory_order_relaxed) != kNoReader)
        m_seenGeneration.store(generation, std::memory_order_seq_cst);
}

void PulseMonitorSlots::letGo()
{
    // The largest value passes collect's test for every stamp, and take leaves it in place.
    m_seenGeneration.store(kNoReader, std::memory_order_seq_cst);
}

} // namespace zolv::platform::host
