/*
 * Chains updater and Backend signals into one sequence: a request stores the package path and asks
 * the Backend to prepare, the prepared signal asks for a second verification, and the verified
 * signal starts the launcher and reports its result through `completeUpdate`. The pending path and
 * the prepared flag carry the state between these steps, and a failure signal from either side
 * resets both.
 */
#include "apps/desktop/update/update_hand_over.h"

#include "apps/desktop/backend/backend.h"
#include "apps/desktop/update/software_update.h"

namespace zolv::desktop {

UpdateHandOver::UpdateHandOver(SoftwareUpdate *update, Backend *backend, Launcher launcher, QObject *parent)
    : QObject(parent), m_update(update), m_backend(backend), m_launcher(std::move(launcher))
{
    connect(update, &SoftwareUpdate::installRequested, this, &UpdateHandOver::onInstallRequested, Qt::DirectConnection);
    connect(backend, &Backend::updatePreparationFailed, this, &UpdateHandOver::onUpdatePreparationFailed, Qt::DirectConnection);
    connect(backend, &Backend::updatePrepared, this, &UpdateHandOver::onUpdatePrepared, Qt::DirectConnection);
    connect(update, &SoftwareUpdate::installationVerificationFailed, this, &UpdateHandOver::onInstallationVerificationFailed,
            Qt::DirectConnection);
    connect(update, &SoftwareUpdate::installationVerified, this, &UpdateHandOver::onInstallationVerified, Qt::DirectConnection);
}

void UpdateHandOver::onInstallRequested(const QString &package)
{
    // A stored path means a hand-over is under way; further requests are dropped until it is
    // cleared.
    if (!m_pendingPackage.isEmpty())
        return;
    // Stored before the call: connections are direct, so a Backend signal emitted inside it
    // already finds the path.
    m_pendingPackage = package;
    if (m_backend->prepareForUpdate())
        return;
    // The Backend has normally reported its own reason already; the updater shows only the first.
    m_pendingPackage.clear();
    m_update->installationFailed(QObject::tr("暂时无法准备更新，请稍后重试"));
}

void UpdateHandOver::onUpdatePrepared()
{
    m_prepared = true;
    m_update->verifyForInstallation();
}

void UpdateHandOver::onInstallationVerified(const QString &package, const QByteArray &digest)
{
    // A verification launches nothing unless preparation has ended and the path equals the pending
    // one.
    if (!m_prepared || m_pendingPackage.isEmpty() || m_pendingPackage != package)
        return;
    const bool launched = m_launcher(package, digest);
    // Reset before the outward calls, so a new request raised inside them is accepted.
    clear();
    if (!launched)
        m_update->installationFailed(QObject::tr("无法打开安装程序，请重试"));
    m_backend->completeUpdate(launched);
}

void UpdateHandOver::onUpdatePreparationFailed(const QString &error)
{
    clear();
    m_update->installationFailed(error);
}

void UpdateHandOver::onInstallationVerificationFailed()
{
    clear();
    m_backend->completeUpdate(false);
}

void UpdateHandOver::clear()
{
    m_pendingPackage.clear();
    m_prepared = false;
}

} // namespace zolv::desktop
