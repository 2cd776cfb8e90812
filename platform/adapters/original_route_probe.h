#pragma once

#include "platform/adapters/application_scan.h"
#include "platform/adapters/audio_policy_reader.h"
#include "platform/adapters/process_identity.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace zolv::platform {

// Whether an application's process tree still plays to one render endpoint.
struct RouteProbeResult {
    enum Kind : std::int32_t { Follows = 0, Inconclusive = 1, RoutedElsewhere = 2, ProbeFailed = 3 };
    // The reasons; their words are LoopbackCapture::lastIngressFailure's.
    enum Reason : std::int32_t {
        None = 0,
        NoActiveSessions = 1,
        InvalidRequest = 2,
        Unsupported = 3,
        IdentityChanged = 4,
        IncompleteInventory = 5,
        PolicyUnavailable = 6,
        ExternalPreference = 7,
        ExternalSession = 8,
        IncompleteAudioSessions = 9,
    };

    std::int32_t kind = ProbeFailed;
    std::int32_t reason = InvalidRequest;
    std::int32_t activeSessions = 0; // kinds 0 and 2 only

    bool operator==(const RouteProbeResult &) const = default;
};

// What a caller probing many trees shares between the probes of one pass; each is optional.
// `sessions` is an active-session listing that the caller found complete; an empty `baseline`
// receives the tree the probe built first.
struct RouteProbeInputs {
    const AudioPolicyReader *reader = nullptr;
    const ProcessSnapshot *snapshot = nullptr;
    const std::vector<AudioSessionEntry> *sessions = nullptr;
    std::vector<ProcessRecord> *baseline = nullptr;
};

// Decides whether the tree rooted at (pid, image path, creation time) plays to `endpointId`: no
// member's render preference names another endpoint, and its active sessions all lie on that
// endpoint. Trees and preferences are read twice; anything that moves in between makes the
// verdict inconclusive. Never changes a preference.
RouteProbeResult probeOriginalRoute(std::uint32_t pid, std::u16string_view imagePath, std::uint64_t creationTime,
                                    std::u16string_view endpointId, const RouteProbeInputs &inputs = {});

} // namespace zolv::platform
