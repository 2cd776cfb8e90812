/*
 * Converts the preset library between its stored JSON bytes and a list of maps holding id and
 * preset. Reading is all or nothing: total size, JSON shape and then each entry are checked in
 * order, and the first refusal returns with ok still false and the entry list empty. Writing and
 * lookup check nothing, so a missing id or preset there becomes an empty string or object.
 */
#include "apps/desktop/presets/preset_library.h"

#include "apps/desktop/presets/preset_document.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QUuid>

namespace zolv::desktop {

namespace {

QString tr(const char *text)
{
    return QCoreApplication::translate("Backend", text);
}

} // namespace

bool isCanonicalPresetId(const QString &id)
{
    const QUuid uuid = QUuid::fromString(id);
    // QUuid also parses braces and upper-case digits; comparing with the regenerated text refuses
    // those spellings. One UUID thus has one accepted string, and ids can be compared as plain
    // text.
    return !uuid.isNull() && id == uuid.toString(QUuid::WithoutBraces);
}

QString newPresetId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QString sha256Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QByteArray presetLibraryBytes(const QVariantList &entries)
{
    QJsonArray list;
    for (const QVariant &entry : entries) {
        const QVariantMap map = entry.toMap();
        list.append(QJsonObject{{QStringLiteral("id"), map.value(QStringLiteral("id")).toString()},
                                {QStringLiteral("preset"), QJsonObject::fromVariantMap(map.value(QStringLiteral("preset")).toMap())}});
    }
    return QJsonDocument(list).toJson(QJsonDocument::Compact);
}

QByteArray presetBytesOf(const QVariantList &entries, const QString &id)
{
    for (const QVariant &entry : entries) {
        const QVariantMap map = entry.toMap();
        if (map.value(QStringLiteral("id")).toString() == id)
            return QJsonDocument(QJsonObject::fromVariantMap(map.value(QStringLiteral("preset")).toMap())).toJson(QJsonDocument::Compact);
    }
    // An entry that lacks a preset gives "{}" instead, so empty bytes mean that the id was not
    // found.
    return QByteArray();
}

PresetLibraryRead readPresetLibrary(const QByteArray &bytes)
{
    PresetLibraryRead read;
    // Checked before parsing, so oversized input costs no parse. Exactly 4194304 bytes still pass.
    if (bytes.size() > kMaxLibraryBytes) {
        read.error = tr("本地预设库过大，未载入");
        return read;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isArray() || document.array().size() > kMaxLibraryPresets) {
        read.error = tr("本地预设库损坏，未载入");
        return read;
    }
    QSet<QString> ids;
    QSet<QString> names;
    QVariantList entries;
    for (const QJsonValue element : document.array()) {
        const QJsonObject entry = element.toObject();
        const QJsonValue id = entry.value(QStringLiteral("id"));
        const QJsonValue preset = entry.value(QStringLiteral("preset"));
        // With id and preset both required, a size of 2 rules out further members.
        if (!element.isObject() || entry.size() != 2 || !id.isString() || !isCanonicalPresetId(id.toString())
            || ids.contains(id.toString()) || !preset.isObject()) {
            read.error = tr("本地预设库包含重复标识或无效字段，未载入；原文件已保留");
            return read;
        }
        ids.insert(id.toString());
        QJsonObject parsed;
        // Serialised again because the document reader takes bytes. It writes its message straight
        // into read.error.
        if (!readPresetDocument(QJsonDocument(preset.toObject()).toJson(QJsonDocument::Compact), parsed, read.error))
            return read;
        const QString name = parsed.value(QStringLiteral("name")).toString().trimmed();
        // Names are compared after trimming, so " Live" and "Live" collide, while "live" and
        // "Live" do not.
        if (names.contains(name)) {
            read.error = tr("本地预设库包含重复名称，未载入；原文件已保留");
            return read;
        }
        names.insert(name);
        // Stores the trimmed name, so the entry carries the same text that was tested for
        // uniqueness.
        parsed.insert(QStringLiteral("name"), name);
        entries.append(QVariantMap{{QStringLiteral("id"), id.toString()}, {QStringLiteral("preset"), parsed.toVariantMap()}});
    }
    read.ok = true;
    // Handed over only after the last entry passed; until then the list stays local.
    read.entries = entries;
    return read;
}

} // namespace zolv::desktop
