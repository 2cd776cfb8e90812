#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

class ResourceService;

// The control operations of the resource service: "resourceInstall", "resourceRetry",
// "resourceImport", "resourceRemove" and "resourceCancel". Main thread.

// The dispatcher's own refusal of the arguments, in the user's language; none when they pass.
std::optional<QString> resourceArgumentRefusal(const QString &op, const QJsonObject &args);

// Checks the arguments and calls the service: the reply body {"ok", "error"}. "ok" true for install,
// retry and import means the operation started; for cancel, that one was running.
QJsonObject resourceCommand(ResourceService &service, const QString &op, const QJsonObject &args);
