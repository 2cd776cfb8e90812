#pragma once

#include <cstdint>

namespace zolv::session {

// The worker's running statistics as a comparison job watches them: a restart, a new stream, a
// late block, a missed callback or a callback gap means the compared audio is not comparable.
struct PluginStatistics {
    std::uint32_t restartFlags = 0;
    std::uint64_t streamGeneration = 0;
    std::uint64_t transportIdentity = 0; // from the worker's shared-memory header
    std::uint64_t lateBlocks = 0;
    std::uint64_t missedCallbacks = 0;
    std::uint8_t lastCallbackGap = 0;
    std::int32_t faultReason = 0;
};

// What the audio graph needs of the isolated plug-in worker attached to a hosted plug-in effect.
// The isolated plug-in implements it.
//
// The four format queries are what a graph description is checked against: the graph validation
// compares them with the graph's rate, block capacity and the effect's sidechain and declared
// latency (control side, any thread).
//
// The running queries are read by the graph's stage operations on the thread that runs the graph
// (the engine thread once installed) and must not block. Their defaults describe a worker with
// nothing running, so a worker that only carries its format needs no more.
class PreparedPluginWorker {
public:
    virtual ~PreparedPluginWorker() = default;

    virtual std::uint32_t sampleRate() const = 0;
    virtual std::uint64_t quantum() const = 0; // block capacity in frames
    virtual bool hasSidechain() const = 0;
    virtual std::uint32_t latencyFrames() const = 0; // transport plus plug-in latency

    // The worker's audio stream generation; it changes whenever the worker's stream restarts.
    virtual std::uint64_t streamGeneration() const { return 0; }
    // The instance's status code; the continuity tests of a graph change require 1.
    virtual std::int32_t status() const { return 0; }
    // Read together with status() by the continuity tests, which require it to be true.
    virtual bool workerFailed() const { return false; }
    // Tail of the hosted plug-in in frames.
    virtual std::uint64_t tailFrames() const { return 0; }
    // Marks the processing history invalid (a stage reset); must not block.
    virtual void invalidateHistory() {}
    // Whether the worker can take a block now, expecting this total latency (-1: any):
    // 0 ready, 2 transient (paused or still starting), 3 unusable.
    virtual std::int32_t readiness(std::int64_t expectedLatency) const
    {
        (void)expectedLatency;
        return 3;
    }
    // Processes interleaved stereo frames (in place when input equals output) with the sidechain
    // when given; a result below 2 counts as delivered, 0 means the output is the plug-in's.
    virtual std::int32_t process(const float *input, const float *sidechain, float *output, std::uint64_t frames,
                                 std::uint64_t streamGeneration)
    {
        (void)input;
        (void)sidechain;
        (void)output;
        (void)frames;
        (void)streamGeneration;
        return 2;
    }
    // Whether the worker's output can be used at all (running, not faulted).
    virtual bool usable() const { return false; }
    // The running statistics; must not block (read on the engine thread once per block).
    virtual void statistics(PluginStatistics &out) const
    {
        out = PluginStatistics{};
        out.streamGeneration = streamGeneration();
    }
};

} // namespace zolv::session
