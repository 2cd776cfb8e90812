#include "apps/engine/state/sections/routing_readiness_section.h"

namespace zolv::engine {

const QJsonObject &RoutingReadinessSection::section(const RoutingReadinessFacts &facts)
{
    if (m_reusable && facts.audioRunning && sameValues(facts))
        return m_section;
    m_section = resolveRoutingReadiness(facts);
    ++m_builds;
    // The route check of a stopped engine reads live state beyond the facts.
    m_reusable = facts.audioRunning;
    if (m_reusable) {
        m_facts = facts;
        m_facts.validateRoutes = nullptr;
    }
    return m_section;
}

bool RoutingReadinessSection::sameValues(const RoutingReadinessFacts &facts) const
{
    // The containers compare their shared data first: unchanged bindings cost a pointer's comparison.
    return facts.discoveryReady == m_facts.discoveryReady && facts.configured == m_facts.configured
        && facts.effectiveInputBindings == m_facts.effectiveInputBindings
        && facts.effectiveOutputBindings == m_facts.effectiveOutputBindings
        && facts.effectivePreviewOutput == m_facts.effectivePreviewOutput
        && facts.automaticMonitorEndpoint == m_facts.automaticMonitorEndpoint && facts.inventory == m_facts.inventory
        && facts.interruptedWrite == m_facts.interruptedWrite;
}

} // namespace zolv::engine
