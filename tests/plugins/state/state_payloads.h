#pragma once

#include <QByteArray>
#include <QList>
#include <QRandomGenerator>

// State payloads as a plug-in worker hands them over, of an exact size: the compact JSON of two
// canonical Base64 streams, filled up with trailing blanks (which JSON allows) to the size asked.

namespace zolv::tests {

inline QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QList<quint32> words((size + 3) / 4);
    generator.fillRange(words.data(), words.size());
    return QByteArray(reinterpret_cast<const char *>(words.constData()), size);
}

inline QByteArray payloadOfStreams(const QByteArray &componentText, const QByteArray &controllerText)
{
    return "{\"component\":\"" + componentText + "\",\"controller\":\"" + controllerText + "\"}";
}

// size is at least 32 (two empty streams); the component stream takes what the size allows.
inline QByteArray statePayload(qsizetype size, quint32 seed = 1)
{
    const qsizetype streamText = (size - 32) / 4 * 4;
    const QByteArray component = randomBytes(streamText / 4 * 3, seed).toBase64();
    QByteArray payload = payloadOfStreams(component, QByteArray());
    payload.append(QByteArray(size - payload.size(), ' '));
    return payload;
}

} // namespace zolv::tests
