#pragma once

#include <QString>

// Texts of the resource service that more than one of its files writes or reads.
namespace resource_messages {
inline QString cancelled() { return QStringLiteral("Cancelled"); }
inline QString unknownResource() { return QStringLiteral("Unknown trusted resource"); }
inline QString cannotCreateDirectory() { return QStringLiteral("Cannot create resource directory"); }
inline QString byteCountMismatch() { return QStringLiteral("Resource byte count does not match trusted manifest"); }
inline QString digestMismatch() { return QStringLiteral("Resource SHA-256 does not match trusted manifest"); }
} // namespace resource_messages
