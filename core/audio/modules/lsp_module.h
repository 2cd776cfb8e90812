#pragma once

#include "core/audio/modules/lsp_library.h"
#include "core/audio/modules/lsp_parameter_value.h"
#include "core/session/modules/module_processor.h"

#include <QByteArray>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The session graph's module for one effect of the LSP family ("oss.compressor", "oss.limiter",
// "oss.equalizer" …): one instance of the DSP-module library, adapted to the module format (mono
// or stereo), sample-accurate parameter events, the timing record and a saved state.
//
// Bulk changes (restoreState, applyParameters, the matcher's learning settings) build a complete
// replacement instance beside the running one, carry the current values and the matcher's
// profiles into it, prime it, and swap it in only when every step succeeded; a failed change
// leaves the running instance untouched.
//
// Threads: used by one thread at a time. Construction, prepare, restoreState, applyParameters,
// saveState, currentParameters, readMesh and learnMatcherReference allocate and run on control or
// pool threads; process, reset and timing are real-time safe and run on the thread that owns the
// graph.

namespace zolv::opensource {

class LspModule final : public zolv::modules::Processor
{
public:
    // No library instance is made before prepare. The state, when not empty, is restored in
    // prepare; then the parameters are applied.
    LspModule(std::string typeId, std::vector<LspParameterValue> parameters, QByteArray state,
              const LspLibrary &library = installedLspLibrary());
    ~LspModule() override;

    LspModule(const LspModule &) = delete;
    LspModule &operator=(const LspModule &) = delete;

    bool prepare(const zolv::modules::ModuleFormat &format, QByteArray &error) override;
    bool process(const zolv::modules::ModuleBlock &block, const zolv::session::ParameterEvent *events,
                 std::size_t eventCount) override;
    void reset() override;
    zolv::modules::ModuleTiming timing() const override;
    QByteArray saveState() const override;
    bool restoreState(const QByteArray &state, QByteArray &error) override;

    // Applies the values, in order, on a replacement instance that starts from the running
    // values. A value the parameter's range would change is refused.
    bool applyParameters(const std::vector<LspParameterValue> &parameters, QByteArray &error);
    // Every parameter but "bypass" with its current value; empty without an instance.
    std::vector<LspParameterValue> currentParameters() const;
    // The rows of a mesh the module publishes; empty when it has none or it is implausibly large.
    std::vector<std::vector<float>> readMesh(const char *meshId) const;

    // Matcher only: learns the reference recording at referencePath and the voice (interleaved
    // stereo, at least one second) into the instance's profiles, offline. Setting the lowest bit
    // of *cancel from another thread stops it with "Cancelled". Runs on a pool thread.
    bool learnMatcherReference(const std::string &referencePath, const float *voice, std::uint64_t frames,
                               const std::atomic<std::uint8_t> *cancel, QByteArray &error);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace zolv::opensource
