#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>

namespace zolv::engine {

class SessionTransport;

// The Runtime's binding copies that the "previewSelection", "sessionBindings" and "sourceBindings"
// sections read: what is configured, what the running engine applied, and its status report.
struct BindingsInputs {
    QJsonArray savedOutputBindings;
    QJsonArray activeOutputBindings;
    QJsonObject savedPreviewOutput;
    QJsonObject activePreviewOutput;
    QJsonArray savedInputBindings;
    QJsonArray activeInputBindings;
    bool audioRunning = false;
    QJsonObject sessionDocument;
    QJsonObject engineStatus; // "outputs", "inputs", "virtualOutputFailed"
    float previewGain = 1.0f;
    bool previewMuted = false;
    bool previewLive = false;
    QString previewMixId;
    // fnv1a64 of the mix each virtual slot carries (0: unassigned).
    std::array<std::uint64_t, 5> slotMixKeys{};
    // The virtual slot is reported by the endpoint transport and present as an input device.
    std::function<bool(int)> virtualInputSlotPresent;
};

// Virtual slot 0..4 is reported ready by the session's endpoint transport and its endpoint is one of
// the inventory's inputs ("nativeId", compared without regard to case).
bool virtualInputSlotPresent(const SessionTransport *transport, const QJsonObject &inventory, int slot);
// One of the inventory's inputs has this "nativeId", compared without regard to case.
bool inventoryListsInput(const QJsonObject &inventory, const QString &nativeId);

// "previewSelection": where the local preview plays, which mix, whether its output is online.
QJsonObject outputBindingsState(const BindingsInputs &inputs);
// "sessionBindings": the configured output bindings whose mix exists, as the running engine applied them.
QJsonArray mixOutputsState(const BindingsInputs &inputs);
// "sourceBindings": the configured input bindings as the running engine applied them.
QJsonArray inputBindingsState(const BindingsInputs &inputs);

} // namespace zolv::engine
