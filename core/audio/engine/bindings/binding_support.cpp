#include "core/audio/engine/bindings/binding_support.h"

namespace zolv::engine {

QByteArray strictEndpointId(const QString &encoded)
{
    const auto decoded = QByteArray::fromBase64Encoding(encoded.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty() || decoded.decoded.contains('\0'))
        return {};
    return decoded.decoded;
}

QString hexCode(platform::host::HRESULT hr)
{
    return QStringLiteral("%1").arg(std::uint32_t(hr), 8, 16, QLatin1Char('0'));
}

bool channelInRange(std::int32_t channel)
{
    return channel >= 0 && channel < kMaxBindingChannel;
}

} // namespace zolv::engine
