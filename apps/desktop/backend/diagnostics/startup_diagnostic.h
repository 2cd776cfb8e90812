#pragma once

#include "apps/desktop/backend/diagnostics/runtime_history.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QVariantMap>

namespace zolv::desktop {

// What the Backend knows at the moment of a startup diagnostic export.
struct StartupDiagnosticInputs {
    QString appVersion;
    QString platform;
    bool connected = false;
    bool stateReady = false;
    // The last state document received from the engine.
    QJsonObject lastState;
    // The Backend's audio safety record.
    QVariantMap audioSafety;
};

// The startup diagnostic: the connection, the audio safety record reduced to its flags, known
// reasons and validated tokens, the engine's audio counters summary and the runtime history, as one
// line of compact JSON of at most 131072 bytes; empty when it cannot be brought under that size.
QByteArray buildStartupDiagnostic(const StartupDiagnosticInputs &inputs, const RuntimeHistory &history, qint64 now,
                                  const QDateTime &capturedAtUtc);

} // namespace zolv::desktop
