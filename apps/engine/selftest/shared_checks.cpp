#include "apps/engine/selftest/shared_checks.h"

namespace zolv::engine::selftest {

void expectedMonitorCopyPolicy(const std::uint8_t *originalPlaybackManaged, QJsonObject &out, const QString &policy,
                               bool blocked, bool previewBlocked, bool additionalMonitorBlocked, bool copyPresent)
{
    out = QJsonObject{};
    out.insert(QStringLiteral("policy"), policy);
    out.insert(QStringLiteral("blocked"), blocked);
    out.insert(QStringLiteral("previewBlocked"), previewBlocked);
    out.insert(QStringLiteral("additionalMonitorBlocked"), additionalMonitorBlocked);
    out.insert(QStringLiteral("copyPresent"), copyPresent);
    out.insert(QStringLiteral("localCopyOmitted"), false);
    out.insert(QStringLiteral("originalPlaybackManaged"), *originalPlaybackManaged != 0);
}

} // namespace zolv::engine::selftest
