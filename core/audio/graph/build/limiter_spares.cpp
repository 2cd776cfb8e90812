/*
 * Passes primed limiters from one graph to another through a mutex-guarded vector: keep moves an
 * instance in, take moves a matching one out, and surplus instances are destroyed only after the
 * lock is released.
 */
#include "core/audio/graph/build/limiter_spares.h"

#include <algorithm>
#include <utility>

namespace zolv::session::graph {

LimiterSpares::LimiterSpares() : m_capacity(kDefaultCapacity) {}

LimiterSpares &LimiterSpares::shared()
{
    // Never destroyed: graphs freed while the process ends may still return their limiters, and
    // the library must not be asked to destroy instances after its own teardown.
    static LimiterSpares *const spares = new LimiterSpares();
    return *spares;
}

LspInstance LimiterSpares::take(const LimiterPriming &priming)
{
    std::lock_guard lock(m_mutex);
    // Runs from the back, so among equal primings the one kept last goes first.
    const auto spare = std::find_if(m_spares.rbegin(), m_spares.rend(),
                                    [&](const Spare &candidate) { return candidate.priming == priming; });
    if (spare == m_spares.rend())
        return {};
    LspInstance instance = std::move(spare->instance);
    // A reverse iterator's base() is one past its element, hence std::next: for index 2,
    // spare.base() gives 3.
    m_spares.erase(std::next(spare).base());
    return instance;
}

void LimiterSpares::keep(LspInstance instance, const LimiterPriming &priming)
{
    if (!instance)
        return;
    std::unique_lock lock(m_mutex);
    if (m_spares.size() >= m_capacity) {
        lock.unlock();
        instance.reset();
        return;
    }
    m_spares.push_back(Spare{priming, std::move(instance)});
}

void LimiterSpares::setCapacity(std::size_t capacity)
{
    // Outlives the lock below, so surplus instances are destroyed unlocked: capacity 3 with five
    // held moves out indices 3 and 4.
    std::vector<Spare> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_capacity = capacity;
        if (m_spares.size() > capacity) {
            dropped.assign(std::make_move_iterator(m_spares.begin() + std::ptrdiff_t(capacity)),
                           std::make_move_iterator(m_spares.end()));
            m_spares.resize(capacity);
        }
    }
}

std::size_t LimiterSpares::count() const
{
    std::lock_guard lock(m_mutex);
    return m_spares.size();
}

} // namespace zolv::session::graph
