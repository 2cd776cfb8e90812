#include "apps/engine/selftest/check_numbers.h"
#include "apps/engine/selftest/contract_failure.h"
#include "apps/engine/selftest/contract_groups.h"
#include "core/audio/engine/rings/bulk_ring.h"

#include <algorithm>
#include <array>
#include <cstdint>

// Group 12: the consumer's skip to a mark on a 16-byte ring (BulkRing::skipTo, what input gathering
// does at a moved resynchronisation mark): the read position moves to the mark only when it lies
// within the readable span, never back behind the read position and never past the write position.

namespace zolv::engine::selftest {

namespace {

using SkipRing = ByteRing<16>;

std::array<std::uint8_t, 8> bytesOf(std::uint8_t value)
{
    std::array<std::uint8_t, 8> bytes{};
    bytes.fill(value);
    return bytes;
}

// Pops 8 bytes, which must all be `value`.
bool popsEight(SkipRing &ring, std::uint8_t value)
{
    std::array<std::uint8_t, 8> bytes{};
    return ring.read(bytes.data(), bytes.size())
        && std::all_of(bytes.begin(), bytes.end(), [value](std::uint8_t b) { return b == value; });
}

} // namespace

bool runRingSkipRule(RunnerFixtures &)
{
    SkipRing ring;
    const std::array<std::uint8_t, 8> stale = bytesOf(0x6F);
    const std::array<std::uint8_t, 8> fresh = bytesOf(0x6E);
    if (!expect(ring.write(stale.data(), stale.size()), check::kSkipPush))
        return false;
    const std::uint64_t mark = ring.writePosition.load();
    if (!expect(mark == 8 && ring.write(fresh.data(), fresh.size()) && ring.freeSpace() == 0, check::kSkipPush))
        return false;
    if (!expect(ring.skipTo(mark) && ring.readPosition.load() == mark && ring.queued() == 8 && popsEight(ring, 0x6E),
                check::kSkipToMark))
        return false;
    if (!expect(ring.write(fresh.data(), fresh.size()) && ring.writePosition.load() == 24
                    && ring.readPosition.load() == 16,
                check::kSkipPush))
        return false;
    const std::uint64_t beyond = ring.writePosition.load() + 1;
    if (!expect(!ring.skipTo(mark) && !ring.skipTo(beyond) && ring.readPosition.load() == 16 && ring.queued() == 8
                    && popsEight(ring, 0x6E),
                check::kSkipRefused))
        return false;
    ring.readPosition.store(ring.writePosition.load());
    return expect(ring.queued() == 0, check::kSkipEmptied);
}

} // namespace zolv::engine::selftest
