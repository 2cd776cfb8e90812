#pragma once

#include "apps/engine/streaming/resources/trusted_resource.h"

#include <QHash>
#include <QList>
#include <QString>

#include <atomic>
#include <memory>

// The background work of the resource service: checking a file against its trusted size and
// SHA-256, and copying it into place. Runs on the process-wide pool; touches nothing but its
// arguments and its share of the cancel flag.

using ResourceCancelFlag = std::shared_ptr<std::atomic_bool>;

// Checks `source` and, when `target` is not empty, installs it there through an atomic save.
// Returns an empty string on success, else the failure message; the source is never changed and
// a failed install leaves the target as it was.
QString verifyResourceFile(const TrustedResource &resource, const QString &source, const QString &target,
                           const ResourceCancelFlag &cancel);

struct ResourceScanItem
{
    TrustedResource resource;
    QString resourcePath;
};

// The start-up check: for every item whose resource file exists (or is a link), its id and the
// verification message. Items without a file are left out.
QHash<QString, QString> scanInstalledResources(const QList<ResourceScanItem> &items, const ResourceCancelFlag &cancel);
