#pragma once

#include "apps/engine/bindings/output_binding_plan.h"

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <functional>

namespace zolv::platform {
class EndpointTransport;
}

namespace zolv::engine {

// The virtual endpoint transport as a binding change drives it. Main thread.
class VirtualSlotTransport
{
public:
    virtual ~VirtualSlotTransport() = default;
    virtual bool isRunning() const = 0;
    // Connects and negotiates; with only the live slot in `slotMask` a live-only link is allowed.
    virtual bool start(std::uint32_t slotMask, QString &error) = 0;
    // Marks the link stopping without waiting.
    virtual void requestStop() = 0;
    virtual bool slotReady(int slot) const = 0;
    // The recording endpoint the service names for the slot; empty when none.
    virtual QString slotEndpointId(int slot) const = 0;
    virtual bool supportsSelectiveReset() const = 0;
    // Each waits for the service's confirmation; false when none came.
    virtual bool resetSlots(std::uint32_t slotMask) = 0;
    virtual bool resyncReturn() = 0;
    // The negotiated protocol (the status's "protocol"), 0 when not connected.
    virtual int protocol() const = 0;
    // What the audio engine is handed.
    virtual platform::EndpointTransport *native() = 0;
};

// The running audio engine as a binding change reaches it: each call is one acknowledged command.
class OutputBindingEngine
{
public:
    virtual ~OutputBindingEngine() = default;
    // Hands the engine the transport (null: none) with the slot description.
    virtual bool attachTransport(platform::EndpointTransport *transport, const VirtualSlotMixKeys &slotKeys,
                                 QString &error) = 0;
    // Validates the entries, opens their paths, runs `precommit` (may refuse) and posts the plan
    // with the transport and slot description.
    virtual bool applyEntries(const std::vector<OutputClaim> &entries, platform::EndpointTransport *transport,
                              const VirtualSlotMixKeys &slotKeys, const std::function<bool()> &precommit,
                              QString &error) = 0;
    virtual void latchAudioFault(const QString &message) = 0;
};

// One binding change on a running engine: brings the transport to the slots the plan binds, checks
// the routes, clears the old audio of changed slots, applies the entries and, on a refusal, gives the
// engine its old slot description back. A transport started here and refused before the engine saw
// the plan is stopped again; a running one is never stopped.
struct VirtualSlotHandover {
    OutputBindingEngine &engine;
    VirtualSlotTransport &transport;
    // The route check over the working bindings, against this transport's slot endpoints.
    std::function<bool(QString &error)> validateRoutes;
    // Whether the slot's recording endpoint is among the inventory's inputs.
    std::function<bool(int slot)> inputSlotPresent;

    // `current`: the description last accepted. On true, `accepted` holds the new one.
    bool apply(const OutputBindingPlan &plan, const VirtualSlotMixKeys &current, const std::function<bool()> &precommit,
               VirtualSlotMixKeys &accepted, QString &error) const;
};

// Whether the transport's slot is ready and its recording endpoint is one of the inventory's inputs
// (compared without regard to case).
bool virtualInputSlotPresent(const VirtualSlotTransport *transport, const QJsonObject &inventory, int slot);

} // namespace zolv::engine
