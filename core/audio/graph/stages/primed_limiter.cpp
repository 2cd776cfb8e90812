/*
 * Carries a library limiter together with its priming, and on destruction hands an instance that
 * has not run to the shared LimiterSpares.
 */
#include "core/audio/graph/stages/primed_limiter.h"

#include "core/audio/graph/build/limiter_spares.h"

#include <utility>

namespace zolv::session::graph {

PrimedLimiter::PrimedLimiter(LspInstance instance, const LimiterPriming &priming)
    : m_instance(std::move(instance)), m_priming(priming)
{
}

PrimedLimiter::~PrimedLimiter()
{
    // After a run the state no longer matches m_priming, so such an instance is left to its
    // deleter.
    if (m_instance && !m_ran)
        LimiterSpares::shared().keep(std::move(m_instance), m_priming);
}

PrimedLimiter::PrimedLimiter(PrimedLimiter &&other) noexcept
    : m_instance(std::move(other.m_instance)), m_priming(other.m_priming), m_ran(other.m_ran)
{
    other.m_ran = false;
}

// An exchange: whatever this one held leaves with `other`, so nothing is freed here.
PrimedLimiter &PrimedLimiter::operator=(PrimedLimiter &&other) noexcept
{
    // This must be the memberwise swap below; std::swap on whole objects would call this operator
    // again.
    swap(*this, other);
    return *this;
}

void swap(PrimedLimiter &a, PrimedLimiter &b) noexcept
{
    std::swap(a.m_instance, b.m_instance);
    std::swap(a.m_priming, b.m_priming);
    std::swap(a.m_ran, b.m_ran);
}

} // namespace zolv::session::graph
