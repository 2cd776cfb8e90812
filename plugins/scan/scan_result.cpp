/*
 * Turns a worker's result file into a record the engine can store, or into a failure object of one
 * fixed shape. Data runs one way: readJsonObjectFile yields raw JSON, and normalizeScanResult
 * checks it with the bus, parameter, text and number helpers and rebuilds it. Two kinds of bad
 * outcome stay apart: an empty object means nothing could be read or time ran out, while an object
 * with "ok" false means a verdict was reached. Nothing is kept between calls.
 */
#include "plugins/scan/scan_result.h"

#include "plugins/scan/scan_checks.h"

#include "plugins/scan_rules/audio_effect_category.h"
#include "plugins/scan_rules/plugin_architecture.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include <cmath>

namespace zolv::engine {
namespace {

// Bounds the work between two looks at the deadline and the cancel flag: a full 16 MiB file is
// read in 256 such pieces.
constexpr qint64 kReadChunk = 65536;

// A JSON string can carry U+0000 as an escape, and QString keeps it as an ordinary character, so
// it has to be looked for explicitly.
bool hasNoNul(const QString &text) { return !text.contains(QChar(u'\0')); }

bool isBool(const QJsonObject &object, const char *key) { return object.value(QLatin1String(key)).isBool(); }

// Lower-case digits fail here, so normalizeScanResult upper-cases the id before it asks.
bool isUpperHexId(const QString &id)
{
    if (id.size() != 32)
        return false;
    for (const QChar c : id)
        if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F')))
            return false;
    return true;
}

} // namespace

QJsonObject scanFailure(const char *reason, const QString &error)
{
    // The conversion to QString selects the other overload; passing the pointer on as it is would
    // call this function again.
    return scanFailure(QString::fromUtf8(reason), error);
}

QJsonObject scanFailure(const QString &reason, const QString &error)
{
    return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("reason"), reason}, {QStringLiteral("error"), error}};
}

QJsonObject invalidScanResult() { return scanFailure("protocol", QStringLiteral("插件扫描结果无效")); }

QJsonObject readJsonObjectFile(const QString &path, QDeadlineTimer deadline, const std::atomic<bool> *cancel,
                               std::optional<QByteArray> *raw)
{
    // Cleared before the first early return, so a caller never sees bytes left from a previous
    // read.
    if (raw)
        raw->reset();
    if (scanStopped(deadline, cancel))
        return {};
    const QFileInfo info(path);
    // This refuses large files cheaply, but the size may change before or during the read, so the
    // loop below enforces the limit again.
    if (!info.isFile() || info.size() > kScanRecordLimit)
        return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray bytes;
    for (;;) {
        if (scanStopped(deadline, cancel))
            return {};
        // Asks for at most one byte beyond the limit. With exactly 16777216 bytes held, the next
        // request is for 1 byte: an empty answer means the file fits, a byte means it is too
        // large.
        const QByteArray chunk = file.read(std::min(kReadChunk, kScanRecordLimit + 1 - bytes.size()));
        // An empty chunk means either end of file or a failed read; only the error state tells
        // them apart, and a truncated record must not pass as whole.
        if (chunk.isEmpty()) {
            if (file.error() != QFileDevice::NoError)
                return {};
            break;
        }
        bytes += chunk;
        if (bytes.size() > kScanRecordLimit)
            return {}; // it grew while read
    }
    if (scanStopped(deadline, cancel))
        return {};
    // Handed over before parsing, so the caller still gets the bytes when the result is empty
    // because the text is not a JSON object.
    if (raw)
        *raw = bytes;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return {};
    if (scanStopped(deadline, cancel))
        return {};
    return document.object();
}

QJsonObject readScanResult(const QString &path, QDeadlineTimer deadline, const std::atomic<bool> *cancel)
{
    const QJsonObject result = readJsonObjectFile(path, deadline, cancel);
    // Passed on unchanged, because normalizeScanResult would turn an empty object into a
    // "protocol" failure and hide that the file was unreadable or the scan stopped. A file holding
    // just {} also ends here.
    if (result.isEmpty())
        return result;
    const QJsonObject normalised = normalizeScanResult(result);
    if (scanStopped(deadline, cancel))
        return {};
    return normalised;
}

