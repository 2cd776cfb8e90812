/*
 * Copies the saved bindings into a snapshot and advances the binding revision, closing the
 * bindings once the revision can grow no further.
 */
#include "apps/engine/faults/audio_routing_state.h"

namespace zolv::engine {

namespace {
// 2^53 - 1: up to here a double, and so a JSON number, holds each integer exactly.
constexpr std::uint64_t kLastExactRevision = (std::uint64_t(1) << 53) - 1;
}

RoutingBindingsSnapshot AudioRoutingState::savedSnapshot() const
{
    RoutingBindingsSnapshot snapshot;
    snapshot.routingInitialized = routingInitialized;
    snapshot.bindingsUsable = bindingsUsable;
    snapshot.bindingRevision = bindingRevision;
    snapshot.bindingError = bindingError;
    snapshot.sessionDocument = sessionDocument;
    snapshot.inputBindings = savedInputBindings;
    snapshot.outputBindings = savedOutputBindings;
    snapshot.previewOutput = savedPreviewOutput;
    return snapshot;
}

void AudioRoutingState::bumpBindingRevision()
{
    // A remembered arrival was planned against the bindings this change replaces.
    pendingMicrophoneArrival = QJsonObject();
    // At the limit the revision stays put and can no longer show a change, so bindingsUsable going
    // false has to.
    if (bindingRevision >= kLastExactRevision) {
        bindingsUsable = false;
        bindingError = QStringLiteral("设备绑定版本已耗尽，请重启引擎");
        return;
    }
    ++bindingRevision;
}

} // namespace zolv::engine
