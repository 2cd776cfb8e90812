#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>

namespace zolv::desktop {

class Backend;
class SoftwareUpdate;

// Carries a verified update package from the updater to the installer: the engine saves and stops
// first (Backend::prepareForUpdate), the package is proved again once the engine has ended, the
// installer starts, and the program exits; every failure on the way returns the program to normal
// work.
//
// Thread use: the GUI thread; all connections are direct and run in signal order.
class UpdateHandOver : public QObject
{
public:
    using Launcher = std::function<bool(const QString &package, const QByteArray &digest)>;

    UpdateHandOver(SoftwareUpdate *update, Backend *backend, Launcher launcher, QObject *parent = nullptr);

    QString pendingPackage() const { return m_pendingPackage; }
    bool prepared() const { return m_prepared; }

private:
    void onInstallRequested(const QString &package);
    void onUpdatePrepared();
    void onInstallationVerified(const QString &package, const QByteArray &digest);
    void onUpdatePreparationFailed(const QString &error);
    void onInstallationVerificationFailed();
    void clear();

    SoftwareUpdate *m_update;
    Backend *m_backend;
    Launcher m_launcher;
    QString m_pendingPackage;
    bool m_prepared = false;
};

} // namespace zolv::desktop