bool isBoundedText(const QJsonObject &object, const QString &key, qsizetype maximum, bool required)
{
    const QJsonValue value = object.value(key);
    // An absent member is not a string and fails too, so `required` decides only whether blank
    // text is accepted, not whether the member may be missing.
    if (!value.isString())
        return false;
    const QString text = value.toString();
    if (text.size() > maximum || !hasNoNul(text))
        return false;
    return !required || !text.trimmed().isEmpty();
}

bool isWholeNumberUpTo(const QJsonValue &value, double bound)
{
    if (!value.isDouble())
        return false;
    // The bound is inclusive. Bounds up to 4294967295 are exact in a double, so no rounding blurs
    // the comparison.
    const double number = value.toDouble();
    return std::isfinite(number) && number >= 0 && number <= bound && number == std::floor(number);
}

bool isValidBusList(const QJsonValue &value)
{
    if (!value.isArray())
        return false;
    const QJsonArray buses = value.toArray();
    if (buses.size() > 64)
        return false;
    // Indexes must be unique but need neither order nor continuity: 0 and 5 pass, 0 and 0 do not.
    // An empty list is valid.
    QSet<int> indexes;
    for (const QJsonValue &element : buses) {
        if (!element.isObject())
            return false;
        const QJsonObject bus = element.toObject();
        const QJsonValue index = bus.value(QLatin1String("index"));
        // The range check comes first, so toInt() only meets whole numbers from 0 to 63.
        if (!isWholeNumberUpTo(index, 63) || indexes.contains(index.toInt()))
            return false;
        indexes.insert(index.toInt());
        if (!isBoundedText(bus, QStringLiteral("name"), 128, false)
            || !isWholeNumberUpTo(bus.value(QLatin1String("channels")), 64) || !isBool(bus, "main")
            || !isBool(bus, "defaultActive"))
            return false;
    }
    return true;
}

bool isValidParameterList(const QJsonValue &value)
{
    if (!value.isArray())
        return false;
    const QJsonArray parameters = value.toArray();
    if (parameters.size() > 16384)
        return false;
    QSet<qint64> ids;
    for (const QJsonValue &element : parameters) {
        if (!element.isObject())
            return false;
        const QJsonObject parameter = element.toObject();
        const QJsonValue id = parameter.value(QLatin1String("id"));
        const QJsonValue defaultValue = parameter.value(QLatin1String("default"));
        if (!isWholeNumberUpTo(id, 4294967295.0) || !isWholeNumberUpTo(parameter.value(QLatin1String("steps")), 2147483647.0)
            || !defaultValue.isDouble() || !std::isfinite(defaultValue.toDouble()) || defaultValue.toDouble() < 0
            || defaultValue.toDouble() > 1)
            return false;
        // Ids use the full unsigned 32-bit range. toInt() would give 0 for 4294967295, making it
        // look like a duplicate of id 0, hence the 64-bit key.
        const qint64 key = qint64(id.toDouble());
        if (ids.contains(key))
            return false;
        ids.insert(key);
        if (!isBoundedText(parameter, QStringLiteral("title"), 128, false)
            || !isBoundedText(parameter, QStringLiteral("shortTitle"), 128, false)
            || !isBoundedText(parameter, QStringLiteral("unit"), 128, false) || !isBool(parameter, "automatable")
            || !isBool(parameter, "readOnly") || !isBool(parameter, "bypass"))
            return false;
    }
    return true;
}

