#pragma once

#include <QStringView>
#include <QtGlobal>

namespace zolv::session {

// 64-bit FNV-1a over the UTF-8 bytes of the text: case-sensitive, no normalisation; the empty
// text gives the offset basis. Every identifier key handed to the audio side (sources,
// channels, sends, mixes, effects) is made with this one function so equal ids give equal keys.
quint64 fnv1a64(QStringView text);

} // namespace zolv::session
