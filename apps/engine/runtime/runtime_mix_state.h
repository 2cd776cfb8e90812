#pragma once

#include "core/session/settings/mix_settings.h"

#include <QByteArray>
#include <QString>

#include <memory>

namespace zolv::audio {
class VoiceChain;
}

namespace zolv::engine {

// The panel's mix settings with the control voice chain, the session's load flags and the preview's
// level and mix, as construction restores them (runtime_restore.cpp) and the commands change them
// (commands/, scenes/). Main thread only.
struct RuntimeMixState {
    session::MixSettings settings;
    std::unique_ptr<audio::VoiceChain> voiceChain;
    bool sessionLoaded = false;
    // The start read the stored configuration whole: bindings lost later leave whole scenes in memory.
    bool loadedWhole = false;
    float previewGain = 0.8f;
    bool previewMuted = false;
    QString previewMixId = QStringLiteral("mix-monitor");
    QByteArray freshWorkspaceBytes;
};

} // namespace zolv::engine
