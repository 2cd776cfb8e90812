#pragma once

// Fixtures of the sound library tests on a Backend: the desktop program's own settings store (the INI
// file under $XDG_CONFIG_HOME that the Backend opens), clip files, and stored libraries.

#include "apps/desktop/sound_board/sound_library.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QString>
#include <QVariantMap>

namespace sound_board_fixture {

inline QSettings programSettings()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Zolv"), QStringLiteral("Zolv"));
}

// Empties the program's store and writes the given keys, before a Backend reads them.
inline void storeSettings(const QVariantMap &values)
{
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Zolv"), QStringLiteral("Zolv"));
    settings.clear();
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        settings.setValue(it.key(), it.value());
    settings.sync();
}

inline QByteArray storedLibrary()
{
    return programSettings().value(QStringLiteral("effects/configV2")).toByteArray();
}

// A file of the given bytes, its folders made on the way.
inline bool writeFile(const QString &path, const QByteArray &bytes = QByteArray("clip"))
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Custom sounds on the given ids, with files that need not exist.
inline QVariantList customSounds(const QList<int> &ids, const QString &folder = QStringLiteral("/nonexistent"))
{
    QVariantList items;
    for (const int id : ids) {
        QVariantMap item = zolv::desktop::makeCustomSoundItem(zolv::desktop::defaultSoundItem(id));
        item.insert(QStringLiteral("path"), folder + QStringLiteral("/sound-%1.wav").arg(id));
        items.append(item);
    }
    return items;
}

inline QVariantMap storedLibraryOf(const QVariantList &items)
{
    return {{QStringLiteral("effects/configV2"), zolv::desktop::serializeSoundLibrary(items)}};
}

// The engine's identity of a file as it is now (canonical path, size, modification time in ms),
// written out here rather than taken from the code.
inline QString fileKey(const QString &path)
{
    const QFileInfo info(path);
    return info.canonicalFilePath() + QStringLiteral("|%1|%2").arg(info.size()).arg(info.lastModified().toMSecsSinceEpoch());
}

inline QList<int> idsOf(const QVariantList &items)
{
    QList<int> ids;
    for (const QVariant &item : items)
        ids.append(zolv::desktop::soundItemId(item.toMap()));
    return ids;
}

} // namespace sound_board_fixture
