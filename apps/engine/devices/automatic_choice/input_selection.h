#pragma once

#include "apps/engine/routing/routing_bindings_snapshot.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QString>

// The automatic choice of the microphone input after device changes. Only inputs that became
// available (or the input of a watched USB interface once it shows as duplex) may take the
// microphone over; an input that was there all along never does. The proposal is only a
// proposal: the arrival handling validates, applies and saves it.
// Main thread (with the rest of the device-change handling); the functions keep no state.

namespace zolv::engine {

// What the Runtime remembers of its automatic input choices between two inventories.
struct DeviceWorkSets {
    // Inputs that arrived while not yet eligible, so they still count as arrivals once they are.
    QSet<QString> pendingArrivalIds;
    // Eligible USB inputs (not one side of a duplex device) present when an automatic choice was
    // committed; carried forward while they last.
    QSet<QString> watchedUsbInputIds;
    // The microphone binding chosen automatically; empty when none.
    QJsonObject watchedBinding;

    bool operator==(const DeviceWorkSets &) const = default;
};

// A single USB duplex interface input wins over built-in and webcam inputs; once any other
// external input exists only a single system default decides. Empty when the rule does not decide.
QString choosePreferredUsbInput(const QJsonArray &inputs);

// At the commit of a start whose first input was chosen automatically: remember that binding
// and the eligible plain USB inputs present now. Empty when the microphone binding is not on
// the chosen endpoint.
DeviceWorkSets watchAutomaticInputChoice(const RoutingBindingsSnapshot &snapshot,
                                         const QJsonObject &inventory, const QString &endpointId);

// Proposes a new binding {sourceId, endpointId, left 0, right 0} for the microphone source, or
// an empty object. Rewrites the two id sets of workSets (and empties all of it when the gate
// fails).
QJsonObject recoverMicrophoneBinding(const RoutingBindingsSnapshot &snapshot,
                                     const QJsonArray &activeInputBindings,
                                     const QJsonObject &previousInventory,
                                     const QJsonObject &newInventory, DeviceWorkSets &workSets,
                                     const QJsonObject &pendingArrivalBinding);

} // namespace zolv::engine
