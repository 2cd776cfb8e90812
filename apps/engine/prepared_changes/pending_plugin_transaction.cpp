/*
 * Maps numeric plug-in status codes to fixed lower-case words by their position in one table.
 */
#include "apps/engine/prepared_changes/pending_plugin_transaction.h"

#include <array>

namespace zolv::engine {

QString isolatedPluginStatusName(int status)
{
    static const std::array<const char *, 14> names{
        "starting",  "ready",       "paused",      "late",                "crashed",         "protocol-error",
        "processing-error", "restart-required", "cancelled", "unsupported", "history-invalidated", "transport-held",
        "deadline-overload", "control-unresponsive"};
    // Negative codes share the fallback of codes past the end, so the cast below stays within 0 to
    // 13.
    if (status < 0 || status >= int(names.size()))
        return QStringLiteral("history-invalidated");
    return QLatin1String(names[std::size_t(status)]);
}

} // namespace zolv::engine
