/*
 * Takes a binding change through fixed steps: start the link if the plan needs one and none runs,
 * check the granted slots and the routes, clear the changed slots, then hand the entries to the
 * engine. The caller's accepted description is written at the very end, so a false return leaves
 * it as it was. Failed engine attaches and a failed clear are latched as audio faults; the other
 * refusals just fill in the error.
 */
#include "apps/engine/bindings/virtual_slot_handover.h"

#include "apps/engine/state/sections/bindings_state.h"

namespace zolv::engine {

namespace {

const QString kSlotNotGranted = QStringLiteral("当前驱动未提供所选虚拟输出槽；请使用签名的五槽驱动");
const QString kSlotClearFailed = QStringLiteral("变更槽的旧音频清空失败，已静音受影响槽；其它输出继续运行");
// A mask rather than a slot index: bit 0 alone.
constexpr std::uint32_t kLiveSlotOnly = 1;

} // namespace

bool VirtualSlotHandover::apply(const OutputBindingPlan &plan, const VirtualSlotMixKeys &current,
                                const std::function<bool()> &precommit, VirtualSlotMixKeys &accepted,
                                QString &error) const
{
    const bool wasRunning = transport.isRunning();
    const bool startsHere = plan.slotMask != 0 && !wasRunning;
    if (startsHere) {
        // The engine must not write a link that is being set up.
        if (!engine.attachTransport(nullptr, VirtualSlotMixKeys{}, error)) {
            engine.latchAudioFault(error);
            return false;
        }
        if (!transport.start(plan.slotMask, error))
            return false;
    }
    for (int slot = 0; slot < int(kVirtualOutputSlots); ++slot) {
        if (((plan.slotMask >> slot) & 1u) && !transport.slotReady(slot)) {
            error = kSlotNotGranted;
            if (!wasRunning)
                transport.requestStop();
            return false;
        }
    }
    // A slot whose recording endpoint is not among the inputs gets key 0, even when the plan names
    // a mix for it.
    VirtualSlotMixKeys next = plan.slotMixKeys;
    for (int slot = 0; slot < int(kVirtualOutputSlots); ++slot)
        if (!inputSlotPresent(slot))
            next[std::size_t(slot)] = 0;
    if (!validateRoutes(error)) {
        if (startsHere)
            transport.requestStop();
        return false;
    }

    std::uint32_t changed = 0;
    // With current keys 7, 9, 0 and next keys 7, 4, 0, changed becomes binary 10 and transitional
    // 7, 0, 0: slot 0 keeps its key while slot 1 is cleared.
    VirtualSlotMixKeys transitional = current;
    for (int slot = 0; slot < int(kVirtualOutputSlots); ++slot) {
        if (next[std::size_t(slot)] != current[std::size_t(slot)]) {
            changed |= 1u << slot;
            transitional[std::size_t(slot)] = 0;
        }
    }
    const bool running = transport.isRunning();
    if (changed != 0 && wasRunning) {
        // The engine stops writing the changed slots before their old audio is cleared.
        if (!engine.attachTransport(transport.native(), transitional, error)) {
            engine.latchAudioFault(error);
            return false;
        }
        bool cleared = false;
        // Without selective reset, protocol 1 can resync if slot 0 alone changed; any other set
        // leaves cleared false and the change is refused.
        if (transport.supportsSelectiveReset())
            cleared = transport.resetSlots(changed);
        else if (changed == kLiveSlotOnly && transport.protocol() == 1)
            cleared = transport.resyncReturn();
        if (!cleared) {
            error = kSlotClearFailed;
            engine.latchAudioFault(error);
            return false;
        }
    }
    if (!engine.applyEntries(plan.entries, running ? transport.native() : nullptr, next, precommit, error)) {
        // The caller's error keeps the reason of the refusal; a failed restore is latched with its
        // own message.
        if (running) {
            QString restoreError;
            if (!engine.attachTransport(transport.native(), current, restoreError))
                engine.latchAudioFault(restoreError);
        }
        return false;
    }
    accepted = next;
    return true;
}

bool virtualInputSlotPresent(const VirtualSlotTransport *transport, const QJsonObject &inventory, int slot)
{
    if (!transport || slot < 0 || slot >= int(kVirtualOutputSlots) || !transport->slotReady(slot))
        return false;
    return inventoryListsInput(inventory, transport->slotEndpointId(slot));
}

} // namespace zolv::engine
