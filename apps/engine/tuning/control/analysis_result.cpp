/*
 * Checks an analysis result in stages, from the shape of the arguments through revision, owner,
 * effect and routing to the parameter locks, and then hands the values to the session's own update
 * operation. Every check works on values read out of the document, and only the final call
 * receives it for writing, so a refusal before that leaves it untouched. The order matters,
 * because later stages use the owner and effect that earlier ones found.
 */
#include "apps/engine/tuning/control/analysis_result.h"

#include "core/session/common/field_checks.h"
#include "core/session/document/session_operations.h"
#include "core/session/effects/effect_kind.h"

#include <QJsonArray>
#include <QSet>

namespace zolv::engine {

namespace {

// The revision travels as a JSON double, which represents every whole number exactly only up to
// this size.
constexpr double kLargestRevision = 9007199254740991.0; // 2^53 - 1
constexpr qsizetype kTextLimit = 96;
constexpr qsizetype kLockLimit = 256;

// Returns false so that a caller can set the message and leave in one statement.
bool refuse(QString &error, const QString &message)
{
    error = message;
    return false;
}

// An empty object stands for a missing id, and callers test for it with isEmpty().
QJsonObject byId(const QJsonArray &array, const QString &id)
{
    const int index = session::indexOfId(array, id);
    return index < 0 ? QJsonObject() : array.at(index).toObject();
}

bool carries(const QJsonArray &channels, const QString &channelId, const QString &sourceId)
{
    // The session helper takes the source before the channel, the reverse of this function's
    // order.
    return session::channelListsSource(channels, sourceId, channelId);
}

// Whether the source still reaches the owner through the document's routing.
bool reachesOwner(const QJsonObject &document, const QString &ownerType, const QJsonObject &owner, const QString &sourceId)
{
    const QJsonArray channels = document.value(QStringLiteral("channels")).toArray();
    if (ownerType == QLatin1String("channel"))
        return carries(channels, owner.value(QStringLiteral("id")).toString(), sourceId);
    // Comparing with JSON true makes a missing or non-boolean flag count as disabled.
    if (ownerType == QLatin1String("send"))
        return owner.value(QStringLiteral("enabled")) == QJsonValue(true)
            && carries(channels, owner.value(QStringLiteral("channelId")).toString(), sourceId);
    // An exclusion on the mix overrules every send, so it is tested first.
    if (owner.value(QStringLiteral("excludedSourceIds")).toArray().contains(QJsonValue(sourceId)))
        return false;
    const QString mixId = owner.value(QStringLiteral("id")).toString();
    // One enabled send into this mix is enough, provided its channel lists the source.
    for (const QJsonValue &value : document.value(QStringLiteral("sends")).toArray()) {
        const QJsonObject send = value.toObject();
        if (send.value(QStringLiteral("mixId")).toString() == mixId && send.value(QStringLiteral("enabled")) == QJsonValue(true)
            && carries(channels, send.value(QStringLiteral("channelId")).toString(), sourceId))
            return true;
    }
    return false;
}

bool takesAutomaticParameters(const QString &type)
{
    // The kind is only the lookup's output; what counts here is whether the type is known.
    session::EffectKind kind;
    return type == QLatin1String("gain") || type == QLatin1String("voice") || session::effectKindFromType(type, kind);
}

} // namespace

bool applyAnalysisResult(QJsonObject &document, const QJsonObject &args, quint64 sessionRevision, QString &error)
{
    static const QStringList members{QStringLiteral("baseRevision"), QStringLiteral("ownerType"), QStringLiteral("ownerId"),
                                     QStringLiteral("sourceId"),     QStringLiteral("id"),        QStringLiteral("parameters"),
                                     QStringLiteral("lockedParameterIds")};
    if (!session::checkObjectFields(args, members, &error, true))
        return false;
    const QJsonValue base = args.value(QStringLiteral("baseRevision"));
    // The range check precedes the cast below, since converting a double that quint64 cannot hold
    // is undefined.
    if (!session::checkNumberField(base, 1.0, kLargestRevision, &error, true))
        return false;
    // Only an exact match passes: a result computed at revision 41 is refused once the session is
    // at 42.
    if (quint64(base.toDouble()) != sessionRevision)
        return refuse(error, QStringLiteral("分析结果已过期，请重新分析"));
    for (const char *key : {"ownerType", "ownerId", "sourceId", "id"}) {
        if (!session::checkTextField(args.value(QLatin1String(key)), kTextLimit, &error))
            return false;
    }
    const QJsonValue parametersValue = args.value(QStringLiteral("parameters"));
    const QJsonValue locksValue = args.value(QStringLiteral("lockedParameterIds"));
    // The lock list may be empty but must be present, while an empty parameter set is refused
    // because there would be nothing to apply.
    if (!parametersValue.isObject() || parametersValue.toObject().isEmpty() || !locksValue.isArray()
        || locksValue.toArray().size() > kLockLimit)
        return refuse(error, QStringLiteral("分析参数或用户锁定列表无效"));
    const QJsonObject parameters = parametersValue.toObject();
    const QJsonArray locks = locksValue.toArray();

    const QString ownerType = args.value(QStringLiteral("ownerType")).toString();
    const QString ownerId = args.value(QStringLiteral("ownerId")).toString();
    const QString sourceId = args.value(QStringLiteral("sourceId")).toString();
    const QString effectId = args.value(QStringLiteral("id")).toString();
    // Only the three known types are mapped to a collection; any other text leaves the owner empty
    // and ends in the refusal below.
    const bool knownOwnerType = ownerType == QLatin1String("channel") || ownerType == QLatin1String("send")
        || ownerType == QLatin1String("mix");
    const QJsonObject owner =
        knownOwnerType ? byId(document.value(session::collectionForObject(ownerType)).toArray(), ownerId) : QJsonObject();
    if (owner.isEmpty() || session::indexOfId(document.value(QStringLiteral("sources")).toArray(), sourceId) < 0)
        return refuse(error, QStringLiteral("分析音源或目标已移除"));
    // The search covers this owner's chain alone, so the id of an effect that sits on another
    // owner is refused.
    const QJsonObject effect = byId(owner.value(QStringLiteral("effects")).toArray(), effectId);
    if (effect.isEmpty())
        return refuse(error, QStringLiteral("分析效果器实例不属于指定目标"));
    if (!reachesOwner(document, ownerType, owner, sourceId))
        return refuse(error, QStringLiteral("分析音源不在目标的当前路由中"));
    if (!takesAutomaticParameters(effect.value(QStringLiteral("type")).toString()))
        return refuse(error, QStringLiteral("此模块尚未接入自动参数事务"));
    if (parameters.contains(QStringLiteral("sidechainChannelId")))
        return refuse(error, QStringLiteral("自动分析不能修改侧链路由"));

    const QJsonObject current = effect.value(QStringLiteral("parameters")).toObject();
    // Each lock must name a parameter the effect has now, and only once: a list naming the same
    // key twice fails on the second. The field check's own message is dropped in favour of one
    // common text.
    QSet<QString> seen;
    for (const QJsonValue &lock : locks) {
        QString ignored;
        const QString key = lock.toString();
        if (!session::checkTextField(lock, kTextLimit, &ignored) || !current.contains(key) || seen.contains(key))
            return refuse(error, QStringLiteral("用户锁定参数标识无效或重复"));
        seen.insert(key);
        if (parameters.contains(key))
            return refuse(error, QStringLiteral("分析结果包含用户锁定参数"));
    }
    // Locks saved on the effect are tested separately, since the arguments may not repeat them.
    for (const QJsonValue &saved : effect.value(QStringLiteral("lockedParameterIds")).toArray()) {
        if (parameters.contains(saved.toString()))
            return refuse(error, QStringLiteral("分析结果包含已保存的用户锁定参数"));
    }

    // The patch carries the parameters alone; locks from the arguments serve as a check and are
    // not written.
    const QJsonObject update{{QStringLiteral("ownerType"), ownerType},
                             {QStringLiteral("ownerId"), ownerId},
                             {QStringLiteral("id"), effectId},
                             {QStringLiteral("patch"), QJsonObject{{QStringLiteral("parameters"), parameters}}}};
    // The operation can still refuse, and its result and message go straight to the caller.
    return session::applySessionOperation(document, QStringLiteral("effect.update"), update, error);
}

} // namespace zolv::engine
