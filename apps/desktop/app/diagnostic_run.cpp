#include "apps/desktop/app/diagnostic_run.h"

#include "apps/desktop/backend/backend.h"
#include "apps/desktop/backend/system/desktop_storage.h"
#include "platform/host/path_predicates.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUuid>

#include <cstdarg>
#include <cstdio>
#include <memory>

namespace zolv::desktop {

namespace {

constexpr char kTestRootVariable[] = "ZOLV_TEST_ROOT";
constexpr char kRootRefusal[] = "诊断隔离目录必须是 TEMP 下新建的空普通目录。\n";

using platform::host::cleanedPath;
using platform::host::isContainedPath;
using platform::host::isOrdinaryPath;
using platform::host::isStrictlyBelow;
using platform::host::pathsEqual;

void useIniSettings(const QString &userRoot, const QString &systemRoot)
{
    QStandardPaths::setTestModeEnabled(true);
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, userRoot);
    QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, systemRoot);
}

QString refuseRoot()
{
    std::fputs(kRootRefusal, stderr);
    std::fflush(stderr);
    return {};
}

QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

void printDiagnostic(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fflush(stderr);
}

void useDiagnosticNames()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Zolv.Diagnostics"));
    QCoreApplication::setApplicationName(QStringLiteral("Zolv.") + QUuid::createUuid().toString(QUuid::Id128));
}

bool prepareSmokeStorage(const QTemporaryDir &directory, bool diagnosticNames)
{
    if (!directory.isValid())
        return false;
    if (diagnosticNames)
        useDiagnosticNames();
    useIniSettings(directory.path(), directory.path());
    return true;
}

QString prepareIsolatedStorage()
{
    const QString root = qEnvironmentVariable(kTestRootVariable);
    if (root.isEmpty() || !QDir::isAbsolutePath(root) || !isOrdinaryPath(root))
        return refuseRoot();
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    const QString canonicalTemporary = QFileInfo(QDir::tempPath()).canonicalFilePath();
    if (canonicalRoot.isEmpty() || canonicalTemporary.isEmpty() || !pathsEqual(canonicalRoot, root)
        || !isStrictlyBelow(canonicalRoot, canonicalTemporary))
        return refuseRoot();
    if (!QDir(canonicalRoot).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        return refuseRoot();
    if (!QFileInfo(canonicalRoot).isDir() || !QDir(canonicalRoot).mkdir(QStringLiteral("ui")))
        return refuseRoot();
    const QString interfaceRoot = canonicalRoot + QStringLiteral("/ui");
    for (const char *name : {"settings-user", "settings-system", "tmp"}) {
        const QString directory = interfaceRoot + QLatin1Char('/') + QLatin1String(name);
        if (!QDir().mkpath(directory) || !isContainedPath(cleanedPath(directory), canonicalRoot))
            return refuseRoot();
    }
    useDiagnosticNames();
    useIniSettings(interfaceRoot + QStringLiteral("/settings-user"), interfaceRoot + QStringLiteral("/settings-system"));
    installDesktopStorageRoot(interfaceRoot);
    return canonicalRoot;
}

QJsonObject firstFrameReport(const StartupClock &clock, QQuickWindow *window)
{
    return {
        {QStringLiteral("firstFrameMs"), double(clock.now())},
        {QStringLiteral("applicationReadyMs"), double(clock.applicationReadyMs)},
        {QStringLiteral("backendReadyMs"), double(clock.backendReadyMs)},
        {QStringLiteral("qmlLoadStartedMs"), double(clock.qmlLoadStartedMs)},
        {QStringLiteral("qmlReadyMs"), double(clock.qmlReadyMs)},
        {QStringLiteral("graphicsApi"), window->rendererInterface() ? int(window->rendererInterface()->graphicsApi()) : 0},
        {QStringLiteral("devicePixelRatio"), window->devicePixelRatio()},
    };
}

void connectIsolatedStateLine(Backend *backend, const StartupClock &clock)
{
    auto printed = std::make_shared<bool>(false);
    QObject::connect(backend, &Backend::stateChanged, backend, [backend, &clock, printed] {
        if (*printed || !backend->connected())
            return;
        const QVariant pid = backend->stateValue(QStringLiteral("enginePid"));
        if (pid.toLongLong() == 0)
            return;
        *printed = true;
        const auto member = [backend](const char *key) {
            const QVariant value = backend->stateValue(QString::fromLatin1(key));
            return value.isValid() ? QJsonValue::fromVariant(value) : QJsonValue(QJsonValue::Null);
        };
        const QJsonObject line{
            {QStringLiteral("enginePid"), QJsonValue::fromVariant(pid)},
            {QStringLiteral("engineReadyMs"), double(clock.now())},
            {QStringLiteral("running"), member("running")},
            {QStringLiteral("micMuted"), member("micMuted")},
            {QStringLiteral("emergency"), member("emergency")},
        };
        printDiagnostic("Zolv isolated diagnostic: %s\n", compact(line).constData());
    });
}

IsolatedEngine::IsolatedEngine(Backend *backend, const StartupClock &clock, int *runExitCode)
    : m_backend(backend), m_clock(clock), m_runExitCode(runExitCode)
{
    m_deadline.setSingleShot(true);
    m_deadline.setInterval(kShutdownDeadlineMs);
    connect(&m_deadline, &QTimer::timeout, this, [] {
        printDiagnostic("Zolv diagnostic engine shutdown deadline exceeded.\n");
        QCoreApplication::exit(kExitEngineFailed);
    });
    connect(&m_process, &QProcess::started, this, [this] {
        printDiagnostic("Zolv diagnostic engine started: pid=%lld elapsedMs=%lld\n", static_cast<long long>(m_process.processId()),
                        static_cast<long long>(m_clock.now()));
    });
    connect(&m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        printDiagnostic("Zolv diagnostic engine error: %d %s\n", int(error), qPrintable(m_process.errorString()));
    });
    connect(&m_process, &QProcess::finished, this, &IsolatedEngine::onFinished);
}

