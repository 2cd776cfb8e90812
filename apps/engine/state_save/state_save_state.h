#pragma once

#include "apps/engine/routing/retirement_pending.h"
#include "apps/engine/state_save/plugin_scene_store.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace zolv::engine {

inline constexpr std::size_t kPluginControlSlotCount = kControlReceiptSlotCount;
// Bit 31 of a close receipt's word: the control worker refuses every further task.
inline constexpr std::uint32_t kControlClosedBit = ControlCloseReceipt::kClosedWord;

// The close receipts of the plug-in control workers, shared with their threads; the main thread
// changes a word only by an atomic OR.
using PluginControlSlots = ControlReceiptSlots;

// Puts `receipt` into the slots unless it is there already; a slot is free when it is empty or its
// receipt is settled (word 0x80000000, resource byte clear: the worker has nothing left to do).
// False when all 64 are taken.
bool reservePluginControlSlot(PluginControlSlots &controlSlots, const std::shared_ptr<ControlCloseReceipt> &receipt);

// What the Runtime keeps of state saves besides the pending capture (which it shares with prepared
// session changes). Main thread only, apart from the close receipts and the store record.
struct StateSaveState
{
    // The running (or last) background scene store; it runs while set and not finished.
    std::shared_ptr<PluginSceneStore> activeSceneStore;
    // True while audio is being stopped: a failing shutdown capture then does not go on.
    bool audioStopping = false;
    // During a replay: the states are stored already or known not to be saved.
    bool replayStateStored = false;
    PluginControlSlots pluginControlSlots;
    bool controlSlotsExhausted = false;
    // Audio stops since start; with the plug-in control's reload generation it makes the Runtime's
    // plug-in generation.
    std::uint64_t audioStopGeneration = 0;
    // Runs on the pool thread as each store task begins (tests hold the store open with it).
    std::function<void()> storeTaskEntered;

    bool sceneStoreRunning() const { return activeSceneStore && !activeSceneStore->isFinished(); }
};

} // namespace zolv::engine
