#pragma once

#include "lib/dsp-modules/module_metadata.h"
#include "lib/dsp-modules/plugin_slot.h"
#include "lib/dsp-modules/port_glide.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

// One headless module instance behind a zolv_lsp handle: the module's ports with their buffers
// and values, and the running LV2 instance.
//
// The module keeps a second, fresh LV2 instance on standby. LSP's modules cannot drop their signal
// history in place, so reset() swaps the fresh one in (it takes the current control values at the
// next process call, as a newly created instance would) and StandbyRefresher makes the next fresh
// one on its own thread. reset() never waits for that: when no fresh instance is ready yet, the
// reset is recorded and carried out at the start of the first process call after one is, and
// until then the running instance goes on processing (no gap, no silence).
//
// A level, ratio or frequency set while the instance runs slides to its new value (PortGlide):
// while one slides, a process call runs the instance kGlidePieceFrames at a time, each piece with
// the values moved on by its length. A fresh instance (new, or swapped in by a reset) hears the
// set values at once.
//
// Threads: one thread at a time drives the instance (process, set, get, validate, reset and the
// queries); process, set and reset allocate nothing, take no lock and make no system call.
// refreshStandby runs on the refresher's thread; wantsStandby and resetPending may be read from
// any thread.

namespace zolv::lsp {

class Headless
{
public:
    // Null for a refused format, an unknown or missing type, a module without two audio inputs
    // and exactly two audio outputs, or any failure while building.
    static std::unique_ptr<Headless> create(const char *typeId, std::int32_t sampleRate,
                                            std::uint32_t maxBlockFrames);
    ~Headless();

    Headless(const Headless &) = delete;
    Headless &operator=(const Headless &) = delete;

    const ModuleMetadata &metadata() const { return *metadata_; }

    // 1 when the block was processed and its output is finite; 0 otherwise (see zolv_lsp.h).
    std::int32_t process(const float *input, const float *sidechain, float *output,
                         std::uint32_t frames);
    std::uint32_t latency() const { return latency_; }
    std::int64_t tail() const { return tail_; }
    bool reset();

    bool set(const char *portId, float value);
    bool get(const char *portId, float *value) const;
    bool validate(const char *portId, float value) const;

    // Refresher side: replaces a standby that a reset took into use by a fresh instance.
    void refreshStandby();
    // The standby was taken into use (or its creation failed and a retry is asked for).
    bool wantsStandby() const;
    // A reset waits for a fresh standby.
    bool resetPending() const { return resetPending_.load(std::memory_order_acquire); }
    bool standbyReady() const;

private:
    enum class StandbyState : std::uint32_t { Ready, Used, Refreshing, Failed };

    struct PortRecord {
        std::vector<float> buffer; // maxBlock samples for audio ports, empty otherwise
        float value = 0.0f;        // the value set (what get reads)
        PortGlide glide;           // control ports: the value the instance hears
    };

    Headless(const ModuleMetadata &metadata, double sampleRate, std::uint32_t maxBlockFrames);
    bool build();
    void connectAudio(PluginSlot &slot, std::uint32_t offset = 0);
    // Writes the heard control values into the running instance; true when one still slides.
    bool writeControls(std::uint32_t frames);
    void runPieces(std::uint32_t frames);
    void swapInStandby();
    void askForStandby();
    void applyPendingReset();
    void clearRunningState();
    const PortMetadata *controlPort(const char *portId) const;

    const ModuleMetadata *metadata_;
    double sampleRate_;
    std::uint32_t maxBlock_;
    std::vector<PortRecord> records_; // parallel to metadata().ports()
    std::vector<std::uint32_t> audioIns_;
    std::vector<std::uint32_t> audioOuts_;
    std::vector<std::uint32_t> meters_;

    std::unique_ptr<PluginSlot> active_;
    std::unique_ptr<PluginSlot> standby_;
    std::atomic<StandbyState> standbyState_{StandbyState::Ready};
    std::atomic<bool> resetPending_{false};
    bool activeHasHistory_ = false; // the active instance has processed frames since it was fresh

    std::uint64_t frameCounter_ = 0;
    std::uint32_t latency_ = 0;
    std::int32_t tail_ = 0; // LSP's modules report no tail
    bool registered_ = false;
};

} // namespace zolv::lsp
