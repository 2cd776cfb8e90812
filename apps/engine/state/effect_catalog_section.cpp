/*
 * Caches the effect catalog section and rebuilds it only when the catalog, third-party
 * availability or the list of missing effect types changes.
 */
#include "apps/engine/state/effect_catalog_section.h"

#include "apps/engine/state/effect_catalog_state.h"

namespace zolv::engine {

// The reference returned is to a member, so a later call that rebuilds the section changes what an
// earlier caller sees.
const QJsonObject &EffectCatalogSection::section(const QJsonObject &catalog, const QJsonObject &plugins,
                                                 const QJsonObject &sessionDocument)
{
    const bool thirdPartyAvailable = thirdPartyPluginsAvailable(plugins);
    // Computed on each call, since a session edit can bring in an unknown type while the catalog
    // stays equal.
    QStringList missingTypes = missingEffectTypes(catalog, sessionDocument);
    // The process-wide catalog is one shared object, so this comparison is usually a pointer's.
    if (m_builds > 0 && thirdPartyAvailable == m_thirdPartyAvailable && missingTypes == m_missingTypes
        && catalog == m_catalog)
        return m_section;
    m_section = effectCatalogState(catalog, plugins, sessionDocument);
    m_catalog = catalog;
    m_thirdPartyAvailable = thirdPartyAvailable;
    m_missingTypes = std::move(missingTypes);
    ++m_builds;
    return m_section;
}

} // namespace zolv::engine
