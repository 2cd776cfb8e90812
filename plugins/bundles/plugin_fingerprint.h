#pragma once

// The content fingerprint of a plug-in module folder or of a single file.
#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>

namespace zolv::plugins {

struct FingerprintLimits {
    qint64 maxBytes = 2147483648;
    qint32 maxFiles = 16384;
    qint32 maxEntries = 32768;
};

struct PluginFingerprint {
    QByteArray digest; // 64 lower-case hexadecimal characters; empty on failure
    QString reason;    // empty, "cancelled", "timeout", "fingerprint" or "fingerprint-limit"
    QString error;     // the user's message; empty on success
    qint64 bytes = 0;  // content bytes hashed, also up to a failure
};

// Called after each chunk read, with the file's path and the bytes read from it so far (tests only).
using FingerprintChunkHook = std::function<void(const QString &path, qint64 fileBytes)>;

// The fingerprint of `modulePath`; `cancel` may be null.
PluginFingerprint pluginFingerprint(const QString &modulePath, QDeadlineTimer deadline, const std::atomic<bool> *cancel,
                                    const FingerprintLimits &limits, const FingerprintChunkHook &afterChunk = {});
// The same with a cancel test of the caller's own (may be empty).
PluginFingerprint pluginFingerprint(const QString &modulePath, QDeadlineTimer deadline,
                                    const std::function<bool()> &cancelled, const FingerprintLimits &limits,
                                    const FingerprintChunkHook &afterChunk = {});

} // namespace zolv::plugins
