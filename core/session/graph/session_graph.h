#pragma once

#include "core/session/graph/graph_spec.h"
#include "core/session/graph/session_error.h"

#include <cstdint>
#include <memory>

namespace zolv::session {

// The running audio graph of one session: its sources, channels, sends and mixes with their
// effect stages, built from a GraphSpec for one sample rate and block capacity with every buffer
// sized up front.
//
// The data core defines only the static validation, which the document check shares with graph
// creation; creation, destruction and the built graph belong to the audio graph library
// (core/audio/graph), which callers of create link.
//
// Threads: validate runs on any thread. create and the destructor run on the control-side thread
// that builds or frees the graph. A built graph is used by one thread at a time: its owner while
// it is private, the engine thread once installed; nothing inside it is locked.
class SessionGraph {
public:
    // The built stages, buffers and meters (core/audio/graph/build/graph_implementation.h).
    struct Impl;

    // Whether the description can be built at this sample rate and block capacity. Stops at the
    // first fault; when error is given it is set to ok first and then to the fault's code.
    // Changes nothing, allocates nothing and never throws; any thread.
    static bool validate(const GraphSpec &description, std::uint32_t sampleRate, std::uint64_t blockCapacity,
                         Error *error = nullptr);

    // Builds a graph from its own copy of the description (the caller's copy is never changed):
    // derives the low-latency monitor variants, validates, then builds every stage. Null on
    // failure with the code in *error; nothing half-built survives. Never throws.
    static std::unique_ptr<SessionGraph> create(const GraphSpec &description, std::uint32_t sampleRate,
                                                std::uint64_t blockCapacity, Error *error = nullptr);

    ~SessionGraph();
    SessionGraph(const SessionGraph &) = delete;
    SessionGraph &operator=(const SessionGraph &) = delete;

    // The graph's own copy of its (monitor-split) description.
    const GraphSpec &spec() const;
    Impl &implementation() { return *m_impl; }
    const Impl &implementation() const { return *m_impl; }

private:
    explicit SessionGraph(std::unique_ptr<Impl> implementation);

    std::unique_ptr<Impl> m_impl;
};

} // namespace zolv::session
