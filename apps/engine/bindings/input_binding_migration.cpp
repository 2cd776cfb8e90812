/*
 * Reads and repairs input binding records held as JSON, touching nothing but the arguments.
 * legacyInputBindings and foldMonoMicrophoneBindings share one record shape (sourceId, endpointId,
 * left, right): the first builds records from device identities, the second rewrites them in the
 * given array. The two application functions each produce an object from source id to identity, so
 * the result of applicationIdentities can serve as the stored argument of
 * matchingApplicationSelections.
 */
#include "apps/engine/bindings/input_binding_migration.h"

#include "apps/engine/devices/classification/device_names.h"

namespace zolv::engine {

namespace {

const QString kChannelsMark = QStringLiteral("#channels=");

QString text(const QJsonObject &object, QLatin1StringView key)
{
    // A missing or non-string value reads as the empty string, so callers need no separate type
    // check.
    return object.value(key).toString();
}

bool isKind(const QJsonObject &source, QLatin1StringView kind)
{
    return source.value(QLatin1StringView("kind")).toString() == kind;
}

} // namespace

bool legacyInputBindings(const QJsonObject &document, QJsonArray &bindings, bool &found, QString &error)
{
    for (const QJsonValue &entry : document.value(QLatin1StringView("sources")).toArray()) {
        const QJsonObject source = entry.toObject();
        const QString identity = text(source, QLatin1StringView("identity"));
        if (!isKind(source, QLatin1StringView("device")) || identity.isEmpty())
            continue;
        // Set before the identity is parsed, so it is also true on a refusal. It is not cleared
        // here; the caller must start it at false.
        found = true;
        // The last mark counts, so an endpoint id may itself contain the mark. For
        // "abc#channels=2,3" the mark is at 3, the endpoint is "abc" and the parts are "2" and
        // "3". A mark at 0 would leave no endpoint id and is refused like a missing one.
        const qsizetype mark = identity.lastIndexOf(kChannelsMark);
        const QStringList parts = mark > 0 ? identity.mid(mark + kChannelsMark.size()).split(QLatin1Char(','))
                                           : QStringList();
        if (parts.size() != 2) {
            error = QStringLiteral("旧版输入设备身份或声道映射无效");
            return false;
        }
        bool leftOk = false;
        bool rightOk = false;
        const int left = parts[0].toInt(&leftOk, 10);
        const int right = parts[1].toInt(&rightOk, 10);
        if (!leftOk || !rightOk) {
            error = QStringLiteral("旧版输入声道映射无效");
            return false;
        }
        // Records of earlier sources stay in the array when a later source is refused. The
        // channels only have to be integers here; their range is checked in validateInputBindings.
        bindings.append(QJsonObject{{QStringLiteral("sourceId"), text(source, QLatin1StringView("id"))},
                                    {QStringLiteral("endpointId"), identity.left(mark)},
                                    {QStringLiteral("left"), left},
                                    {QStringLiteral("right"), right}});
    }
    return true;
}

bool foldMonoMicrophoneBindings(const QJsonObject &document, QJsonArray &bindings)
{
    bool microphoneSource = false;
    for (const QJsonValue &entry : document.value(QLatin1StringView("sources")).toArray()) {
        const QJsonObject source = entry.toObject();
        if (text(source, QLatin1StringView("id")) == QLatin1StringView("source-mic"))
            microphoneSource = source.value(QLatin1StringView("microphone")).toBool();
    }
    if (!microphoneSource)
        return false;
    bool changed = false;
    for (qsizetype index = 0; index < bindings.size(); ++index) {
        QJsonObject binding = bindings.at(index).toObject();
        // Only the exact pair 0 and 1 is folded. The result is 0 and 0, which no longer matches,
        // so a second run changes nothing.
        if (text(binding, QLatin1StringView("sourceId")) != QLatin1StringView("source-mic")
            || binding.value(QLatin1StringView("left")) != QJsonValue(0)
            || binding.value(QLatin1StringView("right")) != QJsonValue(1))
            continue;
        // Ids of earlier versions may carry stray characters: the lenient decoding skips them.
        const QString device =
            QString::fromUtf8(QByteArray::fromBase64(text(binding, QLatin1StringView("endpointId")).toUtf8()));
        const QStringList &tokens = desktopMixerMonoMicrophoneTokens();
        if (std::none_of(tokens.cbegin(), tokens.cend(), [&](const QString &token) { return device.contains(token); }))
            continue;
        binding.insert(QStringLiteral("right"), 0);
        // The binding edited above is a copy, so it has to be put back into the array.
        bindings.replace(index, binding);
        changed = true;
    }
    return changed;
}

QJsonObject applicationIdentities(const QJsonObject &document)
{
    QJsonObject identities;
    for (const QJsonValue &entry : document.value(QLatin1StringView("sources")).toArray()) {
        const QJsonObject source = entry.toObject();
        const QString identity = text(source, QLatin1StringView("identity"));
        if (isKind(source, QLatin1StringView("application")) && !identity.isEmpty())
            identities.insert(text(source, QLatin1StringView("id")), identity);
    }
    return identities;
}

QJsonObject matchingApplicationSelections(const QJsonObject &document, const QJsonObject &stored)
{
    QJsonObject selections;
    for (const QJsonValue &entry : document.value(QLatin1StringView("sources")).toArray()) {
        const QJsonObject source = entry.toObject();
        const QJsonValue identity = source.value(QLatin1StringView("identity"));
        const QString id = text(source, QLatin1StringView("id"));
        // An id without a stored entry gives an undefined value, which never equals a string
        // identity, so that source is left out.
        if (isKind(source, QLatin1StringView("application")) && identity.isString() && !identity.toString().isEmpty()
            && stored.value(id) == identity)
            selections.insert(id, identity);
    }
    return selections;
}

} // namespace zolv::engine
