// The matcher's reference learning: LspModule::learnMatcherReference.

#include "core/audio/modules/lsp_module.h"

#include "core/audio/modules/lsp_module_impl.h"

#include <algorithm>
#include <string>
#include <thread>

namespace zolv::opensource {

namespace {

// Only the lowest bit of the flag counts: 1 and 3 cancel, 2 does not. A null pointer means the run
// cannot be cancelled.
bool cancelled(const std::atomic<std::uint8_t> *cancel)
{
    return cancel != nullptr && (cancel->load(std::memory_order_acquire) & 1u) != 0;
}

} // namespace

// Runs the whole sequence on the calling thread and sleeps while it waits for the reference, so
// the caller blocks until it ends. The voice is interleaved stereo, 2 * frames floats, and must
// last a second: at 48 kHz that is 48000 frames. The steps depend on each other: settings,
// reference, voice analysis, match, then the check that both profiles exist.
bool LspModule::learnMatcherReference(const std::string &referencePath, const float *voice, std::uint64_t frames,
                                      const std::atomic<std::uint8_t> *cancel, QByteArray &error)
{
    Impl &m = *d;
    if (!m.isMatcher() || voice == nullptr || !m.instance || frames < m.format.sampleRate) {
        error = "Matcher requires at least one second of valid voice";
        return false;
    }
    const std::vector<LspParameterValue> learningSettings{
        {"in_src", 0.0f}, {"ref_src", 2.0f}, {"blend", 50.0f}, {"profile", 0.0f}, {"capture", 0.0f}, {"track", 0.0f},
    };
    if (!applyParameters(learningSettings, error))
        return false;
    const LspLibrary &library = *m.library;
    zolv_lsp_instance *handle = m.instance.get();
    if (library.setPath(handle, "file", referencePath.c_str()) != 1)
        return false;

    // The reference is loaded and analysed on the library's own thread; silent blocks let the
    // module take the result over.
    m.input.fill(0.0f);
    float ready = 0.0f;
    // The wait is bounded by the number of polls, and cancellation is looked at before each one.
    for (int poll = 0; poll < kReferenceReadyPolls; ++poll) {
        if (cancelled(cancel)) {
            error = "Cancelled";
            return false;
        }
        if (!m.processScratchBlock(handle))
            return false;
        // A failed query counts as not ready, so a stale level from an earlier poll cannot end the
        // wait.
        if (library.get(handle, "fprdy", &ready) != 1)
            ready = 0.0f;
        if (ready > kReferenceReadyLevel)
            break;
        std::this_thread::sleep_for(kReferenceReadyPause);
    }
    if (ready < kReferenceReadyLevel) {
        error = "Reference file did not yield a valid spectrum";
        return false;
    }

    library.set(handle, "limit", 1.0f);
    for (int band = 1; band <= kMatcherBandCount; ++band) {
        library.set(handle, ("amp_" + std::to_string(band)).c_str(), kMatcherBandAmplification);
        library.set(handle, ("red_" + std::to_string(band)).c_str(), kMatcherBandReduction);
    }

    // The voice is analysed only between this switch and the one after the loop that sets it back
    // to 0.
    library.set(handle, "profile", 1.0f);
    for (std::uint64_t start = 0; start < frames; start += m.maxBlock()) {
        if (cancelled(cancel)) {
            error = "Cancelled";
            return false;
        }
        // The last block takes what is left: 1000 frames with a maximum block of 512 run as 512
        // and 488.
        const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(m.maxBlock(), frames - start));
        if (library.process(handle, voice + 2 * start, nullptr, m.output.data(), count) != 1) {
            error = "Matcher analysis failed";
            return false;
        }
    }

    library.set(handle, "profile", 0.0f);
    // The switch stays at 1 for exactly one silent block and is then cleared; the blocks after it
    // give the module further processing time before the profiles are queried.
    library.set(handle, "match", 1.0f);
    m.input.fill(0.0f);
    if (!m.processScratchBlock(handle))
        return false;
    library.set(handle, "match", 0.0f);
    for (int block = 0; block < kMatcherSettleBlocks; ++block) {
        if (!m.processScratchBlock(handle))
            return false;
    }

    std::array<std::uint32_t, kProfileHeaderWords> header{};
    // Called without a value buffer, the query serves only to learn whether each profile exists; a
    // result of 0 means it does not, and the header is not used further.
    if (library.profileGet(handle, kStaticProfileIndex, header.data(), nullptr, 0) == 0
        || library.profileGet(handle, kReferenceProfileIndex, header.data(), nullptr, 0) == 0) {
        error = "Learned voice/reference profiles are incomplete";
        return false;
    }
    m.updateTiming();
    reset();
    return true;
}

} // namespace zolv::opensource
