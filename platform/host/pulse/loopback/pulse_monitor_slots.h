#pragma once

#include "platform/host/pulse/streams/pulse_stream.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace zolv::platform::host {

// The monitor streams one process-loopback capture mixes, handed from the thread that attaches and
// releases them to the device thread without a lock. The owner places a stream in a free slot and
// empties a slot to release one; the device thread takes a view of every slot between packets and
// so acknowledges the generation it saw. A released stream is freed once the device thread has
// taken a view without it (or has let go of the slots), never while it may still read it.
//
// Thread use: place, release, collect and forEachPlaced on one owner thread at a time; take and
// letGo on the device thread (lock-free, allocation-free).
class PulseMonitorSlots
{
public:
    static constexpr std::size_t kCapacity = 64;
    using View = std::array<PulseStream *, kCapacity>;

    // The slot the stream went into; -1 when every slot is taken or still being released.
    int place(std::shared_ptr<PulseStream> stream);
    void release(int slot);
    // Frees the released streams the device thread no longer reads.
    void collect();
    void forEachPlaced(const std::function<void(PulseStream &)> &visit) const;
    std::size_t placed() const;

    // Device thread: the streams in the slots now (null for an empty one).
    void take(View &view);
    // Device thread: it reads no slot any more (its capture client is going).
    void letGo();

private:
    static constexpr std::uint64_t kNoReader = ~std::uint64_t(0);

    std::array<std::atomic<PulseStream *>, kCapacity> m_published{};
    std::atomic<std::uint64_t> m_generation{1};
    std::atomic<std::uint64_t> m_seenGeneration{0};
    // Owner side: what each slot holds, and the generation its release was published in (0: none).
    std::array<std::shared_ptr<PulseStream>, kCapacity> m_owned;
    std::array<std::uint64_t, kCapacity> m_releasedIn{};
};

} // namespace zolv::platform::host
