#pragma once

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#define ZOLV_HAS_MXCSR 1
#endif

#include <cstdint>

namespace zolv::audio {

// Switches on flush-to-zero and denormals-are-zero for the calling thread while it lives and
// restores the thread's previous floating-point mode afterwards, so that decaying tails cost no
// more than loud signals. Any thread; nothing else is touched.
class ScopedDenormalFlush {
public:
#ifdef ZOLV_HAS_MXCSR
    static constexpr std::uint32_t kFlushBits = 0x8040; // FTZ (bit 15) and DAZ (bit 6)

    ScopedDenormalFlush() : m_saved(_mm_getcsr()) { _mm_setcsr(m_saved | kFlushBits); }
    ~ScopedDenormalFlush() { _mm_setcsr(m_saved); }

private:
    std::uint32_t m_saved;
#else
    ScopedDenormalFlush() = default;
#endif

public:
    ScopedDenormalFlush(const ScopedDenormalFlush &) = delete;
    ScopedDenormalFlush &operator=(const ScopedDenormalFlush &) = delete;
};

} // namespace zolv::audio
