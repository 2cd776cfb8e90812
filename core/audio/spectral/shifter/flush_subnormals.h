#pragma once

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace zolv::audio {

// While alive, the calling thread's vector unit treats subnormal operands and results as zero
// (flush-to-zero and denormals-are-zero); the previous mode comes back on destruction. Other
// results are bit for bit the same. A no-op where the processor has no such mode.
class FlushSubnormals {
public:
#if defined(__SSE__)
    static constexpr unsigned kFlushBits = 0x8040; // flush to zero (bit 15), denormals are zero (bit 6)
    FlushSubnormals() : m_saved(_mm_getcsr()) { _mm_setcsr(m_saved | kFlushBits); }
    ~FlushSubnormals() { _mm_setcsr(m_saved); }
#endif
    FlushSubnormals(const FlushSubnormals &) = delete;
    FlushSubnormals &operator=(const FlushSubnormals &) = delete;

private:
#if defined(__SSE__)
    unsigned m_saved;
#endif
};

} // namespace zolv::audio