QJsonObject normalizeScanResult(const QJsonObject &result)
{
    const QJsonValue protocol = result.value(QLatin1String("protocol"));
    if (!protocol.isDouble() || protocol.toDouble() != 1 || !result.value(QLatin1String("ok")).isBool())
        return invalidScanResult();
    if (!result.value(QLatin1String("ok")).toBool()) {
        // A worker's failure must name a reason, while the error text may be absent but is checked
        // when present. Members other than "classes" are kept.
        if (!isBoundedText(result, QStringLiteral("reason"), 128, true))
            return invalidScanResult();
        if (result.contains(QLatin1String("error")) && !isBoundedText(result, QStringLiteral("error"), 32768, false))
            return invalidScanResult();
        QJsonObject failure = result;
        failure.remove(QLatin1String("classes"));
        return failure;
    }
    const QJsonValue classesValue = result.value(QLatin1String("classes"));
    if (!classesValue.isArray() || classesValue.toArray().size() > 512)
        return invalidScanResult();
    // Every class must name the architecture of this very build, so a result from a worker built
    // for another one is refused whole.
    const QString host = plugins::pluginHostArchitecture();
    QSet<QString> ids;
    QJsonArray accepted;
    bool anyUsable = false;
    for (const QJsonValue &element : classesValue.toArray()) {
        if (!element.isObject())
            return invalidScanResult();
        const QJsonObject entry = element.toObject();
        const QJsonValue idValue = entry.value(QLatin1String("id"));
        if (!idValue.isString())
            return invalidScanResult();
        // Upper-casing makes ids that differ only in case count as duplicates. The stored entry
        // keeps the worker's spelling.
        const QString id = idValue.toString().toUpper();
        if (!isUpperHexId(id) || ids.contains(id))
            return invalidScanResult();
        // Ids are recorded and the common members checked before the category filter, so a
        // malformed or repeated class spoils the whole result even if it is an instrument that
        // would have been dropped.
        ids.insert(id);
        if (!isBoundedText(entry, QStringLiteral("name"), 256, true) || !isBoundedText(entry, QStringLiteral("vendor"), 256, false)
            || !isBoundedText(entry, QStringLiteral("version"), 128, false)
            || !isBoundedText(entry, QStringLiteral("category"), 128, false))
            return invalidScanResult();
        if (entry.value(QLatin1String("format")) != QJsonValue(QStringLiteral("VST3"))
            || entry.value(QLatin1String("architecture")) != QJsonValue(host) || !isBool(entry, "usable"))
            return invalidScanResult();
        const QByteArray category = entry.value(QLatin1String("category")).toString().toUtf8();
        // The class category is passed as the expected constant, so the sub-category list alone
        // decides. A class that is no effect is skipped without an error.
        if (!plugins::isAudioEffectCategory(plugins::kAudioModuleClassCategory, category))
            continue;
        // An effect that failed to initialise needs only an error text; its buses and parameters
        // are not examined. It stays in the list but does not count as usable.
        if (!entry.value(QLatin1String("usable")).toBool()) {
            if (!isBoundedText(entry, QStringLiteral("error"), 32768, true))
                return invalidScanResult();
            accepted.append(entry);
            continue;
        }
        const QJsonValue float32 = entry.value(QLatin1String("float32"));
        // A usable effect must have "float32" true, whereas "float64" and "nativeEditor" may be
        // either value. One bad member rejects the whole result, not just this class.
        if (!isValidBusList(entry.value(QLatin1String("inputs"))) || !isValidBusList(entry.value(QLatin1String("outputs")))
            || !isValidParameterList(entry.value(QLatin1String("parameters"))) || !float32.isBool() || !float32.toBool()
            || !isBool(entry, "float64") || !isBool(entry, "nativeEditor")
            || !isWholeNumberUpTo(entry.value(QLatin1String("latencyFrames")), 4294967295.0)
            || !isWholeNumberUpTo(entry.value(QLatin1String("tailFrames")), 4294967295.0))
            return invalidScanResult();
        accepted.append(entry);
        anyUsable = true;
    }
    // Two instruments give "no-effect-class"; an instrument and an unusable effect give
    // "no-usable-effect"; one usable effect beside an unusable one is a success that lists both.
    if (accepted.isEmpty())
        return scanFailure("no-effect-class", QStringLiteral("未找到支持的 VST3 音频效果器"));
    if (!anyUsable)
        return scanFailure("no-usable-effect", QStringLiteral("VST3 音频效果器初始化失败，请明确重新扫描"));
    // Starts from the worker's object, so its other members survive; the two marks of a quarantine
    // record must not appear on a success.
    QJsonObject success = result;
    success.insert(QStringLiteral("classes"), accepted);
    success.remove(QLatin1String("disabled"));
    success.remove(QLatin1String("quarantined"));
    return success;
}

} // namespace zolv::engine
