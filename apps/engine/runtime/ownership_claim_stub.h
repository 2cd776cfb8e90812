#pragma once

#include "core/audio/engine/ownership/ownership_word.h"

#include <cstdint>
#include <memory>

namespace zolv::engine {

// The shared holder of the audio ownership word.
struct RunSafety
{
    AudioOwnershipWord word{ownership::kInitialWord};
};

// The Runtime's view of the ownership word, as far as construction and the gates use it.
class AudioOwnershipClaim
{
public:
    explicit AudioOwnershipClaim(std::shared_ptr<RunSafety> safety) : m_safety(std::move(safety)) {}

    // Sets the rotation mark with a fresh owner token; the new stamp's sequence is taken.
    AudioOwnershipResult stamp()
    {
        const AudioOwnershipResult result =
            transitionAudioOwnership(m_safety->word, ownership::kRotationMark, false, std::nullopt, false);
        if (result.succeeded() && m_sequence != UINT64_MAX)
            ++m_sequence;
        return result;
    }

    std::uint64_t sequence() const { return m_sequence; }

private:
    std::shared_ptr<RunSafety> m_safety;
    std::uint64_t m_sequence = 0;
};

} // namespace zolv::engine
