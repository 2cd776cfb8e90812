/*
 * Builds the on-disk state a golden case describes: the case's content is serialized once, then
 * its kind decides whether those bytes are written whole, altered, behind a link or not at all.
 */
#pragma once

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

// The installer's ownership file under a program folder, laid out as a golden case asks:
// {"kind": "missing" | "file" | "malformed" | "oversized" | "symlink", "content": {...}}.

namespace zolv::testing {

inline bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

// Lays out programFolder/installers/SystemIngress/ownership.json as the case asks.
inline bool prepareOwnershipFile(const QString &programFolder, const QJsonObject &ownership)
{
    const QString folder = programFolder + QStringLiteral("/installers/SystemIngress");
    if (!QDir().mkpath(folder))
        return false;
    const QString path = folder + QStringLiteral("/ownership.json");
    const QString kind = ownership.value("kind").toString(QStringLiteral("missing"));
    const QByteArray content = QJsonDocument(ownership.value("content").toObject()).toJson(QJsonDocument::Compact);
    // The folder exists by now but the file does not; one left by an earlier call stays, so each
    // case needs a fresh program folder.
    if (kind == QLatin1StringView("missing"))
        return true;
    if (kind == QLatin1StringView("file"))
        return writeFile(path, content);
    // Compact JSON ends in its closing brace, so dropping one byte breaks it: {} becomes {.
    if (kind == QLatin1StringView("malformed"))
        return writeFile(path, content.left(content.size() - 1));
    // Trailing spaces keep the JSON valid, so only the length, 65537 bytes, is unusual.
    if (kind == QLatin1StringView("oversized"))
        return writeFile(path, content + QByteArray(65537 - content.size(), ' '));
    if (kind == QLatin1StringView("symlink")) {
        const QString target = programFolder + QStringLiteral("/ownership-target.json");
        return writeFile(target, content) && QFile::link(target, path);
    }
    // A misspelt kind fails here instead of passing as missing.
    return false;
}

} // namespace zolv::testing
