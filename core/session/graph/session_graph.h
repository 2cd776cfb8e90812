#pragma once

#include "core/session/graph/graph_spec.h"
#include "core/session/graph/session_error.h"

#include <cstdint>

namespace zolv::session {

// The running audio graph of one session. The data core needs only its static validation,
// which the document check shares with graph creation; the graph itself is built by the audio
// engine.
class SessionGraph {
public:
    // Whether the description can be built at this sample rate and block capacity. Stops at the
    // first fault; when error is given it is set to ok first and then to the fault's code.
    // Changes nothing, allocates nothing and never throws; any thread.
    static bool validate(const GraphSpec &description, std::uint32_t sampleRate, std::uint64_t blockCapacity,
                         Error *error = nullptr);
};

} // namespace zolv::session
