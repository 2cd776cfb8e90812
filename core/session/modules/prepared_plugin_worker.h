#pragma once

#include <cstdint>

namespace zolv::session {

// What a graph description needs to know of the isolated plug-in worker attached to a hosted
// plug-in effect: the format the worker was prepared for. The isolated plug-in implements it;
// the graph validation compares these with the graph's rate, block capacity and the effect's
// sidechain and declared latency.
class PreparedPluginWorker {
public:
    virtual ~PreparedPluginWorker() = default;

    virtual std::uint32_t sampleRate() const = 0;
    virtual std::uint64_t quantum() const = 0; // block capacity in frames
    virtual bool hasSidechain() const = 0;
    virtual std::uint32_t latencyFrames() const = 0; // transport plus plug-in latency
};

} // namespace zolv::session
