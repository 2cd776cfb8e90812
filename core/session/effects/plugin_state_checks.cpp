/*
 * Checks a saved plug-in state in its two forms, an inline JSON text with two Base64 streams and a
 * reference record. The inline path narrows step by step: size of the text, parsing, member set,
 * size of the streams and decoding last, so the costly work is done on bounded input. The
 * reference path judges the record alone and does not look up the payload it names. Each refusal
 * returns at once with its own message.
 */
#include "core/session/effects/plugin_state_checks.h"

#include "core/session/common/compact_json_size.h"
#include "core/session/common/field_checks.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QLatin1StringView>


namespace zolv::session {

namespace {

constexpr QLatin1StringView kComponentStream("component");
constexpr QLatin1StringView kControllerStream("controller");
constexpr QLatin1StringView kReferenceKind("zolv-plugin-state");
constexpr QLatin1StringView kReferencePurpose("vst3-opaque-state");
constexpr qsizetype kSha256Length = 64;

void clearError(QString &error)
{
    if (!error.isNull())
        error = QString();
}

} // namespace

// Encoding back rules out missing pads, line breaks and stray low-order bits; comparing with the
// original text rules out characters that Latin-1 cannot hold.
bool isCanonicalBase64(const QString &text, qsizetype decodedLimit)
{
    const QByteArray encoded = text.toLatin1();
    const QByteArray::FromBase64Result decoded = QByteArray::fromBase64Encoding(
        encoded, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() > decodedLimit)
        return false;
    // The text "QR==" stands for the same byte as "QQ==", and encoding that byte gives "QQ==", so
    // the first spelling is refused. An empty text encodes back to itself and passes.
    return QString::fromLatin1(decoded.decoded.toBase64()) == text;
}

bool checkPluginStateSize(const QString &text, QString &error)
{
    clearError(error);
    // Accepted ahead of the parser, which would refuse an empty text as invalid JSON.
    if (text.isEmpty())
        return true;
    if (text.size() > kInlinePluginStateLimit)
        return refuse(error, QStringLiteral("插件状态超过 512 KiB 持久化上限，保留已有状态"));
    const QByteArray utf8 = text.toUtf8();
    // A UTF-16 unit takes at least one byte in UTF-8, so the unit count above is a cheap first
    // test before the conversion. 200000 Chinese characters of three bytes each pass it but make
    // 600000 bytes and are refused here.
    if (utf8.size() > kInlinePluginStateLimit)
        return refuse(error, QStringLiteral("插件状态的 UTF-8 数据超过 512 KiB 持久化上限，保留已有状态"));
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(utf8, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return refuse(error, QStringLiteral("插件状态不是 JSON 对象，已拒绝恢复"));
    return checkPluginStateStreams(document.object(), error);
}

bool checkPluginStateStreams(const QJsonObject &state, QString &error)
{
    clearError(error);
    if (!checkObjectFields(state, {kComponentStream, kControllerStream}, nullptr, true))
        return refuse(error, QStringLiteral("插件状态必须只包含组件与控制器两项数据流"));
    for (QLatin1StringView name : {kComponentStream, kControllerStream}) {
        const QJsonValue stream = state.value(name);
        if (!stream.isString() || stream.toString().size() > kInlinePluginStateLimit)
            return refuse(error, QStringLiteral("插件状态数据流无效或超出上限，已拒绝恢复"));
    }
    // Two streams can pass singly and still be too large together: at 300000 characters each they
    // come to more than 600000.
    if (compactJsonSize(state) > kInlinePluginStateLimit)
        return refuse(error, QStringLiteral("合并后的插件状态超过 512 KiB 持久化上限，保留已有状态"));
    // A stream of 393192 decoded bytes is 524256 characters long. With the 32 characters of the
    // object around the two streams that makes exactly 524288, so a stream of that length fits
    // only beside an empty one.
    for (QLatin1StringView name : {kComponentStream, kControllerStream}) {
        if (!isCanonicalBase64(state.value(name).toString(), kInlinePluginStreamDecodedLimit))
            return refuse(error, QStringLiteral("插件状态数据流不是规范的 Base64 编码，已拒绝恢复"));
    }
    return true;
}

bool checkPluginStateReference(const QJsonObject &reference, QString &error)
{
    clearError(error);
    const QJsonValue version = reference.value(QLatin1StringView("version"));
    const QJsonValue byteLength = reference.value(QLatin1StringView("byteLength"));
    const QJsonValue sha256 = reference.value(QLatin1StringView("sha256"));
    // byteLength and sha256 are tested only for their type at this point, so that their content
    // gets a message of its own: a length given as text fails here, a length of 0 in the next
    // check.
    const bool wellFormed =
        checkObjectFields(reference,
                          {QStringLiteral("byteLength"), QStringLiteral("classId"), QStringLiteral("kind"),
                           QStringLiteral("purpose"), QStringLiteral("sha256"), QStringLiteral("version")},
                          nullptr, true)
        && reference.value(QLatin1StringView("kind")) == QJsonValue(kReferenceKind)
        && reference.value(QLatin1StringView("purpose")) == QJsonValue(kReferencePurpose)
        && checkNumberField(version, 1.0, 1.0, nullptr)
        && isHexText(reference.value(QLatin1StringView("classId")), kPluginClassIdLength, HexLetters::Upper) && sha256.isString()
        && byteLength.isDouble();
    if (!wellFormed)
        return refuse(error, QStringLiteral("插件状态引用记录无效，已拒绝恢复"));
    if (!checkNumberField(byteLength, 1.0, static_cast<double>(kPluginStatePayloadLimit), nullptr, true))
        return refuse(error, QStringLiteral("插件状态引用长度无效，已拒绝恢复"));
    if (!isHexText(sha256, kSha256Length, HexLetters::Lower))
        return refuse(error, QStringLiteral("插件状态引用摘要无效，已拒绝恢复"));
    return true;
}

} // namespace zolv::session
