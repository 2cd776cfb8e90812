// Backend: construction, destruction and the small self-contained members.

#include "apps/desktop/backend/backend.h"
#include "apps/desktop/backend/program_version.h"

#include "apps/desktop/backend/system/desktop_storage.h"
#include "apps/desktop/backend/system/engine_process_identity.h"
#include "apps/desktop/catalog/application_catalog.h"
#include "apps/desktop/catalog/application_entries.h"
#include "apps/desktop/presets/panel_settings.h"
#include "core/session/common/live_endpoint_ids.h"
#include "plugins/scan_rules/plugin_architecture.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QGuiApplication>
#include <QQmlPropertyMap>
#include <QScreen>
#include <QThread>
#include <QWindow>

#include <chrono>
#include <utility>

namespace zolv::desktop {

qint64 monotonicMilliseconds()
{
    static const qint64 wallAnchor = QDateTime::currentMSecsSinceEpoch();
    static const auto steadyAnchor = std::chrono::steady_clock::now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - steadyAnchor);
    return wallAnchor + elapsed.count();
}

Backend::Backend()
    : m_settings(QSettings::NativeFormat, QSettings::UserScope, QCoreApplication::organizationName(),
                 QCoreApplication::applicationName())
{
    m_pluginScanDirectories = m_settings.value(QStringLiteral("plugins/scanDirectories")).toStringList();
    m_microphonePermission = new MicrophonePermissionGate(this, MicrophonePermissionGate::systemApi());
    setApplicationCatalog(new ApplicationCatalog(ApplicationEntrySource::system()));
    m_socket.setReadBufferSize(kSocketReadBufferBytes);
    m_engineSocketName = zolv::desktop::engineSocketName(writableStorageLocation(QStandardPaths::AppConfigLocation));
    m_engineLaunch.program = QCoreApplication::applicationDirPath() + QStringLiteral("/ZolvEngine");

    m_runtimeClock.start();
    m_runtimeHistory.recordRuntimePhase(0, RuntimePhase::Disconnected);

    m_engineState = initialState();
    m_shownState = m_engineState;
    m_stateChanges = new QQmlPropertyMap(this);
    for (auto it = m_shownState.cbegin(); it != m_shownState.cend(); ++it)
        m_stateChanges->insert(it.key(), false);
    m_stateChangesSeen = m_shownState;
    m_toldStateFacts = currentStateFacts();

    m_effectPreparationTimer.setSingleShot(true);
    m_effectPreparationTimer.setInterval(kEffectPreparationTimeoutMs);
    connect(&m_effectPreparationTimer, &QTimer::timeout, this, &Backend::onEffectPreparationTimeout);
    connect(this, &Backend::commandFinished, this, &Backend::onEffectCommandFinished);

    m_flushTimer.setSingleShot(true);
    m_flushTimer.setInterval(kContinuousFlushMs);
    connect(&m_flushTimer, &QTimer::timeout, this, &Backend::flushContinuousValues);
    connect(this, &Backend::commandFinished, this, &Backend::onPluginParameterFinished);
    connect(this, &Backend::commandFinished, this, &Backend::onContinuousSetFinished);
    connect(this, &Backend::commandFinished, this, &Backend::onQuitShutdownFinished);
    connect(this, &Backend::stateChanged, this, &Backend::resumeDeferredQuit);
    // The quit's waits are promised to the user; a coarse timer could end them early.
    m_deferredQuitTimer.setTimerType(Qt::PreciseTimer);
    m_deferredQuitTimer.setSingleShot(true);
    m_deferredQuitTimer.setInterval(kQuitWaitMs);
    connect(&m_deferredQuitTimer, &QTimer::timeout, this, &Backend::onDeferredQuitTimeout);
    m_quitShutdownTimer.setTimerType(Qt::PreciseTimer);
    m_quitShutdownTimer.setSingleShot(true);
    m_quitShutdownTimer.setInterval(kQuitWaitMs);
    connect(&m_quitShutdownTimer, &QTimer::timeout, this, &Backend::onQuitShutdownTimeout);
    connect(this, &Backend::commandFinished, this, &Backend::onUpdateShutdownFinished);
    m_updatePollTimer.setInterval(kUpdatePollMs);
    connect(&m_updatePollTimer, &QTimer::timeout, this, &Backend::pollUpdateHandOver);
    m_restartPollTimer.setInterval(kUpdatePollMs);
    connect(&m_restartPollTimer, &QTimer::timeout, this, &Backend::pollEngineRestart);
    m_applicationDirectory = QCoreApplication::applicationDirPath();
    initSoundLibrary();
    connect(this, &Backend::commandFinished, this, &Backend::onSessionCaptureFinished);
    connect(this, &Backend::commandFinished, this, &Backend::onWorkspaceCommandFinished);
    loadPresetLibrary();

    connect(&m_socket, &QLocalSocket::connected, this, &Backend::onControlConnected);
    connect(&m_socket, &QLocalSocket::disconnected, this, &Backend::onControlDisconnected);
    connect(&m_socket, &QLocalSocket::readyRead, this, &Backend::handleEngineMessages);
    m_reconnectTimer.setInterval(kReconnectIntervalMs);
    connect(&m_reconnectTimer, &QTimer::timeout, this, &Backend::retryEngineConnection);
    m_deadlineTimer.setInterval(kDeadlineCheckIntervalMs);
    connect(&m_deadlineTimer, &QTimer::timeout, this, &Backend::checkCommandTimeouts);
    m_deadlineTimer.start();
}

