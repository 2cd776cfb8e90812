/*
 * Formats a result code from its unsigned bits: E_FAIL gives 0x80004005.
 */
#include "platform/host/vocabulary/hresult.h"

namespace zolv::platform::host {

QString hresultText(HRESULT result)
{
    return QStringLiteral("0x%1").arg(static_cast<std::uint32_t>(result), 8, 16, QLatin1Char('0'));
}

} // namespace zolv::platform::host
