/*
 * Checks and lookups that binding commands need before they are built: decoding endpoint ids,
 * testing channels and engine state, and finding the installed graph.
 */
#include "core/audio/engine/bindings/binding_support.h"

namespace zolv::engine {

QByteArray strictEndpointId(const QString &encoded)
{
    // Characters outside Latin-1 turn into question marks, which are not in the Base64 alphabet,
    // so such ids are refused too.
    const auto decoded = QByteArray::fromBase64Encoding(encoded.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty() || decoded.decoded.contains('\0'))
        return {};
    return decoded.decoded;
}

QString hexCode(platform::host::HRESULT hr)
{
    // The unsigned cast keeps failure codes, which are negative, at eight digits, such as
    // 80004005.
    return QStringLiteral("%1").arg(std::uint32_t(hr), 8, 16, QLatin1Char('0'));
}

bool channelInRange(std::int32_t channel)
{
    return channel >= 0 && channel < kMaxBindingChannel;
}

bool engineTakesBindings(const WasapiAudio::Data &data, const QString &noGraphText, QString &error)
{
    if (!data.running.load()) {
        error = QStringLiteral("原生音频线程未运行");
        return false;
    }
    if (data.sessionOnly.load() && !data.installedGraph) {
        error = noGraphText;
        return false;
    }
    return true;
}

const session::SessionGraph *installedGraphOf(const WasapiAudio::Data &data)
{
    const auto entry = data.graphs.find(data.installedGraphKey.load());
    return entry == data.graphs.end() ? nullptr : entry->second.get();
}

} // namespace zolv::engine
