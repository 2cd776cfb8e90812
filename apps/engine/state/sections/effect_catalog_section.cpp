#include "apps/engine/state/sections/effect_catalog_section.h"

#include "apps/engine/state/sections/effect_catalog_state.h"

namespace zolv::engine {

const QJsonObject &EffectCatalogSection::section(const QJsonObject &catalog, const QJsonObject &plugins,
                                                 const QJsonObject &sessionDocument)
{
    const bool thirdPartyAvailable = thirdPartyPluginsAvailable(plugins);
    // The process-wide catalog and an unedited session document are the same shared objects as
    // before, so these comparisons are usually a pointer's.
    const bool sameCatalog = m_builds > 0 && thirdPartyAvailable == m_thirdPartyAvailable && catalog == m_catalog;
    if (sameCatalog && sessionDocument == m_sessionDocument)
        return m_section;
    QStringList missingTypes = missingEffectTypes(catalog, sessionDocument);
    m_sessionDocument = sessionDocument;
    if (sameCatalog && missingTypes == m_missingTypes)
        return m_section;
    m_section = effectCatalogState(catalog, plugins, sessionDocument);
    m_catalog = catalog;
    m_thirdPartyAvailable = thirdPartyAvailable;
    m_missingTypes = std::move(missingTypes);
    ++m_builds;
    return m_section;
}

} // namespace zolv::engine
