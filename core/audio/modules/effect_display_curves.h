#pragma once

#include "core/audio/modules/lsp_library.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QPair>
#include <QString>

// The curves the effect editors draw, computed by the DSP-module library itself: a temporary
// module of the effect's type with its parameters settles on a few silent blocks, then its graph
// meshes become small point lists in dB. Each call builds and destroys its own module, so it runs
// on any (pool) thread without locks.

namespace zolv::opensource {

class LspModule;

// {"response", "bandResponses" (8 arrays), "responseMode"} for "oss.equalizer",
// {"transferCurve" (256 points), "transferCurveMode"} for "oss.compressor" and "oss.deesser";
// an empty object for other types and on any failure, an exception included.
QJsonObject effectDisplayCurves(const QString &typeId, const QJsonObject &parameters,
                                const LspLibrary &library = installedLspLibrary());

// The equaliser's whole response and its eight band responses, as points {"hz", "db"}.
QJsonObject equalizerResponseCurves(const QJsonObject &parameters, const LspLibrary &library = installedLspLibrary());

// The points {"hz", "db"} of a frequency mesh (frequencies, then linear amplitudes) of a prepared
// module, between 20 Hz and 20 kHz, with the points that a line drawn between their neighbours
// matches within 0.03 dB left out.
QJsonArray meshResponsePoints(const LspModule &module, const char *meshId);

// One member of a JSON object whose value is an array.
QPair<QString, QJsonValue> jsonArrayMember(const QString &key, const QJsonArray &array);

} // namespace zolv::opensource
