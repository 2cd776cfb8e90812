#pragma once

#include "platform/host/audio/interfaces/audio_stream.h"
#include "platform/host/timing/event.h"
#include "platform/host/vocabulary/hresult.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

namespace zolv::platform::host {

// Loopback capture: the playback of one render endpoint (before its mute), or of one process tree,
// or of everything but one process tree. Streams are 48 kHz interleaved stereo float only.
//
// Thread use: every member may be called from any thread; the clients handed out belong to the
// thread that took them.

inline constexpr HRESULT E_PENDING = hresultValue(0x8000000Au);
inline constexpr std::uint32_t AUDCLNT_STREAMFLAGS_LOOPBACK = 0x00020000;
inline constexpr std::uint32_t AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY = 0x08000000;
inline constexpr std::uint32_t AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM = 0x80000000;

enum class LoopbackMode : std::uint32_t { IncludeTree = 0, ExcludeTree = 1 };

// The render endpoint argument of a process loopback that records whatever endpoint is the default
// for playback, following the default as it changes. An empty id records the target's playback on
// every endpoint.
inline constexpr std::u16string_view kDefaultRenderEndpoint = u"@default-render";

// The record an asynchronous process-loopback activation completes into. It is shared, so a
// completion that arrives after the caller gave up still writes into a live record. The completer
// stores the client, then the result, then sets the event.
struct LoopbackActivation {
    Event completed{EventReset::Automatic};
    std::atomic<HRESULT> result{E_PENDING};
    std::unique_ptr<AudioClient> client;
};

class AudioLoopback
{
public:
    virtual ~AudioLoopback() = default;
    // Starts activating a process-loopback client that records the target's playback on the render
    // endpoint `renderEndpointId` (empty: on every endpoint; kDefaultRenderEndpoint: on the default
    // one); a failure of the call itself is returned at once, the activation's own outcome arrives in
    // the record.
    virtual HRESULT activateProcessLoopback(std::uint32_t pid, LoopbackMode mode, std::u16string_view renderEndpointId,
                                            std::shared_ptr<LoopbackActivation> activation) = 0;
    // A loopback client on a render endpoint: 0x80070490 when unknown, or the failure.
    virtual HRESULT activateEndpointLoopback(std::u16string_view endpointId, std::unique_ptr<AudioClient> &client) = 0;
    // Process loopback works whatever the system version says (a sound server that captures each
    // playback stream on its own); false: the system version decides.
    virtual bool capturesProcessesByItself() const { return false; }
};

} // namespace zolv::platform::host
