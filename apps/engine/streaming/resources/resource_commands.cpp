/*
 * Turns a named resource command with JSON arguments into one ResourceService call and a reply
 * body. The argument check runs first, and the service is reached only when it refuses nothing, so
 * the later reads of the id, path and mirror rely on the shapes settled there. Nothing is kept
 * between calls.
 */
#include "apps/engine/streaming/resources/resource_commands.h"

#include "apps/engine/streaming/resources/resource_service.h"

#include <QJsonValue>
#include <QStringList>

#include <cmath>

namespace {

// Equal size plus every key present means the same set, as long as `keys` has no duplicates:
// {"id", "x"} fails against {"id", "mirror"}.
bool hasExactlyKeys(const QJsonObject &args, const QStringList &keys)
{
    if (args.size() != keys.size())
        return false;
    for (const QString &key : keys) {
        if (!args.contains(key))
            return false;
    }
    return true;
}

// JSON has a single number type, so whole numbers are picked out here: 2 passes; 1.5, -1 and the
// text "2" do not. Whether the resource has that many mirrors is left to ResourceService::install.
bool isMirrorIndex(const QJsonValue &value)
{
    if (!value.isDouble())
        return false;
    const double index = value.toDouble();
    return std::isfinite(index) && std::floor(index) == index && index >= 0 && index <= resource_limits::kHighestMirrorIndex;
}

QJsonObject result(bool ok, const QString &error)
{
    return QJsonObject{{QStringLiteral("ok"), ok}, {QStringLiteral("error"), ok ? QString() : error}};
}

} // namespace

std::optional<QString> resourceArgumentRefusal(const QString &op, const QJsonObject &args)
{
    // Answered before the id check, because a cancel names no resource.
    if (op == QLatin1String("resourceCancel")) {
        if (!args.isEmpty())
            return QStringLiteral("取消资源操作不接受参数");
        return std::nullopt;
    }
    const QJsonValue id = args.value(QStringLiteral("id"));
    if (!id.isString() || id.toString().isEmpty() || id.toString().size() > resource_limits::kLongestCommandId)
        return QStringLiteral("资源标识无效");
    if (op == QLatin1String("resourceInstall") || op == QLatin1String("resourceRetry")) {
        if (!hasExactlyKeys(args, {QStringLiteral("id")}) && !hasExactlyKeys(args, {QStringLiteral("id"), QStringLiteral("mirror")}))
            return QStringLiteral("资源下载参数无效");
        if (args.contains(QStringLiteral("mirror")) && !isMirrorIndex(args.value(QStringLiteral("mirror"))))
            return QStringLiteral("资源镜像序号无效");
        return std::nullopt;
    }
    if (op == QLatin1String("resourceImport")) {
        const QJsonValue path = args.value(QStringLiteral("path"));
        if (!hasExactlyKeys(args, {QStringLiteral("id"), QStringLiteral("path")}) || !path.isString()
            || path.toString().size() > resource_limits::kLongestImportPath)
            return QStringLiteral("资源导入参数无效");
        return std::nullopt;
    }
    if (!hasExactlyKeys(args, {QStringLiteral("id")}))
        return QStringLiteral("资源删除参数无效");
    return std::nullopt;
}

QJsonObject resourceCommand(ResourceService &service, const QString &op, const QJsonObject &args)
{
    if (const std::optional<QString> refusal = resourceArgumentRefusal(op, args))
        return result(false, *refusal);
    // The answer of a cancel says only whether something ran.
    if (op == QLatin1String("resourceCancel"))
        return QJsonObject{{QStringLiteral("ok"), service.cancel()}, {QStringLiteral("error"), QString()}};
    const QString id = args.value(QStringLiteral("id")).toString();
    QString error;
    bool ok = false;
    // Install and retry share the last branch: install itself resumes from the bytes kept on disk.
    // Without a "mirror" argument the index is 0.
    if (op == QLatin1String("resourceImport"))
        ok = service.importFile(id, args.value(QStringLiteral("path")).toString(), &error);
    else if (op == QLatin1String("resourceRemove"))
        ok = service.remove(id, &error);
    else
        ok = service.install(id, args.value(QStringLiteral("mirror")).toInt(0), &error);
    return result(ok, error);
}