Backend::~Backend()
{
    m_exiting = true;
    m_reconnectTimer.stop();
    m_deadlineTimer.stop();
    m_flushTimer.stop();
    // A file job stops at its next piece (an export leaves its target as it was); the library write
    // is one replacement of the settings file and is let finish. Neither can hang: the reader refuses
    // anything but a regular file before it reads.
    if (m_presetFileJob.cancel)
        m_presetFileJob.cancel->exchange(true);
    if (m_presetFileJob.thread)
        m_presetFileJob.thread->wait();
    if (m_presetSaveThread)
        m_presetSaveThread->wait();
    disconnect(&m_socket, nullptr, this, nullptr);
    m_socket.abort();
}

QVariantMap Backend::initialState() const
{
    const QVariantMap levels{{QStringLiteral("mic"), 0},    {QStringLiteral("music"), 0}, {QStringLiteral("system"), 0},
                             {QStringLiteral("effects"), 0}, {QStringLiteral("live"), 0},  {QStringLiteral("monitor"), 0}};
    return {
        {QStringLiteral("running"), false},
        {QStringLiteral("micMuted"), false},
        {QStringLiteral("emergency"), false},
        {QStringLiteral("previewLive"), false},
        {QStringLiteral("scene"), QStringLiteral("workspace")},
        {QStringLiteral("error"), QString()},
        {QStringLiteral("devices"), QVariantMap{{QStringLiteral("inputs"), QVariantList()}, {QStringLiteral("outputs"), QVariantList()}}},
        {QStringLiteral("levels"), levels},
        {QStringLiteral("monitor"), defaultVoiceChainParameters()},
        {QStringLiteral("live"), defaultVoiceChainParameters()},
    };
}

QObject *Backend::stateChanges() const
{
    return m_stateChanges;
}

void Backend::publishState()
{
    // QML runs its bindings and handlers of a signal before the C++ connections: the change flags,
    // the change counts and the facts are brought up to date first, so that a handler of
    // stateChanged reads them as they are for this state.
    updateStateChanges();
    notifyStateFacts();
    emit stateChanged();
}

void Backend::updateStateChanges()
{
    ++m_stateUpdates;
    QStringList changed;
    for (auto it = m_shownState.cbegin(); it != m_shownState.cend(); ++it) {
        const auto seen = m_stateChangesSeen.constFind(it.key());
        if (seen == m_stateChangesSeen.cend() || seen.value() != it.value())
            changed.append(it.key());
    }
    for (auto it = m_stateChangesSeen.cbegin(); it != m_stateChangesSeen.cend(); ++it) {
        if (!m_shownState.contains(it.key()))
            changed.append(it.key());
    }
    m_stateChangesSeen = m_shownState;
    for (const QString &key : changed)
        ++m_stateMemberChanges[key];
    for (const QString &key : changed)
        m_stateChanges->insert(key, !m_stateChanges->value(key).toBool());
}

Backend::StateFacts Backend::currentStateFacts() const
{
    return {stateReady(),          stateRevision(),         catalogRevision(),     audioSafety(),
            audioPending(),        audioMutationsEnabled(), audioRecoverEnabled(), presetReady()};
}

void Backend::notifyStateFacts()
{
    // All facts are taken in before any is emitted: a handler may show another state, and that
    // emission then compares with what is true by then. A fact told here after it changed again
    // is only read once more.
    const StateFacts told = std::exchange(m_toldStateFacts, currentStateFacts());
    const StateFacts now = m_toldStateFacts;
    const auto tell = [this](bool changed, void (Backend::*notifier)()) {
        if (changed)
            (this->*notifier)();
    };
    tell(told.stateReady != now.stateReady, &Backend::stateReadyChanged);
    tell(told.stateRevision != now.stateRevision, &Backend::stateRevisionChanged);
    tell(told.catalogRevision != now.catalogRevision, &Backend::catalogRevisionChanged);
    tell(told.audioSafety != now.audioSafety, &Backend::audioSafetyChanged);
    tell(told.audioPending != now.audioPending, &Backend::audioPendingChanged);
    tell(told.audioMutationsEnabled != now.audioMutationsEnabled, &Backend::audioMutationsEnabledChanged);
    tell(told.audioRecoverEnabled != now.audioRecoverEnabled, &Backend::audioRecoverEnabledChanged);
    tell(told.presetReady != now.presetReady, &Backend::presetReadyChanged);
}

