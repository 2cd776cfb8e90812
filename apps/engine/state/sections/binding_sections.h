#pragma once

#include "apps/engine/state/sections/bindings_state.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <array>
#include <cstdint>
#include <vector>

namespace zolv::engine {

// "previewSelection", "sessionBindings" and "sourceBindings" as the state documents carry them,
// built again only when something they read changed and handed out as the same objects otherwise.
// Of the engine's status report they read only which endpoints it reports and whether each is
// connected: its readings, new in every report, are not compared.
//
// Thread use: the Runtime's main thread.
class BindingSections
{
public:
    struct Sections {
        QJsonObject previewSelection;
        QJsonArray sessionBindings;
        QJsonArray sourceBindings;
    };

    // The three sections for these inputs.
    const Sections &sections(const BindingsInputs &inputs);
    // How many times the sections were built (not handed out again) so far.
    int builds() const { return m_builds; }

    // What the sections read of their inputs, the engine's report reduced to its endpoints.
    struct Reading {
        struct Output {
            QJsonValue deviceId;
            QJsonValue left;
            QJsonValue right;
            bool monitor = false;
            bool connected = false;
            bool operator==(const Output &) const = default;
        };
        struct Input {
            QJsonValue deviceId;
            QJsonValue source;
            bool connected = false;
            bool operator==(const Input &) const = default;
        };

        QJsonArray savedOutputBindings;
        QJsonArray activeOutputBindings;
        QJsonObject savedPreviewOutput;
        QJsonObject activePreviewOutput;
        QJsonArray savedInputBindings;
        QJsonArray activeInputBindings;
        bool audioRunning = false;
        QJsonObject sessionDocument;
        float previewGain = 1.0f;
        bool previewMuted = false;
        bool previewLive = false;
        QString previewMixId;
        std::array<std::uint64_t, 5> slotMixKeys{};
        std::array<bool, 5> virtualInputSlotsPresent{};
        std::vector<Output> reportedOutputs;
        std::vector<Input> reportedInputs;
        bool virtualOutputFailed = false;

        // The containers compare their shared data first: unchanged copies cost a pointer's comparison.
        bool operator==(const Reading &) const = default;
    };
    static Reading readingOf(const BindingsInputs &inputs);

private:
    Reading m_reading;
    bool m_built = false;
    Sections m_sections;
    int m_builds = 0;
};

} // namespace zolv::engine
