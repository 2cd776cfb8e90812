#pragma once

#include "core/audio/smart_voice/pro_voice_processor.h"
#include "core/session/modules/module_processor.h"
#include "core/session/packages/smart_voice_settings.h"

#include <memory>

namespace zolv::engine {

// The module of the "pro.smartVoice" effect: one ProVoiceProcessor behind the graph's module
// contract. Its saved state is the Smart Voice settings document as compact JSON; a parameter
// change arrives as the restored state of a new module, never as an event.
//
// Thread: constructed, prepared and restored on the control side (or the device preparation
// thread); once the graph is installed, process, reset and timing run on the engine thread only.
// saveState reads only the settings, which change only in restoreState.
class SmartVoiceModule final : public modules::Processor {
public:
    // Values of ModuleTiming::status besides 0.
    static constexpr std::uint32_t kStatusBlockRefused = 2;
    static constexpr std::uint32_t kStatusProcessorError = 5;

    SmartVoiceModule();
    ~SmartVoiceModule() override;

    bool prepare(const modules::ModuleFormat &format, QByteArray &error) override;
    bool process(const modules::ModuleBlock &block, const session::ParameterEvent *events,
                 std::size_t eventCount) override;
    void reset() override;
    modules::ModuleTiming timing() const override { return m_timing; }
    QByteArray saveState() const override;
    bool restoreState(const QByteArray &state, QByteArray &error) override;

    const session::SmartVoiceSettings &settings() const { return m_settings; }

private:
    bool acceptsBlock(const modules::ModuleBlock &block, std::size_t eventCount) const;

    modules::ModuleFormat m_format{48000, 2, 512};
    session::SmartVoiceSettings m_settings;
    std::unique_ptr<audio::ProVoiceProcessor> m_processor;
    modules::ModuleTiming m_timing;
};

} // namespace zolv::engine
