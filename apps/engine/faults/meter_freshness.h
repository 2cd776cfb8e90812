#pragma once

#include <array>
#include <cstdint>

namespace zolv::engine {

struct MeterSnapshot;

// Keeps the Runtime's meter snapshot honest: a fresh snapshot is remembered with its peaks, and once
// none has come for more than 350 ms every level reads zero until the next one arrives.
//
// Thread use: the Runtime's main thread (the device tick).
class MeterFreshness
{
public:
    static constexpr std::int64_t kStaleAfterNs = 350000000;

    // After a collection into `meters` (`taken`: a snapshot was taken) at `nowNs` on a steady clock.
    void update(MeterSnapshot &meters, bool taken, std::int64_t nowNs);
    // Audio stopped: the copy becomes an empty snapshot (no entries, frame 0) and the held peaks 0.
    void clear(MeterSnapshot &meters);

    const std::array<float, 14> &heldPeaks() const { return m_heldPeaks; }
    std::int64_t lastMeterAt() const { return m_lastMeterAt; }

private:
    std::array<float, 14> m_heldPeaks{};
    std::uint64_t m_lastMeterFrame = 0;
    std::int64_t m_lastMeterAt = 0; // 0 before the first fresh snapshot
};

} // namespace zolv::engine
