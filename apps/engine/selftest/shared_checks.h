#pragma once

#include <QJsonObject>
#include <QString>

#include <cstdint>

// Checks the suite runs more than once, or that form a contract of their own.

namespace zolv::engine::selftest {

// The monitor copy policy object the engine should report (WasapiAudio::monitorCopyPolicyJson)
// for the given policy ("protect" or "allow-copy") and flags: "localCopyOmitted" always false,
// "originalPlaybackManaged" the byte the suite keeps the engine's own fact in.
void expectedMonitorCopyPolicy(const std::uint8_t *originalPlaybackManaged, QJsonObject &out, const QString &policy,
                               bool blocked, bool previewBlocked, bool additionalMonitorBlocked, bool copyPresent);

} // namespace zolv::engine::selftest
