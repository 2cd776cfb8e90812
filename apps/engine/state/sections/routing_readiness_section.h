#pragma once

#include "apps/engine/bindings/routing_readiness.h"

#include <QJsonObject>

namespace zolv::engine {

// "startupRouting" as the state documents carry it. While audio runs the report reads nothing but
// the facts' values (the route check is made only while audio is stopped), so it is built again only
// when one of them changed and handed out as the same object otherwise; while audio is stopped it
// is built every time.
//
// Thread use: the Runtime's main thread.
class RoutingReadinessSection
{
public:
    // The report for these facts.
    const QJsonObject &section(const RoutingReadinessFacts &facts);
    // How many times the report was built (not handed out again) so far.
    int builds() const { return m_builds; }

private:
    bool sameValues(const RoutingReadinessFacts &facts) const;

    RoutingReadinessFacts m_facts;
    bool m_reusable = false;
    QJsonObject m_section;
    int m_builds = 0;
};

} // namespace zolv::engine
