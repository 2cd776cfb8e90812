#pragma once

#include "core/session/settings/mix_settings.h"

#include <QJsonObject>

namespace zolv::engine {

// "monitor" or "live" as the state documents carry it: the mix target's settings as JSON, written
// again only when the settings changed and handed out as the same object otherwise.
//
// Thread use: the Runtime's main thread.
class TargetSettingsSection
{
public:
    const QJsonObject &section(const session::MixTargetSettings &settings);
    // How many times the section was written (not handed out again) so far.
    int builds() const { return m_builds; }

private:
    session::MixTargetSettings m_settings;
    QJsonObject m_section;
    int m_builds = 0;
};

} // namespace zolv::engine