QVariant Backend::stateValue(const QString &key) const
{
    ++m_wholeMemberReads[key];
    return m_shownState.value(key);
}

QVariant Backend::stateValueAt(const QString &path) const
{
    const QStringList steps = path.split(QLatin1Char('.'));
    if (steps.size() == 1)
        return stateValue(path);
    QVariant value = m_shownState.value(steps.front());
    for (qsizetype i = 1; i < steps.size() && value.isValid(); ++i) {
        const QString &step = steps.at(i);
        switch (value.typeId()) {
        case QMetaType::QVariantMap: {
            const QVariantMap map = value.toMap();
            const auto member = map.constFind(step);
            value = member == map.cend() ? QVariant() : member.value();
            break;
        }
        case QMetaType::QVariantHash: {
            const QVariantHash hash = value.toHash();
            const auto member = hash.constFind(step);
            value = member == hash.cend() ? QVariant() : member.value();
            break;
        }
        case QMetaType::QVariantList: {
            const QVariantList list = value.toList();
            bool isIndex = false;
            const qsizetype index = step.toLongLong(&isIndex);
            value = isIndex && index >= 0 && index < list.size() ? list.at(index) : QVariant();
            break;
        }
        default:
            value = QVariant();
        }
    }
    return value;
}

bool Backend::connected() const
{
    return m_socket.state() == QLocalSocket::ConnectedState;
}

QString Backend::pluginHostArchitecture() const
{
    return zolv::plugins::pluginHostArchitecture();
}

QString Backend::theme() const
{
    return m_settings.value(QStringLiteral("theme"), QStringLiteral("dark")).toString();
}

void Backend::setTheme(const QString &theme)
{
    if (theme != QLatin1String("dark") && theme != QLatin1String("light") && theme != QLatin1String("system"))
        return;
    if (writeSetting(QStringLiteral("theme"), theme) != SettingWrite::Written)
        setError(tr("主题设置保存失败"));
    emit themeChanged();
}

Backend::SettingWrite Backend::writeSetting(const QString &key, const QVariant &value)
{
    // Read before anything syncs: a sync that cannot read the file forgets what was read of it, and
    // a later write would then store the file without this key.
    const bool existed = m_settings.contains(key);
    const QVariant previous = m_settings.value(key);
    // A file that cannot be read and replaced is left alone, so that the cached keys stay as they are
    // and are all written back once the file is usable again.
    if (!settingsFileUsable(m_settings.fileName()))
        return SettingWrite::Failed;
    // A settings file that moved since start-up is not the one this object reads and writes.
    QSettings current(m_settings.format(), m_settings.scope(), m_settings.organizationName(), m_settings.applicationName());
    current.setFallbacksEnabled(false);
    if (current.fileName() != m_settings.fileName())
        return SettingWrite::LocationChanged;
    // Written through a fresh object: a settings object keeps the first error it saw for good. One
    // that starts with an error (an unnamed organisation reads as one) cannot tell this write's
    // outcome, and the write stands.
    const QSettings::Status before = current.status();
    current.setValue(key, value);
    current.sync();
    if (current.status() == QSettings::NoError || before != QSettings::NoError)
        return SettingWrite::Written;
    if (existed)
        current.setValue(key, previous);
    else
        current.remove(key);
    current.sync();
    return SettingWrite::Failed;
}

bool Backend::settingsFileUsable(const QString &fileName)
{
    const QFileInfo file(fileName);
    if (file.exists() && (!file.isFile() || !file.isReadable() || !file.isWritable()))
        return false;
    // The file is replaced through a new one beside it; missing folders are created on the way.
    QFileInfo folder(file.absolutePath());
    while (!folder.exists() && !folder.isRoot())
        folder.setFile(folder.absolutePath());
    return folder.isDir() && folder.isWritable();
}

QString Backend::version() const
{
    const QString version = QCoreApplication::applicationVersion();
    return version.isEmpty() ? QString::fromLatin1(kProgramVersion) : version;
}

// Linux has no package identity: every install counts as the website edition.
QString Backend::distributionChannel() const
{
    return QStringLiteral("website");
}

bool Backend::onlineUpdateEnabled() const
{
    return true;
}

void Backend::setError(const QString &text)
{
    if (!text.isEmpty())
        ++m_errorCount;
    if (text == m_error)
        return;
    m_error = text;
    emit errorChanged();
}

