#include "apps/engine/faults/audio_routing_state.h"

namespace zolv::engine {

namespace {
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
    if (bindingRevision >= kLastExactRevision) {
        bindingsUsable = false;
        bindingError = QStringLiteral("绑定修订号已用尽，请重新启动程序");
        return;
    }
    ++bindingRevision;
}

} // namespace zolv::engine