bool IsolatedEngine::start(const QString &program, const QString &canonicalRoot, const QString &socketName)
{
    m_started = true;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kTestRootVariable), canonicalRoot);
    m_process.setProcessEnvironment(environment);
    m_process.setProcessChannelMode(QProcess::ForwardedChannels);
    m_process.setProgram(program);
    m_process.setArguments({QStringLiteral("--socket"), socketName, QStringLiteral("--isolated-test-settings")});
    m_process.start(QIODevice::ReadWrite);
    return m_process.waitForStarted(kStartWaitMs);
}

void IsolatedEngine::onExitRequested()
{
    if (m_started && running()) {
        m_shutdownUnderWay = true;
        m_deadline.start();
        return;
    }
    QCoreApplication::exit(m_started && endedBadly() ? kExitEngineFailed : *m_runExitCode);
}

void IsolatedEngine::onFinished(int exitCode, QProcess::ExitStatus status)
{
    m_finished = true;
    m_exitCode = exitCode;
    m_exitStatus = status;
    printDiagnostic("Zolv diagnostic engine finished: code=%d status=%d elapsedMs=%lld\n", exitCode, int(status),
                    static_cast<long long>(m_clock.now()));
    if (!m_shutdownUnderWay)
        return;
    m_deadline.stop();
    QCoreApplication::exit(endedBadly() ? kExitEngineFailed : *m_runExitCode);
}

int IsolatedEngine::finish(int loopExitCode)
{
    if (!m_started || !running())
        return loopExitCode;
    printDiagnostic("Zolv diagnostic: event loop exited before graceful engine shutdown.\n");
    m_backend->command(QStringLiteral("shutdown"));
    m_backend->flushControlSocket();
    if (m_process.waitForFinished(kFinalShutdownWaitMs))
        return loopExitCode;
    m_process.terminate();
    if (!m_process.waitForFinished(kTerminateWaitMs)) {
        m_process.kill();
        m_process.waitForFinished(kTerminateWaitMs);
    }
    return loopExitCode == 0 ? kExitEngineFailed : loopExitCode;
}

} // namespace zolv::desktop
