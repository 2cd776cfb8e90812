#pragma once

#include <QJsonObject>
#include <QStringList>

namespace zolv::engine {

// "effectCatalog" as every state document carries it, built once and handed out again for as long
// as what it is made of stays the same: the catalog itself, the live availability of hosted
// plug-ins and the effect types the session uses that the catalog lacks. The catalog is by far the
// largest section of the document and hardly ever changes, so the documents of successive pushes
// share one object (which also makes comparing two documents cheap).
//
// Thread use: the Runtime's main thread.
class EffectCatalogSection
{
public:
    // The section for these inputs: the one built before when they are unchanged, else a new one.
    const QJsonObject &section(const QJsonObject &catalog, const QJsonObject &plugins, const QJsonObject &sessionDocument);
    // How many times the section was built (not handed out again) so far.
    int builds() const { return m_builds; }

private:
    QJsonObject m_catalog;
    bool m_thirdPartyAvailable = false;
    QStringList m_missingTypes;
    QJsonObject m_sessionDocument; // the document the missing types were last looked up in
    QJsonObject m_section;
    int m_builds = 0;
};

} // namespace zolv::engine
