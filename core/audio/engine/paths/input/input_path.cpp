/*
 * Builds an input path from its encoded device id and tears it down in order: signal stop, join
 * the thread, release the stream.
 */
#include "core/audio/engine/paths/input/input_path.h"

#include <QByteArray>
#include <QtGlobal>

namespace zolv::engine {

std::u16string decodeEndpointId(const QString &encoded)
{
    const QString text = QString::fromUtf8(QByteArray::fromBase64(encoded.toLatin1()));
    // The size counts UTF-16 units, so a character beyond U+FFFF fills two.
    return std::u16string(reinterpret_cast<const char16_t *>(text.utf16()), std::size_t(text.size()));
}

InputPath::InputPath(const QString &id, std::int32_t pathMode)
    : mode(pathMode)
    , deviceId(id)
    , endpointId(decodeEndpointId(id))
    , stream(std::make_unique<StreamClient>())
{
}

InputPath::~InputPath()
{
    captureWanted.exchange(0);
    if (stopEvent)
        stopEvent->set();
    // The capture thread uses the stream until it ends, so the join precedes the release.
    if (captureThread.joinable() && !captureThread.join())
        qFatal("Input path destroyed on its own capture thread");
    if (stream)
        stream->release();
}

std::shared_ptr<InputPath> makeInputPath(const QString &deviceId, std::int32_t mode)
{
    return std::make_shared<InputPath>(deviceId, mode);
}

} // namespace zolv::engine
