/*
 * Validates a payload, derives its identity hash and chooses between keeping it inline and writing
 * it to the store. storePluginState drives the sequence: slot, class id, payload check, then
 * either a reference record with its file or the text itself. The payload is hashed and stored as
 * the exact bytes given, which is why the checks refuse input that would not survive a conversion
 * to text and back.
 */
#include "plugins/state/plugin_state_reference.h"

#include "plugins/state/plugin_state_store.h"

#include "core/session/common/field_checks.h"
#include "core/session/effects/plugin_state_checks.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLatin1StringView>
#include <QStringDecoder>

#include <optional>

namespace zolv::plugins {

using session::refuse;

namespace {

constexpr QLatin1StringView kComponentStream("component");
constexpr QLatin1StringView kControllerStream("controller");
// "Zolv.PluginState", "v1" and "vst3-opaque-state", each closed by a zero byte.
constexpr char kIdentityDomainTag[] = "Zolv.PluginState\0v1\0vst3-opaque-state";
// sizeof includes the closing zero byte: 16 + 1 + 2 + 1 + 17 + 1 = 38 bytes. A length taken with
// strlen would stop after the first 16. A change to the tag changes every hash, and with it the
// names that stored files are looked up by.
constexpr qsizetype kIdentityDomainTagLength = sizeof(kIdentityDomainTag);

bool isStrictUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(bytes);
    // Encoding back catches what the decoder lets pass: a byte-order mark it drops and an
    // incomplete sequence at the end that it keeps waiting for.
    return !decoder.hasError() && text.toUtf8() == bytes;
}

// The colons that stand outside string literals: one per member, so a member given twice shows
// even though the parser keeps only one of them.
qsizetype memberSeparatorCount(const QByteArray &json)
{
    qsizetype colons = 0;
    bool inLiteral = false;
    bool escaped = false;
    // In {"a:b":"\":"} only the middle colon counts: the first lies inside a name, and the escaped
    // quote does not end the value. The caller parses the text first, so the quotes are known to
    // be balanced.
    for (const char character : json) {
        if (inLiteral) {
            if (escaped)
                escaped = false;
            else if (character == '\\')
                escaped = true;
            else if (character == '"')
                inLiteral = false;
        } else if (character == '"') {
            inLiteral = true;
        } else if (character == ':') {
            ++colons;
        }
    }
    return colons;
}

} // namespace

bool isPluginClassId(const QString &classId)
{
    return session::isHexText(QJsonValue(classId), session::kPluginClassIdLength, session::HexLetters::Any);
}

bool checkPluginStatePayload(const QByteArray &payload, QString &error)
{
    error.clear();
    if (payload.isEmpty())
        return true;
    // Two streams of 22,369,624 characters plus the 32 bytes of {"component":"","controller":""}
    // make exactly 44,739,280. Testing the size first also bounds the work of all later checks.
    if (payload.size() > session::kPluginStatePayloadLimit)
        return refuse(error, QStringLiteral("原生插件状态超过 44,739,280 字节上限，保留已有状态"));
    if (!isStrictUtf8(payload))
        return refuse(error, QStringLiteral("插件状态不是严格的 UTF-8 编码，已拒绝恢复"));
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(payload, &parseError);
    const QJsonObject state = document.object();
    if (parseError.error != QJsonParseError::NoError || !document.isObject()
        || !session::checkObjectFields(state, {kComponentStream, kControllerStream}, nullptr, true))
        return refuse(error, QStringLiteral("原生插件状态必须只包含组件与控制器两项数据流"));
    // A payload with component twice and controller once has three separators, though the parsed
    // object shows just two members.
    if (memberSeparatorCount(payload) != 2)
        return refuse(error, QStringLiteral("原生插件状态包含重复字段，已拒绝恢复"));
    for (QLatin1StringView name : {kComponentStream, kControllerStream}) {
        const QJsonValue stream = state.value(name);
        // The length is compared before the Base64 check, so an overlong stream is refused without
        // being examined further.
        if (!stream.isString() || stream.toString().size() > kPluginStreamTextLimit)
            return refuse(error, QStringLiteral("原生插件状态数据流无效或超出上限，已拒绝恢复"));
        if (!session::isCanonicalBase64(stream.toString(), kPluginStreamDecodedLimit))
            return refuse(error, QStringLiteral("原生插件状态数据流必须是规范的 Base64 编码且不超过 16 MiB"));
    }
    return true;
}

QString pluginStateIdentityHash(const QByteArray &payload, const QString &classId)
{
    // A malformed id yields an empty string, not an error text, so callers that need a message
    // check the id themselves.
    if (!isPluginClassId(classId))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(QByteArrayView(kIdentityDomainTag, kIdentityDomainTagLength));
    // Upper case makes the hash the same for either spelling of an id. The record stores the id in
    // upper case too.
    hash.addData(classId.toUpper().toLatin1());
    hash.addData(QByteArrayView("\0", 1));
    hash.addData(payload);
    return QString::fromLatin1(hash.result().toHex());
}

QJsonObject pluginStateReferenceRecord(const QByteArray &payload, const QString &classId)
{
    return QJsonObject{{QStringLiteral("kind"), QStringLiteral("zolv-plugin-state")},
                       {QStringLiteral("version"), 1},
                       {QStringLiteral("purpose"), QStringLiteral("vst3-opaque-state")},
                       {QStringLiteral("classId"), classId.toUpper()},
                       {QStringLiteral("sha256"), pluginStateIdentityHash(payload, classId)},
                       {QStringLiteral("byteLength"), qint64(payload.size())}};
}

bool storePluginState(const PluginStateStoreOptions &options, const QByteArray &payload, const QString &classId,
                      QJsonValue &stateValue, QString &error, CancelCallback cancel, const LargeStateSlot *heldSlot)
{
    error.clear();
    // Declared at function level so that a slot taken here is held until the call returns.
    std::optional<LargeStateSlot> ownSlot;
    if (!heldSlot) {
        ownSlot = acquireLargeStateSlot(error, cancel, kLargeStateSlotWaitMs);
        if (!ownSlot)
            return false;
        // Passed on so that writePluginStateFile takes no second slot. With two slots in all, two
        // calls that each held one and asked for another would block each other until the wait ran
        // out.
        heldSlot = &*ownSlot;
    }
    if (pluginStateCancelled(cancel, error))
        return false;
    if (!isPluginClassId(classId))
        return refuse(error, QStringLiteral("插件稳定类型标识无效，已拒绝操作"));
    if (!checkPluginStatePayload(payload, error))
        return false;
    // A payload of exactly the limit stays inline; one byte more goes to the store.
    if (payload.size() > session::kInlinePluginStateLimit) {
        const QJsonObject reference = pluginStateReferenceRecord(payload, classId);
        // The file is written before the record is handed out, so stateValue is not given a
        // reference whose write failed. A cancel noticed after the write still returns false and
        // leaves stateValue as it was.
        if (!writePluginStateFile(options, reference, classId, payload, error, cancel, heldSlot)
            || pluginStateCancelled(cancel, error))
            return false;
        stateValue = reference;
        return true;
    }
    // Loses nothing, because the payload passed the strict UTF-8 check; restorePluginState gets
    // the same bytes back with toUtf8.
    const QString text = QString::fromUtf8(payload);
    if (!session::checkPluginStateSize(text, error) || pluginStateCancelled(cancel, error))
        return false;
    stateValue = text;
    return true;
}

} // namespace zolv::plugins
