// Backend: plug-in scan results, scan directories and the per-instance parameter queue.

#include "apps/desktop/backend/backend.h"

#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QJsonArray>
#include <QWindow>

#include <cmath>
#include <limits>

namespace zolv::desktop {

namespace {

// Checked against the trimmed entry in UTF-16 units; an entry of exactly this length is still
// accepted.
constexpr qsizetype kMaxDirectoryLength = 32767;
// Placeholder for inFlight while command() is running and its id is not yet known. Being non-zero,
// it makes setPluginParameter() queue and sendNextPluginParameter() return instead of sending a
// second command for the same instance.
constexpr quint64 kSubmitting = std::numeric_limits<quint64>::max();

// The session reduced to what the plug-in views need: each chain's id, name and effects with their
// ids and the plug-in identity among their parameters.
QJsonObject reducedPluginSession(const QJsonObject &session)
{
    QJsonObject reduced;
    for (const char *key : {"channels", "sends", "mixes"}) {
        QJsonArray owners;
        for (const QJsonValue &owner : session.value(QLatin1String(key)).toArray()) {
            QJsonArray effects;
            for (const QJsonValue &effectValue : owner.toObject().value(QStringLiteral("effects")).toArray()) {
                const QJsonObject effect = effectValue.toObject();
                QJsonObject mapped;
                // An effect without an id is still listed, just without the key, so the reduced
                // list keeps the effect's position in the chain.
                if (effect.contains(QStringLiteral("id")))
                    mapped.insert(QStringLiteral("id"), effect.value(QStringLiteral("id")));
                const QJsonObject parameters = effect.value(QStringLiteral("parameters")).toObject();
                QJsonObject identity;
                for (const char *name : {"modulePath", "classId"}) {
                    if (parameters.contains(QLatin1String(name)))
                        identity.insert(QLatin1String(name), parameters.value(QLatin1String(name)));
                }
                mapped.insert(QStringLiteral("parameters"), identity);
                effects.append(mapped);
            }
            // A chain without effects is left out, so adding or renaming an empty chain leaves the
            // reduced session equal and causes no signal.
            if (effects.isEmpty())
                continue;
            // The owner's id and name go along: the plug-in views name the chain a faulted instance runs in.
            QJsonObject reducedOwner{{QStringLiteral("effects"), effects}};
            for (const char *name : {"id", "name"}) {
                if (owner.toObject().contains(QLatin1String(name)))
                    reducedOwner.insert(QLatin1String(name), owner.toObject().value(QLatin1String(name)));
            }
            owners.append(reducedOwner);
        }
        // The three keys are written even when their arrays are empty, so a reader finds the same
        // shape for every session.
        reduced.insert(QLatin1String(key), owners);
    }
    return reduced;
}

} // namespace

// Compares each part of the document with the copy kept from the last call and refreshes the
// QVariant form only of what differs. Missing objects read as empty ones and a missing "available"
// as false, so a document without "plugins" clears the scan and the instances.
void Backend::updatePluginState(const QJsonObject &document)
{
    const QJsonObject plugins = document.value(QStringLiteral("plugins")).toObject();
    const QJsonObject scan = plugins.value(QStringLiteral("scan")).toObject();
    const QJsonObject instances = plugins.value(QStringLiteral("instances")).toObject();
    const QJsonObject session = document.value(QStringLiteral("session")).toObject();
    const bool available = plugins.value(QStringLiteral("available")).toBool(false);
    const bool scanChanged = scan != m_lastScanJson;
    const bool instancesChanged = instances != m_lastInstancesJson;
    const bool wasAvailable = m_pluginsAvailable;
    bool sessionChanged = false;
    // Two comparisons in turn: the reduction is built only when the full session differs, and the
    // signal follows only when the reduction differs too. An effect whose gain goes from 0.5 to
    // 0.6 changes the session but not its reduced form, so the views are left alone.
    if (session != m_lastSessionJson) {
        const QJsonObject reduced = reducedPluginSession(session);
        m_lastSessionJson = session;
        if (reduced != m_lastScanSessionJson) {
            m_lastScanSessionJson = reduced;
            m_pluginScanSession = reduced.toVariantMap();
            sessionChanged = true;
        }
    }
    if (scanChanged) {
        m_lastScanJson = scan;
        m_pluginScan = scan.toVariantMap();
    }
    if (instancesChanged) {
        m_lastInstancesJson = instances;
        m_pluginInstances = instances.toVariantMap();
    }
    m_pluginsAvailable = available;
    // The signals come after all members are stored, so a slot that reads several of them sees
    // values from one document.
    if (scanChanged)
        emit pluginScanChanged();
    if (instancesChanged)
        emit pluginInstancesChanged();
    if (sessionChanged)
        emit pluginScanSessionChanged();
    if (wasAvailable != available)
        emit pluginsAvailableChanged();
}

// All or nothing: one unusable entry refuses the whole list and leaves the stored one as it was.
// An empty list is valid and clears the directories. True also covers the case where nothing had
// to be written.
bool Backend::setPluginScanDirectories(const QStringList &directories)
{
    QStringList cleaned;
    for (const QString &entry : directories) {
        const QString trimmed = entry.trimmed();
        // Blank entries are skipped, not refused, so an empty row in an editor does not block the
        // save.
        if (trimmed.isEmpty())
            continue;
        // Drive-letter paths have no meaning here: a local directory is an absolute POSIX path.
        if (trimmed.size() > kMaxDirectoryLength || !QDir::isAbsolutePath(trimmed) || trimmed.contains(QChar(u'\0'))) {
            setError(tr("插件扫描目录必须是本地绝对路径"));
            return false;
        }
        // Only the text is tidied, the disk is not asked: "/a//b/../c/" becomes "/a/c", while
        // links and directories that do not exist pass unchanged.
        const QString path = QDir::cleanPath(trimmed);
        // Paths are case-sensitive here, so only the cleaned spelling makes two entries one.
        if (!cleaned.contains(path))
            cleaned.append(path);
    }
    // Counted after blanks and duplicates are gone, so a longer input passes if it shrinks to the
    // limit.
    if (cleaned.size() > kMaxScanDirectories) {
        setError(tr("最多可保存十六个插件扫描目录"));
        return false;
    }
    // The comparison respects order: the same directories in another order count as a change and
    // are written.
    if (cleaned == m_pluginScanDirectories)
        return true;
    // Written before the member changes, so after a failed write the list in memory still matches
    // the earlier setting.
    const SettingWrite written = writeSetting(QStringLiteral("plugins/scanDirectories"), cleaned);
    if (written == SettingWrite::LocationChanged) {
        setError(tr("插件目录设置位置已更改，请重启后重试"));
        return false;
    }
    if (written == SettingWrite::Failed) {
        setError(tr("插件扫描目录保存失败，请检查设置文件权限后重试"));
        return false;
    }
    m_pluginScanDirectories = cleaned;
    setError(QString());
    emit pluginScanDirectoriesChanged();
    return true;
}

// Returns an empty string both when the owner is unusable and when the user cancels; neither sets
// an error.
QString Backend::choosePluginDirectory(QWindow *owner)
{
    // A folder dialog needs a shown window of this program to stay in front of, on any platform.
    if (!owner || !QGuiApplication::allWindows().contains(owner) || !owner->isVisible())
        return QString();
    QFileDialog dialog(nullptr, tr("选择 VST3 插件目录"));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setWindowModality(Qt::WindowModal);
    // Asking for the id forces the native window into being; until then windowHandle() is null and
    // no transient parent could be set.
    dialog.winId();
    if (QWindow *handle = dialog.windowHandle())
        handle->setTransientParent(owner);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return QString();
    return dialog.selectedFiles().front();
}

// Keeps at most one command in flight per instance and only the newest waiting value per
// parameter, so a fast drag does not pile up commands. The queue moves on in
// onPluginParameterFinished().
void Backend::setPluginParameter(const QString &id, const QString &target, uint parameter, double value)
{
    // The finite check is needed on its own: NaN is neither below 0 nor above 1, so the range
    // tests would let it through.
    if (target.isEmpty() || !std::isfinite(value) || value < 0 || value > 1)
        return;
    if (!requireAudioMutation(true))
        return;
    // A value aimed at an earlier target of this instance is dropped silently. An unknown instance
    // yields an empty string here, which the non-empty target cannot equal.
    const QString current = m_engineState.value(QStringLiteral("plugins")).toMap().value(QStringLiteral("instances")).toMap()
                                .value(id).toMap().value(QStringLiteral("parameterTarget")).toString();
    if (target != current)
        return;
    PendingPluginParameter &pending = m_pendingPluginParameters[id];
    // Also taken by an entry that operator[] has just created. For a changed target it forgets the
    // old queue and the old command id, so that command's completion finds no match and is
    // ignored.
    if (pending.target != target) {
        pending = PendingPluginParameter();
        pending.target = target;
    }
    // Overwrites in place and keeps the turn: with (3, 0.2), (5, 0.7) waiting, setting 3 to 0.4
    // gives (3, 0.4), (5, 0.7).
    for (auto &entry : pending.queue) {
        if (entry.first == parameter) {
            entry.second = value;
            return;
        }
    }
    // Must follow the queue scan. With 0.5 in flight and 0.8 waiting, a new 0.5 has to replace the
    // 0.8; testing this first would drop it and end on 0.8.
    if (pending.inFlight != 0 && pending.inFlightParameter == parameter && pending.inFlightValue == value)
        return;
    pending.queue.append({parameter, value});
    if (pending.inFlight == 0)
        sendNextPluginParameter(id);
}

void Backend::sendNextPluginParameter(const QString &id)
{
    auto pending = m_pendingPluginParameters.find(id);
    if (pending == m_pendingPluginParameters.end() || pending->inFlight != 0 || pending->queue.isEmpty())
        return;
    const auto [parameter, value] = pending->queue.takeFirst();
    pending->inFlightParameter = parameter;
    pending->inFlightValue = value;
    pending->inFlight = kSubmitting;
    // Copied because the iterator is not relied on after command(), where the map may have
    // changed.
    const QString target = pending->target;
    const quint64 commandId = command(QStringLiteral("pluginParameter"), {{QStringLiteral("id"), id},
                                                                          {QStringLiteral("target"), target},
                                                                          {QStringLiteral("parameter"), parameter},
                                                                          {QStringLiteral("value"), value},
                                                                          {QStringLiteral("offset"), 0}});
    // Looked up afresh after command(). An entry that is gone or has another target no longer
    // belongs to this submission and is left alone.
    pending = m_pendingPluginParameters.find(id);
    if (pending == m_pendingPluginParameters.end() || pending->target != target)
        return;
    // The id is kept only while the command is pending. Otherwise the entry goes, waiting values
    // included, since kSubmitting left in place would block the instance.
    if (commandId != 0 && m_pendingCommands.contains(commandId))
        pending->inFlight = commandId;
    else
        m_pendingPluginParameters.erase(pending);
}

void Backend::onPluginParameterFinished(quint64 id, const QString &op, bool ok, const QString &, const QVariantMap &)
{
    if (op != QLatin1String("pluginParameter"))
        return;
    for (auto it = m_pendingPluginParameters.begin(); it != m_pendingPluginParameters.end(); ++it) {
        if (it->inFlight != id)
            continue;
        // A failure discards the values still waiting. Erasing the entry once nothing is left
        // matters too: presetReady() stays false while the map holds an entry.
        if (ok && !it->queue.isEmpty()) {
            // Reset first, because sendNextPluginParameter() returns at once for a non-zero
            // inFlight.
            it->inFlight = 0;
            sendNextPluginParameter(it.key());
        } else {
            m_pendingPluginParameters.erase(it);
        }
        // The loop must stop here: the entry may have been erased and the iterator with it.
        return;
    }
}

double Backend::pluginParameterValue(const QString &id, const QString &target, uint parameter, double confirmed) const
{
    const auto pending = m_pendingPluginParameters.constFind(id);
    if (pending == m_pendingPluginParameters.cend() || pending->target != target)
        return confirmed;
    for (const auto &entry : pending->queue) {
        if (entry.first == parameter)
            return entry.second;
    }
    if (pending->inFlight != 0 && pending->inFlightParameter == parameter)
        return pending->inFlightValue;
    return confirmed;
}

} // namespace zolv::desktop
