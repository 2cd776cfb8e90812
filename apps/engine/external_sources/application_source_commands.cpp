/*
 * Maps a control operation and its JSON arguments onto the capture map and the host's saved
 * selections, and answers with a result object. Built-in sources are turned away first; then come
 * detaching, offline selection and online selection, and every other operation name ends up as an
 * attach. Selecting only records which program a source stands for and publishes state, while
 * attaching starts a capture and records the identity that capture reports. In each path the
 * selection is written only after the checks, the retirement or the start have gone through.
 */
#include "apps/engine/external_sources/application_source_commands.h"

#include "apps/engine/control/control_reply.h"
#include "apps/engine/external_sources/application_capture_host.h"
#include "apps/engine/external_sources/application_capture_map.h"
#include "apps/engine/external_sources/external_source_listing.h"
#include "core/audio/engine/external/external_music.h"
#include "platform/host/processes/process_paths.h"

#include <QFileInfo>
#include <QJsonArray>

#include <cmath>

namespace zolv::engine {

namespace {

// An empty id counts as built in, so a missing or non-string "sourceId", which toString() turns
// into an empty string, is refused by the same test.
bool isBuiltInSource(const QString &sourceId)
{
    return sourceId.isEmpty() || sourceId == QLatin1String("source-mic") || sourceId == QLatin1String("source-music")
        || sourceId == QLatin1String("source-system") || sourceId == QLatin1String("source-effects");
}

// Both lists are sorted, so argument order does not matter, but a missing or an extra key fails:
// {"pid", "sourceId"} matches, {"pid", "sourceId", "x"} does not.
bool hasExactlyKeys(const QJsonObject &args, QStringList keys)
{
    QStringList present = args.keys();
    keys.sort();
    present.sort();
    return present == keys;
}

// An integral process id from 4 to 2^32 - 1.
bool readApplicationPid(const QJsonValue &value, std::uint32_t &pid)
{
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    // The negated range test also rejects NaN, and it has to come before the cast, because
    // converting an out-of-range double to an integer is undefined. 4.5 passes the range but fails
    // the floor test.
    if (!(number >= 4.0 && number <= 4294967295.0) || std::floor(number) != number)
        return false;
    pid = std::uint32_t(number);
    return true;
}

QJsonObject sessionSource(const QJsonObject &document, const QString &sourceId)
{
    return findJsonObjectById(document.value(QStringLiteral("sources")).toArray(), sourceId);
}

// An explicit choice lifts an earlier refusal of the same identity; left in the set, it would keep
// the periodic refresh from starting that program's capture.
void storeSelection(ApplicationCaptureMap &captures, ApplicationCaptureHost &host, const QString &sourceId,
                    const QString &identity)
{
    captures.refusedIdentities().remove(identity);
    host.setApplicationSelection(sourceId, identity);
    host.saveApplicationSelections();
}

QJsonObject detach(const QString &sourceId, const QJsonObject &args, ApplicationCaptureMap &captures,
                   ApplicationCaptureHost &host)
{
    if (!hasExactlyKeys(args, {QStringLiteral("sourceId")}))
        return makeResult(false, QStringLiteral("解除输入参数无效"));
    QString error;
    if (!captures.retireApplicationCapture(sourceId, error)) {
        // A capture already withdrawn and detached can no longer be heard; forgetting it is safe.
        const auto record = captures.pending().find(sourceId);
        const ExternalMusic *music = captures.capture(sourceId);
        // Every condition must hold: a record that is retiring and no longer attached, a capture
        // object that still exists, and a ring that is absent or has stopped accepting. Otherwise
        // the retirement error is returned and the selection stays.
        const bool silentLeftover = record != captures.pending().end() && record->second.retiring
            && !record->second.attached && music && !(music->ring() && music->ring()->accepting.load());
        if (!silentLeftover)
            return makeResult(false, error);
    }
    // The refused identity is looked up through the selection, so this must run before the next
    // line clears it.
    captures.refusedIdentities().remove(host.applicationSelections().value(sourceId).toString());
    host.setApplicationSelection(sourceId, QString());
    captures.messages().remove(sourceId);
    host.saveApplicationSelections();
    return makeResult(true, QString());
}

// No process exists to compare with, so the identity comes from the session document and must name
// an installed executable. An unknown source yields an empty object, whose empty "kind" is refused
// here.
QJsonObject selectOffline(const QString &sourceId, ApplicationCaptureMap &captures, ApplicationCaptureHost &host)
{
    const QJsonObject source = sessionSource(host.sessionDocument(), sourceId);
    const QString identity = source.value(QStringLiteral("identity")).toString();
    if (source.value(QStringLiteral("kind")).toString() != QLatin1String("application")
        || !isInstalledExecutableIdentity(identity))
        return makeResult(false, QStringLiteral("离线应用需要已安装的本地可执行文件身份"));
    storeSelection(captures, host, sourceId, identity);
    host.publishState(true);
    return {{QStringLiteral("ok"), true},
            {QStringLiteral("selected"), true},
            {QStringLiteral("online"), false},
            {QStringLiteral("identity"), identity}};
}

} // namespace

bool isInstalledExecutableIdentity(const QString &identity)
{
    // The identity must already be in normalised form, because it is compared elsewhere as a plain
    // string. This check runs before the file system is queried.
    if (!platform::host::isValidProcessPath(identity) || platform::host::normalizeProcessPath(identity) != identity)
        return false;
    const QFileInfo file(identity);
    return file.exists() && file.isFile() && file.isExecutable();
}

QJsonObject applicationSourceCommand(const QString &op, const QJsonObject &args, ApplicationCaptureMap &captures,
                                     ApplicationCaptureHost &host)
{
    const QString sourceId = args.value(QStringLiteral("sourceId")).toString();
    if (isBuiltInSource(sourceId))
        return makeResult(false, QStringLiteral("请选择独立应用音源"));
    if (op == QLatin1String("sourceDetach"))
        return detach(sourceId, args, captures, host);

    const bool exactKeys = hasExactlyKeys(args, {QStringLiteral("pid"), QStringLiteral("sourceId")});
    const bool select = op == QLatin1String("sourceSelect");
    // Pid 0 means offline selection and must be caught before readApplicationPid(), whose lower
    // limit of 4 would refuse it. An attach with pid 0 falls through to that refusal.
    if (select && exactKeys && args.value(QStringLiteral("pid")) == QJsonValue(0))
        return selectOffline(sourceId, captures, host);
    std::uint32_t pid = 0;
    if (!exactKeys || !readApplicationPid(args.value(QStringLiteral("pid")), pid))
        return makeResult(false, QStringLiteral("应用音源需要 sourceId 和有效当前 pid"));

    if (select) {
        const QJsonObject source = sessionSource(host.sessionDocument(), sourceId);
        const QString identity = source.value(QStringLiteral("identity")).toString();
        // The empty identity is refused separately, so that it can never count as equal to an
        // empty process path.
        if (source.value(QStringLiteral("kind")).toString() != QLatin1String("application") || identity.isEmpty()
            || identity != normalizedProcessPathForPid(pid))
            return makeResult(false, QStringLiteral("应用身份与当前进程不符；未保存选择"));
        storeSelection(captures, host, sourceId, identity);
        host.publishState(true);
        return makeResult(true, QString());
    }

    QString error;
    if (!captures.startApplicationCapture(sourceId, pid, error))
        return makeResult(false, error);
    // An attach carries only a pid, so the identity to remember is read back from the capture.
    // This relies on a successful start having stored one under sourceId.
    const QString identity = captures.capture(sourceId)->status().value(QStringLiteral("identity")).toString();
    host.setApplicationSelection(sourceId, identity);
    host.saveApplicationSelections();
    return makeResult(true, QString());
}

} // namespace zolv::engine
