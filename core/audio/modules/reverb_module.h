#pragma once

#include "core/session/modules/module_processor.h"
#include "core/session/modules/reverb_parameter_table.h"

#include <QString>

#include <memory>
#include <utility>
#include <vector>

namespace zolv::opensource {

// The module of the effect type "oss.reverb": drives the feedback-delay-network reverb kernel in
// stereo (a mono format feeds both kernel inputs and hears their average), applies parameter
// events at their frame offsets by splitting the block, reports its tail and peaks, and saves its
// ten parameters as an 84-byte state ("ZRV", version 1, ten little-endian doubles).
//
// Thread: construction, prepare and restoreState on the control side (or where the graph is
// prepared); process, reset and timing on the engine thread, without allocation; saveState on the
// control side.
class ReverbModule final : public modules::Processor {
public:
    using InitialValues = std::vector<std::pair<QString, double>>;

    static constexpr std::size_t kStateSize = 84;
    static constexpr std::size_t kScratchFrames = 1024;

    // Nothing is checked here: prepare checks the initial values.
    explicit ReverbModule(InitialValues initialValues = {});
    ~ReverbModule() override;

    bool prepare(const modules::ModuleFormat &format, QByteArray &error) override;
    bool process(const modules::ModuleBlock &block, const session::ParameterEvent *events,
                 std::size_t eventCount) override;
    void reset() override;
    modules::ModuleTiming timing() const override;
    QByteArray saveState() const override;
    bool restoreState(const QByteArray &state, QByteArray &error) override;

    // The current parameter values in table order.
    std::array<double, session::kReverbParameterCount> values() const;

    static bool isValidValue(std::size_t index, double value);

private:
    struct Implementation;

    void applyParameters();
    void resetState();
    void render(const modules::ModuleBlock &block, std::uint64_t start, std::uint64_t end);

    std::unique_ptr<Implementation> m_impl;
};

} // namespace zolv::opensource