void Backend::setEffectPlaybackError(const QString &text)
{
    if (text != m_effectPlaybackError) {
        m_effectPlaybackError = text;
        emit effectPlaybackErrorChanged();
    }
    setError(text);
}

quint64 Backend::resetScene()
{
    return command(QStringLiteral("sceneReset"));
}

void Backend::panic()
{
    command(QStringLiteral("panic"));
}

void Backend::resume()
{
    command(QStringLiteral("resume"));
}

void Backend::toggleFloating()
{
    emit toggleFloatingRequested();
}

void Backend::showMain()
{
    emit showMainRequested();
}

QString Backend::nativeWindowId(QWindow *window) const
{
    // Only a live window of this program, shown and without a parent window, names an owner, and
    // only on X11: a plug-in's own editor can be made transient only for an X window there, so on any
    // other platform there is no owner to name and an editor open is refused.
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return QString();
    if (!window || !QGuiApplication::allWindows().contains(window) || !window->isVisible() || !window->isTopLevel())
        return QString();
    return QString::number(window->winId());
}

QRect Backend::screenAvailableGeometryAt(QPointF globalPoint, QWindow *owner) const
{
    QScreen *screen = QGuiApplication::screenAt(globalPoint.toPoint());
    if (!screen && owner)
        screen = owner->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

// Quitting always asks the engine to store its state first; without a ready engine it waits a while
// for one and then leaves the engine running.
void Backend::quitApp()
{
    if (m_exiting)
        return;
    emit audioStopRequested();
    if (presetSaving()) {
        setError(tr("保存尚未完成，请等待后退出"));
        emit quitCancelled();
        return;
    }
    m_exiting = true;
    if (!connected() || !m_stateReady) {
        m_deferredQuit = true;
        m_flushTimer.stop();
        m_reconnectTimer.start();
        publishState();
        m_deferredQuitTimer.start();
        return;
    }
    m_reconnectTimer.stop();
    m_flushTimer.stop();
    const quint64 id = command(QStringLiteral("shutdown"));
    if (id == 0) {
        m_exiting = false;
        emit quitCancelled();
        return;
    }
    m_quitShutdownId = id;
    m_quitShutdownTimer.start();
    m_socket.flush();
}

void Backend::resumeDeferredQuit()
{
    const auto ready = [this] { return m_deferredQuit && connected() && m_stateReady; };
    if (!ready())
        return;
    QTimer::singleShot(0, this, [this, ready] {
        if (!ready())
            return;
        m_deferredQuitTimer.stop();
        m_exiting = false;
        m_deferredQuit = false;
        quitApp();
    });
}

void Backend::onDeferredQuitTimeout()
{
    if (!m_deferredQuit)
        return;
    m_deferredQuit = false;
    m_reconnectTimer.stop();
    m_socket.abort();
    emit exitRequested();
}

void Backend::onQuitShutdownFinished(quint64 id, const QString &, bool ok, const QString &error, const QVariantMap &result)
{
    if (m_quitShutdownId == 0 || id != m_quitShutdownId)
        return;
    m_quitShutdownId = 0;
    m_quitShutdownTimer.stop();
    if (ok) {
        const QString warning = result.value(QStringLiteral("warning")).toString();
        if (!warning.isEmpty())
            setError(warning);
        emit exitRequested();
        return;
    }
    m_exiting = false;
    setError(error.isEmpty() ? tr("插件状态未保存，退出已取消") : error);
    emit quitCancelled();
}

void Backend::onQuitShutdownTimeout()
{
    if (!m_exiting || m_quitShutdownId == 0 || !m_pendingCommands.contains(m_quitShutdownId))
        return;
    // Dropped first, so the failures of the abort below do not cancel the quit.
    m_quitShutdownId = 0;
    setError(tr("引擎退出未响应，已断开控制连接；保留上次已确认状态。"));
    m_socket.abort();
    emit exitRequested();
}

QStringList Backend::liveEndpointIds() const
{
    return session::liveEndpointIds();
}

int Backend::applicationCatalogRevision() const
{
    return m_applicationCatalog->revision();
}

void Backend::setApplicationCatalog(ApplicationCatalog *catalog)
{
    const bool changed = m_applicationCatalog && m_applicationCatalog->revision() != catalog->revision();
    delete m_applicationCatalog;
    m_applicationCatalog = catalog;
    catalog->setParent(this);
    connect(catalog, &ApplicationCatalog::revisionChanged, this, &Backend::applicationCatalogChanged);
    if (changed)
        emit applicationCatalogChanged();
}

QVariantList Backend::installedApplications(const QString &query)
{
    return m_applicationCatalog->installedApplications(query);
}

QVariantMap Backend::applicationMetadata(const QString &identity)
{
    return m_applicationCatalog->applicationMetadata(identity);
}

} // namespace zolv::desktop
