#pragma once

#include "core/audio/graph/stages/lsp_instance.h"

#include <cstdint>

namespace zolv::session::graph {

// The settings a mix's library limiter is created and primed with: two limiters with equal
// settings that have not run since are in the same state.
struct LimiterPriming {
    std::int32_t sampleRate = 0;
    std::uint32_t blockCapacity = 0;
    float ceilingGain = 0.0f;
    float lookaheadMs = 0.0f;
    float releaseMs = 0.0f;
    float oversampling = 0.0f;

    bool operator==(const LimiterPriming &) const = default;
};

// A mix's library limiter with the settings it was primed with and whether the block path has
// run (or reset) it since. One that never ran goes back to the limiter spares when its graph is
// freed, instead of being destroyed. Moving and swapping never allocate or free, so the engine
// thread's handover may exchange two of them; the destructor runs on the control side only.
class PrimedLimiter {
public:
    PrimedLimiter() = default;
    PrimedLimiter(LspInstance instance, const LimiterPriming &priming);
    ~PrimedLimiter();

    PrimedLimiter(PrimedLimiter &&other) noexcept;
    PrimedLimiter &operator=(PrimedLimiter &&other) noexcept;
    PrimedLimiter(const PrimedLimiter &) = delete;
    PrimedLimiter &operator=(const PrimedLimiter &) = delete;

    explicit operator bool() const { return m_instance != nullptr; }
    // The instance for queries that leave its state as it is (latency, tail).
    zolv_lsp_instance *get() const { return m_instance.get(); }
    // The instance for processing or resetting: from now on it is no longer as primed.
    zolv_lsp_instance *run()
    {
        m_ran = true;
        return m_instance.get();
    }
    bool ran() const { return m_ran; }
    const LimiterPriming &priming() const { return m_priming; }

    friend void swap(PrimedLimiter &a, PrimedLimiter &b) noexcept;

private:
    LspInstance m_instance;
    LimiterPriming m_priming;
    bool m_ran = false;
};

} // namespace zolv::session::graph
