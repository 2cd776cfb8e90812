#include "apps/engine/state/sections/target_settings_section.h"

#include "core/session/migration/target_settings.h"

#include <cstring>
#include <type_traits>

namespace zolv::engine {

static_assert(std::is_trivially_copyable_v<session::MixTargetSettings>);

const QJsonObject &TargetSettingsSection::section(const session::MixTargetSettings &settings)
{
    // Byte-equal settings are equal settings; settings equal in value but not in bytes (a negative
    // zero, padding) only cost one more writing.
    if (m_builds > 0 && std::memcmp(&settings, &m_settings, sizeof settings) == 0)
        return m_section;
    m_section = session::targetSettingsJson(settings);
    std::memcpy(static_cast<void *>(&m_settings), &settings, sizeof settings);
    ++m_builds;
    return m_section;
}

} // namespace zolv::engine
