#pragma once

#include "plugins/state/large_state_slots.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <cstdint>

// The per-user plug-in state store: one file per distinct large plug-in state, named by its
// identity hash, in an owner-only directory, written once and never changed. Every operation
// takes a large-state slot (unless its caller passes the one it holds), opens the root below "/"
// one component at a time, takes the store's lock and closes everything before it returns; it
// clears error on entry and fails with exactly one text. Any thread but the audio thread; the
// lock serialises operations across threads and processes.

namespace zolv::plugins {

struct PluginStateStoreOptions
{
    QString root;
    // The most bytes and files (state and temporary, the new one included) the store may hold.
    std::int64_t capacityBytes = 1073741824;
    std::int32_t maxFiles = 4096;
    // How long an operation waits for the store's lock.
    std::int32_t lockWaitMs = 5000;
};

PluginStateStoreOptions pluginStateStoreOptions(const QString &root);

// The document's state value back as payload bytes: an inline string as its UTF-8, a reference
// record as the verified content of its store file. payload is replaced only on success.
bool restorePluginState(const PluginStateStoreOptions &options, const QJsonValue &stateValue, const QString &classId,
                        QByteArray &payload, QString &error, CancelCallback cancel = {},
                        const LargeStateSlot *heldSlot = nullptr);

// Makes sure the store holds payload under the record's name: an existing file is read, verified
// and synced instead of written again; a new one is committed after the limits check.
bool writePluginStateFile(const PluginStateStoreOptions &options, const QJsonObject &reference, const QString &classId,
                          const QByteArray &payload, QString &error, CancelCallback cancel = {},
                          const LargeStateSlot *heldSlot = nullptr);

// The bytes are the state the record names for this plug-in class.
bool verifyPluginStateFile(const QJsonObject &reference, const QString &classId, const QByteArray &bytes,
                           QString &error);

} // namespace zolv::plugins
