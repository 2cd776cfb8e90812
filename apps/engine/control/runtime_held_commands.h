#pragma once

#include "apps/engine/control/held_routing_write.h"
#include "apps/engine/thread_handover/owner_thread_mailbox.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace zolv::engine {

struct DeferredBindingCommand;

// A client's commands held by the Runtime (runtime_deferred_opening.cpp, runtime_held_routing_write.cpp):
// the binding command whose devices open on the pool, and the routing writes held on the settings
// writer with the requests behind them. Main thread only; the mailbox takes from pool threads.
struct RuntimeHeldCommands {
    using OpenedBinding = std::shared_ptr<DeferredBindingCommand>;
    RuntimeHeldCommands(std::function<void(OpenedBinding)> take, std::function<void(OpenedBinding)> abandon)
        : openedDeferredBindings{std::move(take), std::move(abandon)}
    {
    }

    std::shared_ptr<DeferredBindingCommand> deferredBinding;
    std::uint64_t deferredBindingCount = 0;
    RoutingWriteGate routingWriteGate;
    // Held commands whose devices opened on the pool come back here; one that comes back once the
    // Runtime is going gives its paths up off this thread.
    OwnerThreadMailbox<std::shared_ptr<DeferredBindingCommand>> openedDeferredBindings;
};

} // namespace zolv::engine
