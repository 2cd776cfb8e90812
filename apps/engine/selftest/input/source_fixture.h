#pragma once

#include "core/audio/engine/external/external_music.h"
#include "platform/host/timing/virtual_services.h"

#include <cstdint>
#include <memory>

// The attached source of the source backlog contract: an external source selected with an admitted
// 4800-frame ring and a unity converter, its capture never started, on a clock that stands still
// (the renderer reads the fill at each block as it stands).

namespace zolv::engine::selftest {

class SourceFixture {
public:
    SourceFixture();
    ~SourceFixture();
    SourceFixture(const SourceFixture &) = delete;
    SourceFixture &operator=(const SourceFixture &) = delete;

    // A new ring and converter on the source (control side; nothing renders it meanwhile).
    void attach();
    ExternalMusic &source() { return *m_source; }
    // n frames of (v, v) in writes of at most `chunk` frames; true when every write was taken whole.
    bool writeConstant(std::uint64_t frames, float value, std::uint64_t chunk);

private:
    platform::host::VirtualServices m_services;
    std::unique_ptr<ExternalMusic> m_source;
};

// n frames of a unity converter from an empty history fed (+0.1, +0.1) for ever, at `ratio`.
void referenceFrames(float *out, std::uint64_t n, double ratio);

// Prints "source backlog contract failed at <check>" on standard error; returns false.
bool sourceFailedAt(int check);

} // namespace zolv::engine::selftest
