#pragma once

#include <QByteArray>
#include <QRandomGenerator>

// State payloads as a plug-in worker hands them over, of an exact size: the compact JSON of two
// canonical Base64 streams, filled up with trailing blanks (which JSON allows) to the size asked.

namespace zolv::tests {

// Payloads of up to 20 MiB are made in every writer process the tests start: each is put together
// in place, since every copy of a fresh one pays its page faults again.
inline QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray bytes((size + 3) / 4 * 4, Qt::Uninitialized);
    generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
    bytes.truncate(size);
    return bytes;
}

inline QByteArray payloadOfStreams(const QByteArray &componentText, const QByteArray &controllerText)
{
    QByteArray payload;
    payload.reserve(32 + componentText.size() + controllerText.size());
    payload.append("{\"component\":\"").append(componentText).append("\",\"controller\":\"").append(controllerText).append("\"}");
    return payload;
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
