#pragma once

#include <QJsonObject>
#include <QString>

namespace zolv::engine {

// Whether the channel can be tuned from a capture of the one microphone: the source is a real
// microphone, the channel carries exactly that source and is not muted, and every effect before the
// first compressor is one the offline render reproduces without outside signals. On true the error
// is reset to a null string; on false it holds the first refusal. Reads the document only.
bool inspectTuningChain(const QJsonObject &document, const QString &channelId, const QString &sourceId,
                        QString &error);

} // namespace zolv::engine
