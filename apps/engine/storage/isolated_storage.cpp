/*
 * Redirects settings and writable storage of a test process below one directory named by an
 * environment variable. installIsolatedStorageRoot and installIsolatedServerRoot each check that
 * directory, then record a process-wide root and point QSettings at INI files. From then on
 * writableStorageLocation, and pluginStateStoreRoot through it, answer from that root; while it is
 * empty they use the platform's standard locations. Installation therefore has to come before code
 * that asks for a location or opens settings. installTemporarySettings redirects the settings
 * alone.
 */
#include "apps/engine/storage/isolated_storage.h"

#include "platform/host/discovery_selection.h"
#include "apps/engine/storage/path_predicates.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTemporaryDir>

#include <cstdio>

namespace zolv::engine {

namespace {

constexpr char kTestRootVariable[] = "ZOLV_TEST_ROOT";
constexpr char kSettingsUserDirectory[] = "settings-user";
constexpr char kSettingsSystemDirectory[] = "settings-system";
constexpr char kFixtureTemporaryDirectory[] = "tmp";
constexpr char kInterfaceDirectory[] = "ui";
constexpr char kEngineDirectory[] = "engine";
// Starts with a slash because it is appended directly to a location.
constexpr char kPluginStateSubpath[] = "/Zolv/PluginState/v1";
constexpr char kSocketNamePrefix[] = "Zolv.Engine.v1.";
// Sixteen hexadecimal digits keep 64 bits of the digest.
constexpr int kSocketNameDigestDigits = 16;
constexpr char kServerRootRefusal[] = "诊断隔离目录或专用控制连接无效，请使用新的隔离界面启动。\n";

// Empty means that no isolation is installed. The function-local static is constructed on first
// call, so static initialisation order does not matter.
QString &storageRoot()
{
    static QString root;
    return root;
}

// Also empty when the path does not exist, so callers test one condition for both cases.
QString canonicalOrEmpty(const QString &path)
{
    return path.isEmpty() ? QString() : QFileInfo(path).canonicalFilePath();
}

QString below(const QString &root, const char *name)
{
    return root + QLatin1Char('/') + QLatin1String(name);
}

bool hasNoEntries(const QString &directory)
{
    // Hidden and system entries are named explicitly because QDir's default filter leaves them
    // out, and a directory holding just a dotfile would pass as empty.
    return QDir(directory).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// Settings of both scopes in INI files below the given directories.
void useIniSettings(const QString &userRoot, const QString &systemRoot)
{
    // These settings are process-wide, and setPath does not affect QSettings objects that already
    // exist, so this must run before any are opened.
    QStandardPaths::setTestModeEnabled(true);
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, userRoot);
    QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, systemRoot);
}

QString settingsFileName(QSettings::Scope scope, const QString &organization, const QString &application)
{
    // Asks only for the path QSettings would use; no value is read or written.
    QSettings settings(QSettings::IniFormat, scope, organization, application);
    settings.setFallbacksEnabled(false);
    return settings.fileName();
}

QString defaultSettingsFileName()
{
    // The default constructor takes the application's names and the default format, so the answer
    // is right only after useIniSettings.
    QSettings settings;
    settings.setFallbacksEnabled(false);
    return settings.fileName();
}

IsolationResult refuseIsolation(const char *message)
{
    std::fprintf(stderr, "ISOLATION_ERROR %s\n", message);
    std::fflush(stderr);
    // A default result stands for refusal; the single filled one is returned at the end of a
    // complete installation.
    return {};
}

IsolationResult refuseIsolation(const QString &message)
{
    // The temporary UTF-8 buffer lives until the end of this full expression, which covers the
    // call.
    return refuseIsolation(message.toUtf8().constData());
}

bool refuseServerRoot()
{
    std::fputs(kServerRootRefusal, stderr);
    std::fflush(stderr);
    // Returned so that callers can report and refuse in one statement.
    return false;
}

} // namespace

QString isolatedStorageRoot()
{
    return storageRoot();
}

QString writableStorageLocation(QStandardPaths::StandardLocation type)
{
    const QString &root = storageRoot();
    // The enum's number names the directory: GenericDataLocation is 11, so a root of /tmp/run1
    // gives /tmp/run1/location-11. Nothing is created here.
    if (!root.isEmpty())
        return root + QStringLiteral("/location-%1").arg(int(type));
    return QStandardPaths::writableLocation(type);
}

QString pluginStateStoreRoot()
{
    // Without the empty check the subpath alone would become a path at the file system's root.
    const QString location = writableStorageLocation(QStandardPaths::GenericDataLocation);
    if (location.isEmpty())
        return {};
    return cleanedPath(location + QLatin1String(kPluginStateSubpath));
}

QString authorizedWorkspaceRoot()
{
    // Fixed at build time; the macro must expand to a string literal.
    return QStringLiteral(ZOLV_TEST_WORKSPACE_ROOT);
}

IsolationResult installIsolatedStorageRoot()
{
    return installIsolatedStorageRoot(platform::host::processDiscoverySelection(), authorizedWorkspaceRoot());
}

