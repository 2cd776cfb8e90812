#pragma once

#include <QStandardPaths>
#include <QString>

class QTemporaryDir;

namespace zolv::platform::host {
class DiscoverySelection;
}

namespace zolv::engine {

using platform::host::DiscoverySelection;

// Isolated storage: lets self-tests, diagnostic listings and whole isolated server runs keep every
// setting and data file away from the user's own.
//
// Thread use: the install functions run on the main thread before any other thread starts; the
// location functions may be called from any thread afterwards.

// What installIsolatedStorageRoot reports; ok false on refusal.
struct IsolationResult
{
    QString root;
    QString settingsUserRoot;
    QString settingsSystemRoot;
    bool ok = false;
};

// The process-wide isolated storage root: empty until an isolated root is installed, then fixed.
QString isolatedStorageRoot();

// Every engine component that keeps data on disk takes its directory from here: with an isolated
// root, that root's "location-<type number>"; otherwise the platform's writable location of the type.
QString writableStorageLocation(QStandardPaths::StandardLocation type);

// Root directory of the plug-in state store (generic data location + "/Zolv/PluginState/v1", cleaned);
// empty when there is no such location.
QString pluginStateStoreRoot();

// The directory below which self-tests may also place their test root, besides the temporary
// directory; set when the program is built, empty by default.
QString authorizedWorkspaceRoot();

// Self-tests: redirects settings and every data location below the fresh, empty directory named by
// ZOLV_TEST_ROOT, installs the empty fixture discovery and prints the "ISOLATION" report on standard
// output. Each refusal prints "ISOLATION_ERROR <message>" on standard error.
IsolationResult installIsolatedStorageRoot();
IsolationResult installIsolatedStorageRoot(DiscoverySelection &selection, const QString &workspaceRoot);

// Listings and probes: INI settings of both scopes inside the given temporary directory; the real
// devices stay visible. False when the directory could not be made.
bool installTemporarySettings(const QTemporaryDir &directory);

// Isolated server runs: checks the root of an isolated user interface (ZOLV_TEST_ROOT holding only its
// "ui" directory) and the socket name derived from it, then keeps the engine's data under the root's
// "engine" directory and shares the interface's settings directories. A refusal prints its line on
// standard error and returns false. socketName is null when the option was not given.
bool installIsolatedServerRoot(const QString *socketName);

// The control socket name that a user interface isolated under root/ui derives from its own
// configuration location.
QString isolatedServerSocketName(const QString &canonicalRoot);

} // namespace zolv::engine
