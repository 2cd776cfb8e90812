#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>

// One trusted resource: what the service may install, and the size and digest its file must have.
struct TrustedResource
{
    QString id;          // unique in the list; a directory name in the store
    QString version;     // a directory name in the store
    QString kind;        // "model", "ir" or "data"
    QStringList mirrors; // absolute HTTPS URLs of the same file, addressed by index
    QByteArray sha256;   // 64 hexadecimal characters, stored lower-case
    std::int64_t bytes = 0;
    QString license;
};

// The service's record of one accepted resource.
struct ResourceEntry : TrustedResource
{
    QString state = QStringLiteral("missing"); // missing, downloading, verifying, installed, failed, paused
    QString error;                              // the last failed or cancelled operation's message
    QString installedPath;                      // non-empty once a verified file is in place
    std::int64_t received = 0;                  // bytes in the download file, or the full size once installed
    int useCount = 0;                           // nothing raises it yet; install, import and remove refuse above 0
};

namespace resource_limits {
inline constexpr std::int64_t kLargestResourceBytes = 8589934592; // 8 GiB
inline constexpr qint64 kVerifyChunkBytes = 1048576;
inline constexpr qint64 kNetworkReadBytes = 262144;
inline constexpr qint64 kReplyBufferBytes = 1048576;
inline constexpr int kLongestCommandId = 128;
inline constexpr int kLongestImportPath = 32768;
inline constexpr int kHighestMirrorIndex = 255;
} // namespace resource_limits