// Works in three stages: checks that change nothing, then claiming discovery and redirecting
// storage, then verifying and printing every resulting path. The caller supplies the selection and
// workspace, so both can differ from the process defaults.
IsolationResult installIsolatedStorageRoot(DiscoverySelection &selection, const QString &workspaceRoot)
{
    // QSettings builds its file names from these two names, so they must be set first.
    if (!QCoreApplication::instance() || QCoreApplication::organizationName().isEmpty()
        || QCoreApplication::applicationName().isEmpty())
        return refuseIsolation("Set QCoreApplication organization/application before isolation");
    if (!storageRoot().isEmpty())
        return refuseIsolation("Storage root was already installed");

    const QString root = cleanedPath(qEnvironmentVariable(kTestRootVariable));
    if (root.isEmpty() || !QDir::isAbsolutePath(root) || !QFileInfo(root).isDir() || !isOrdinaryPath(root))
        return refuseIsolation("ZOLV_TEST_ROOT must be an existing absolute ordinary directory");

    const QString canonicalRoot = canonicalOrEmpty(root);
    const QString canonicalWorkspace = canonicalOrEmpty(workspaceRoot);
    const QString canonicalTemporary = canonicalOrEmpty(QDir::tempPath());
    // Strictly below: with TEMP at /tmp, /tmp/run1 qualifies and /tmp itself does not. A workspace
    // that does not exist resolves to empty and simply cannot authorise anything, which leaves
    // TEMP.
    const bool belowWorkspace = !canonicalWorkspace.isEmpty() && isStrictlyBelow(canonicalRoot, canonicalWorkspace);
    const bool belowTemporary = !canonicalTemporary.isEmpty() && isStrictlyBelow(canonicalRoot, canonicalTemporary);
    // The resolved path must equal the given one, so a root reached through a symbolic link is
    // refused.
    if (canonicalRoot.isEmpty() || !pathsEqual(canonicalRoot, root) || !(belowWorkspace || belowTemporary))
        return refuseIsolation("Resolved ZOLV_TEST_ROOT must be below the authorized workspace or TEMP");
    if (!hasNoEntries(root))
        return refuseIsolation("ZOLV_TEST_ROOT must be new and empty for this process");

    // Comes after all path checks, so a bad root is refused without touching the discovery
    // selection.
    if (!selection.beginRegressionInstall())
        return refuseIsolation("Discovery was already selected; isolation was installed too late");
    selection.completeRegressionInstall();

    const QString settingsUser = below(canonicalRoot, kSettingsUserDirectory);
    const QString settingsSystem = below(canonicalRoot, kSettingsSystemDirectory);
    const QString fixtures = below(canonicalRoot, kFixtureTemporaryDirectory);
    // Set before the paths are gathered, since writableStorageLocation reads it; a refusal further
    // down leaves it set.
    storageRoot() = canonicalRoot;
    useIniSettings(settingsUser, settingsSystem);
    for (const QString &directory : {settingsUser, settingsSystem, fixtures}) {
        if (!QDir().mkpath(directory))
            return refuseIsolation("Cannot create isolated fixture subdirectories");
    }

    const QString organization = QCoreApplication::organizationName();
    const QString application = QCoreApplication::applicationName();
    const QString appLocalData = writableStorageLocation(QStandardPaths::AppLocalDataLocation);
    const QString cache = writableStorageLocation(QStandardPaths::CacheLocation);
    QJsonObject paths{
        {QStringLiteral("root"), canonicalRoot},
        {QStringLiteral("settingsUserRoot"), settingsUser},
        {QStringLiteral("settingsSystemRoot"), settingsSystem},
        {QStringLiteral("engineUserIni"), settingsFileName(QSettings::UserScope, QStringLiteral("Zolv"), QStringLiteral("Engine"))},
        {QStringLiteral("engineSystemIni"), settingsFileName(QSettings::SystemScope, QStringLiteral("Zolv"), QStringLiteral("Engine"))},
        {QStringLiteral("appUserIni"), defaultSettingsFileName()},
        {QStringLiteral("appSystemIni"), settingsFileName(QSettings::SystemScope, organization, application)},
        {QStringLiteral("appLocalData"), appLocalData},
        {QStringLiteral("resources"), appLocalData + QStringLiteral("/resources-v1")},
        {QStringLiteral("runSafety"), appLocalData + QStringLiteral("/plugin-run-safety")},
        {QStringLiteral("quarantine"), appLocalData + QStringLiteral("/plugin-quarantine")},
        {QStringLiteral("cache"), cache},
        {QStringLiteral("pluginCache"), cache + QStringLiteral("/plugins")},
        {QStringLiteral("appConfig"), writableStorageLocation(QStandardPaths::AppConfigLocation)},
        {QStringLiteral("genericData"), writableStorageLocation(QStandardPaths::GenericDataLocation)},
        {QStringLiteral("pluginState"), pluginStateStoreRoot()},
        {QStringLiteral("temporaryFixtures"), fixtures},
    };
    // Compares what Qt and the helpers actually answer, not what was requested, so a settings file
    // still resolving elsewhere is caught and named by its key.
    for (auto it = paths.constBegin(); it != paths.constEnd(); ++it) {
        if (!isContainedPath(it.value().toString(), canonicalRoot))
            return refuseIsolation(QStringLiteral("Path escapes fixture root: ") + it.key());
    }

    if (!selection.regressionDiscoveryInstalled() || selection.realDiscoverySelections() != 0)
        return refuseIsolation("Discovery did not select the isolated provider exclusively");

    const QJsonObject report{
        {QStringLiteral("paths"), paths},
        {QStringLiteral("discovery"), QStringLiteral("explicit-empty-inventory")},
        {QStringLiteral("realDiscoverySelections"), double(selection.realDiscoverySelections())},
        {QStringLiteral("nativeOpenGuardCoverage"), QStringLiteral("wasapi-session-input-output-endpoint-loopback-qt-probe")},
    };
    // Compact JSON keeps the report on one line after its prefix, and the flush hands it to a
    // reading process without delay.
    std::fprintf(stdout, "ISOLATION %s\n", QJsonDocument(report).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
    return {canonicalRoot, settingsUser, settingsSystem, true};
}

bool installTemporarySettings(const QTemporaryDir &directory)
{
    if (!directory.isValid())
        return false;
    // Both scopes share one directory, and the storage root stays unset. The directory must
    // outlive the settings, as QTemporaryDir normally deletes it on destruction.
    useIniSettings(directory.path(), directory.path());
    return true;
}

QString isolatedServerSocketName(const QString &canonicalRoot)
{
    // Repeats the form writableStorageLocation gives for a root of <root>/ui, so the two must
    // change together. AppConfigLocation is 18, giving /ui/location-18; the finished name is 15
    // prefix characters plus 16 digits, 31 in all.
    const QString interfaceConfiguration = canonicalRoot + QStringLiteral("/ui/location-%1").arg(int(QStandardPaths::AppConfigLocation));
    const QByteArray digest = QCryptographicHash::hash(interfaceConfiguration.toUtf8(), QCryptographicHash::Sha256).toHex();
    return QLatin1String(kSocketNamePrefix) + QString::fromLatin1(digest.left(kSocketNameDigestDigits));
}

// Expects a root in which the interface directory already exists and adds the engine's directory
// beside it. The socket name ties the process to that root; a null pointer is refused.
bool installIsolatedServerRoot(const QString *socketName)
{
    const QString root = qEnvironmentVariable(kTestRootVariable);
    if (root.isEmpty() || !QDir::isAbsolutePath(root) || !isOrdinaryPath(root))
        return refuseServerRoot();
    const QString canonicalRoot = canonicalOrEmpty(root);
    const QString canonicalTemporary = canonicalOrEmpty(QDir::tempPath());
    // Only TEMP is accepted as a parent here; the workspace does not count.
    if (canonicalRoot.isEmpty() || canonicalTemporary.isEmpty() || !pathsEqual(canonicalRoot, root)
        || !isStrictlyBelow(canonicalRoot, canonicalTemporary))
        return refuseServerRoot();

    const QStringList entries = QDir(canonicalRoot).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    const QString interfaceRoot = below(canonicalRoot, kInterfaceDirectory);
    const QString engineRoot = below(canonicalRoot, kEngineDirectory);
    // The listing must be exactly the interface directory. A stray hidden file, or an engine
    // directory left by an earlier run, is enough to refuse.
    if (entries != QStringList{QLatin1String(kInterfaceDirectory)} || !QFileInfo(interfaceRoot).isDir()
        || !isContainedPath(interfaceRoot, canonicalRoot) || QFileInfo::exists(engineRoot))
        return refuseServerRoot();
    if (!socketName || *socketName != isolatedServerSocketName(canonicalRoot))
        return refuseServerRoot();

    // mkdir, unlike mkpath, fails when the directory exists, so of two processes starting on the
    // same root one is refused.
    if (!QDir(canonicalRoot).mkdir(QLatin1String(kEngineDirectory)) || !isContainedPath(engineRoot, canonicalRoot))
        return refuseServerRoot();
    // Settings go below the interface's directory, while storage locations go below the engine's.
    const QString settingsUser = below(interfaceRoot, kSettingsUserDirectory);
    const QString settingsSystem = below(interfaceRoot, kSettingsSystemDirectory);
    for (const QString &directory : {settingsUser, settingsSystem, below(engineRoot, kFixtureTemporaryDirectory)}) {
        if (!QDir().mkpath(directory) || !isContainedPath(directory, canonicalRoot))
            return refuseServerRoot();
    }
    // Assigned after the last check, so a refusal leaves the storage root and QSettings as they
    // were.
    storageRoot() = engineRoot;
    useIniSettings(settingsUser, settingsSystem);
    return true;
}

} // namespace zolv::engine
