#pragma once

#include "core/session/modules/module_processor.h"
#include "effects/free/free_effect_values.h"
#include "effects/free/free_equalizer8.h"
#include "effects/free/free_input_stage.h"
#include "effects/free/free_stereo_position.h"
#include "effects/free/free_voice_delay.h"

#include <memory>

namespace zolv::freefx {

// Runs one free built-in effect ("free.input", "free.stereo_position", "free.equalizer8" or
// "free.voice_delay") as a graph module. The parameters live in one vector of 176 values indexed
// by manifest event id; every value is checked before a kernel sees it, events are applied at
// their frame offsets (checked as a whole on a trial copy first), and the state is a small
// compact JSON document {"schemaVersion": 1, "typeId": ..., "values": [176 numbers]}.
//
// Thread: construction, prepare and restoreState where the graph is built; process, reset and
// timing on the engine thread, without allocation or locks; saveState on the control side. The
// owner serialises all calls.
class ModuleAdapter final : public modules::Processor {
public:
    static constexpr std::size_t kMaxStateBytes = 16384;
    static constexpr std::size_t kMaxEvents = 64;
    // Status words of the timing record after a refused block.
    static constexpr std::uint32_t kBlockRefused = 2;
    static constexpr std::uint32_t kEventsRefused = 3;
    static constexpr std::uint32_t kKernelFailed = 5;

    // Type index 0..3 (FreeEffectType); the type's defaults, 48 kHz stereo until prepared.
    explicit ModuleAdapter(std::uint32_t type);
    ~ModuleAdapter() override;

    bool prepare(const modules::ModuleFormat &format, QByteArray &error) override;
    bool process(const modules::ModuleBlock &block, const session::ParameterEvent *events,
                 std::size_t eventCount) override;
    void reset() override;
    modules::ModuleTiming timing() const override { return m_timing; }
    QByteArray saveState() const override;
    bool restoreState(const QByteArray &state, QByteArray &error) override;

    std::uint32_t type() const { return static_cast<std::uint32_t>(m_type); }
    const FreeEffectValues &values() const { return m_values; }
    bool isPrepared() const { return m_prepared; }

private:
    bool validateValues(const FreeEffectValues &values) const;
    bool applyValues(const FreeEffectValues &values);
    void releaseKernels();
    void resetState();
    bool eventsValid(const session::ParameterEvent *events, std::size_t eventCount, std::uint64_t frames) const;
    template <typename Kernel>
    bool run(Kernel &kernel, const modules::ModuleBlock &block, const session::ParameterEvent *events,
             std::size_t eventCount);

    FreeEffectType m_type;
    FreeEffectValues m_values;
    modules::ModuleFormat m_format{48000, 2, 512};
    modules::ModuleTiming m_timing;
    std::unique_ptr<FreeInputStage> m_input;
    std::unique_ptr<FreeStereoPosition> m_stereoPosition;
    std::unique_ptr<FreeEqualizer8> m_equalizer;
    std::unique_ptr<FreeVoiceDelay> m_voiceDelay;
    bool m_prepared = false;
};

} // namespace zolv::freefx
