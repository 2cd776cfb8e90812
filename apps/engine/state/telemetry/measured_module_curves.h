#pragma once

#include <QJsonObject>
#include <QString>

namespace zolv::engine {

// The display curves of an LSP-based effect measured on a temporary module of its type with its
// parameters, for a library that draws none itself: the equaliser's response from the module's
// impulse response ("response", 128 points {"hz", "db"} from 20 Hz to 20 kHz), the compressor's
// transfer from steady tones ("transferCurve", points {"inputDb", "outputDb"}). What is drawn is
// then what the stage does to sound. An empty object for other types and on any failure.
QJsonObject measuredModuleCurves(const QString &typeId, const QJsonObject &parameters);

} // namespace zolv::engine
