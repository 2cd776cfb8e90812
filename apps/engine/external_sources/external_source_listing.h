#pragma once

#include <QJsonObject>
#include <QString>

#include <cstdint>

// What the external sources can capture: the active render endpoints (system-mix devices) and the
// application processes that look like playback sources, each with what the user interface shows
// and why it cannot be captured; and the lookup of a configured application's one running instance
// in such a listing. Nothing is kept between calls; any thread.
namespace zolv::engine {

QJsonObject listExternalSources();

// The pid of the one supported running instance whose identity is `identity`; 0 with the reason
// in `error` otherwise (null after success). Never another process of the same name.
std::uint32_t resolveApplicationInstance(const QString &identity, const QJsonObject &listing, QString &error);

// The normal form of a process's image path; a null text when it cannot be read.
QString normalizedProcessPathForPid(std::uint32_t pid);

} // namespace zolv::engine
