#pragma once

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <atomic>
#include <memory>

// One write of the preset library into the settings store, run on a thread of its own: the
// one-time backups of the keys from before the first save, the three library keys, one sync (the
// store replaces its file in one rename), and on a store error every touched key put back as the
// snapshot found it. It opens a settings object of its own; the caller's object is read only to
// prepare the snapshot, on the caller's thread.

namespace zolv::desktop {

struct PresetLibrarySaveTask
{
    QSettings::Format format = QSettings::NativeFormat;
    QSettings::Scope scope = QSettings::UserScope;
    QString organisation;
    QString application;
    QByteArray libraryBytes;
    QString lastId;
    QByteArray userPresetBytes;
    // Stored library bytes that could not be loaded, kept once under their own key before the save
    // replaces them (none when the key is empty).
    QString preservedKey;
    QByteArray preservedBytes;
    std::shared_ptr<std::atomic<bool>> succeeded = std::make_shared<std::atomic<bool>>(false);
    QStringList keys;
    QSet<QString> presentKeys;
    QHash<QString, QVariant> previousValues;

    // The task for the given store, with the snapshot of every key it may write.
    static PresetLibrarySaveTask prepare(const QSettings &settings, const QByteArray &libraryBytes, const QString &lastId,
                                         const QByteArray &userPresetBytes, const QString &preservedKey = QString(),
                                         const QByteArray &preservedBytes = QByteArray());

    void run() const;
};

} // namespace zolv::desktop
