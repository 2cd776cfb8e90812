#pragma once

#include "apps/engine/base/audio_ownership_claim.h"

#include <QtGlobal>

#include <atomic>
#include <memory>

namespace zolv::engine {

class QtAudioPath;
class WasapiAudio;

// The Runtime's audio side (runtime_lifecycle.cpp, runtime_device_work.cpp): the ownership word, the
// safety stop, the audio engine the device preparation created, the fallback path and the lifecycle
// flags. Main thread, but for the word and the safety-stop flag, which the audio threads read (atomics).
struct RuntimeAudioState {
    // Holds the audio ownership word, shared with the audio engine.
    AudioOwnershipClaim ownershipClaim;
    std::atomic<quint8> safetyStop{1};
    std::shared_ptr<WasapiAudio> engine;
    // The Qt Multimedia fallback path (qt_path/): its devices are held only while that path runs.
    std::unique_ptr<QtAudioPath> qtPath;
    bool startInProgress = false;
    bool running = false;
    bool userEmergency = false;
};

} // namespace zolv::engine
