/*
 * Turns the fields of one scene target into settings paths and passes each to
 * applyMonitorSettings, stopping at the first refusal.
 */
#include "apps/engine/scenes/scene_target_settings.h"

#include "core/session/settings/monitor_settings.h"

namespace zolv::engine {

bool readSceneTargetSettings(const QJsonObject &target, const QString &targetName, session::MixSettings &mix,
                             QString &error)
{
    for (auto it = target.begin(); it != target.end(); ++it) {
        // A gain inside voice of the live target becomes live.voice.gain. A voice that is not an
        // object takes the other branch as live.voice, which leaves the verdict to
        // applyMonitorSettings.
        if (it.key() == QLatin1String("voice") && it.value().isObject()) {
            const QJsonObject voice = it.value().toObject();
            for (auto field = voice.begin(); field != voice.end(); ++field) {
                if (!session::applyMonitorSettings(targetName + QStringLiteral(".voice.") + field.key(), field.value(),
                                                   mix, error))
                    return false;
            }
        } else if (!session::applyMonitorSettings(targetName + QLatin1Char('.') + it.key(), it.value(), mix, error)) {
            return false;
        }
    }
    return true;
}

} // namespace zolv::engine
