#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <optional>

// The record of one planned audio start: the effective bindings it starts with, the saved
// bindings it was made from (the user's preference, kept while a device is offline), and what
// was chosen automatically. Filled by the start-up routing intent or the automatic device plan;
// audio start copies every field into its device request.

namespace zolv::engine {

struct StartupRoutingPlan {
    QJsonArray inputs;   // effective input bindings
    QJsonArray outputs;  // effective output bindings
    QJsonObject preview; // effective independent monitor output, empty when none
    QString inputEndpoint;
    QString monitorEndpoint;
    QString outputEndpoint;
    QJsonArray preferredInputs;  // the saved bindings, unchanged, placeholders included
    QJsonArray preferredOutputs;
    QJsonObject preferredPreview;
    QJsonObject automatic; // set only when the plan moved or parked a device
    // Engaged only when the intent handled the role: the automatic choice of a first start, or
    // an empty text when the choice was the user's.
    std::optional<QString> monitorReplacement;
    std::optional<QString> inputReplacement;

    bool operator==(const StartupRoutingPlan &) const = default;
};

} // namespace zolv::engine
