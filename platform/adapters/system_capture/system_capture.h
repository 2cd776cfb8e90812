#pragma once

#include "platform/adapters/loopback_capture.h"
#include "platform/host/timing/event.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace zolv::platform {

// What the system capture reads from and reports through the capture that runs it.
struct SystemCaptureOwner {
    host::Services &services;
    OriginalRouteWatchRegistry &watches;
    host::Event &stopEvent;
    // Set by every new selection (the revision is raised first).
    host::Event &selectionChanged;
    std::atomic<std::int32_t> &state;
    std::atomic<std::int32_t> &lastHresult;
    const std::atomic<std::uint64_t> &requestedRevision;
    std::atomic<std::uint64_t> &appliedRevision;
    const std::atomic<std::shared_ptr<const std::vector<std::uint32_t>>> &selection;
};

// The system capture of an exclude-tree target (the engine's own tree): everything the system
// plays but the engine and the processes of the owner's selection, and while `routeHeld` only what
// reaches the held endpoint. Without a selection or a route filter it is one inner capture of what
// plays on the default render endpoint (the new one once the default changes), whose state the pump
// mirrors, waking only when that state or the selection changes;
// otherwise a plan of one include-tree capture per playing tree, mixed every 5 ms into blocks of
// 240 frames. A new selection rebuilds the mode; the owner sees state 1 until it captures again.
// Runs on the owner's capture thread until the stop event, a sink refusal or a failure.
void runSystemCapture(const LoopbackCapture::Target &target, LoopbackCapture::Sink sink, void *user,
                      SystemCaptureOwner &owner);

} // namespace zolv::platform
