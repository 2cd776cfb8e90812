#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QObject>
#include <QPointer>
#include <QSaveFile>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QVersionNumber>

#include <memory>

class QNetworkAccessManager;
class QNetworkReply;

namespace zolv::desktop {

// Finds, downloads and proves a newer release of the program: the latest release record of one
// repository, the one asset that fits this platform, downloaded into a per-user cache and checked
// against the SHA-256 digest the record gives for it. It never starts an installer itself: it
// announces a verified package (`installRequested`) and proves it once more on request
// (`verifyForInstallation`) right before the installer runs.
//
// The digest comes from the same release record as the download link: it proves that the file is the
// one the record names (integrity), not who published it.
//
// Thread use: the GUI thread only; replies, continuations and timers deliver there. Slots connected
// to `changed` run inside its emission and may call other slots, so the phase is read again after
// every emission.
class SoftwareUpdate : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString phase READ phase NOTIFY changed)
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(QString availableVersion READ availableVersion NOTIFY changed)
    Q_PROPERTY(double progress READ progress NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool updateAvailable READ updateAvailable NOTIFY changed)
    Q_PROPERTY(QString repositoryUrl READ repositoryUrl CONSTANT)

public:
    // Which release assets fit the running platform.
    enum PlatformKind {
        MacAppleSilicon = 0,
        WindowsX64 = 1,
        Unsupported = 2,
        WindowsArm = 3,
        StoreEdition = 4,
        MacIntel = 5,
        DebianX64 = 6,
    };

    // The time budgets of one operation.
    struct Budgets
    {
        int checkMs = 30000;
        int transferMs = 600000;
    };

    // An empty `networkManager` makes the updater create its own.
    SoftwareUpdate(const QString &repository, const QString &currentVersion, const QString &cacheDirectory,
                   QNetworkAccessManager *networkManager, int platformKind, QObject *parent = nullptr);
    ~SoftwareUpdate() override;

    // The kind for a distribution channel of this build: the website edition on x86-64 takes Debian
    // packages; anything else has no fitting asset.
    static int platformKindFor(const QString &distributionChannel);

    QString phase() const { return m_phase; }
    QString status() const { return m_status; }
    QString availableVersion() const { return m_availableVersion; }
    double progress() const { return m_progress; }
    bool busy() const;
    bool updateAvailable() const { return !m_availableVersion.isEmpty() && !m_downloadUrl.isEmpty(); }
    QString repositoryUrl() const { return m_repositoryUrl.toString(); }
    bool repositoryValid() const { return m_repositoryValid; }
    QUrl apiUrl() const { return m_apiUrl; }
    QString packagePath() const { return m_packagePath; }

    // Shorter budgets let a test reach the time-out.
    void setBudgets(Budgets budgets) { m_budgets = budgets; }

public slots:
    void check(bool userInitiated = true);
    void downloadAndInstall();
    void cancel();
    void installationFailed(const QString &message);
    void verifyForInstallation();

signals:
    void changed();
    void installRequested(const QString &verifiedLocalPackage);
    // `digest` is the package's SHA-256 as 32 raw bytes.
    void installationVerified(const QString &verifiedLocalPackage, const QByteArray &digest);
    void installationVerificationFailed(const QString &message);

private:
    void validateRepository(const QString &currentVersion);
    // Sets phase and status, emits `changed`, and tells whether the phase is still `phase` afterwards.
    bool enterPhase(const QString &phase, const QString &status);
    void publishProgress(double progress);
    void enterStoreState();
    void resetTransfer();
    void failUpdate(const QString &message);
    void startRequest(const QUrl &url, bool download);
    void readReplyChunk();
    void finishReply();
    void selectReleaseAsset(const QByteArray &body);
    bool isAllowedAssetUrl(const QUrl &url, bool download) const;
    bool isReleaseDownloadUrl(const QUrl &url) const;
    void startDownload(bool useCache);
    void readPackageChunk();
    void markReadyToInstall();
    void cleanupCachedUpdates();
    void startTimeout(int milliseconds);

    QPointer<QNetworkAccessManager> m_network;
    QPointer<QNetworkReply> m_reply;
    QTimer m_timeout;
    QTimer m_readLoop;
    QUrl m_repositoryUrl;
    QUrl m_apiUrl;
    QUrl m_downloadUrl;
    QString m_owner;
    QString m_repository;
    QString m_currentVersion;
    QString m_cacheDirectory;
    QString m_phase = QStringLiteral("idle");
    QString m_status;
    QString m_availableVersion;
    QString m_assetName;
    QString m_packagePath;
    int m_platformKind = Unsupported;
    QByteArray m_apiBody;
    QByteArray m_expectedDigest;
    QCryptographicHash m_hash{QCryptographicHash::Sha256};
    std::unique_ptr<QSaveFile> m_saveFile;
    std::unique_ptr<QFile> m_readFile;
    qint64 m_expectedSize = 0;
    qint64 m_byteCount = 0;
    qint64 m_requestTotal = 0;
    double m_progress = 0;
    int m_redirectCount = 0;
    bool m_downloadRequest = false;
    bool m_repositoryValid = false;
    bool m_continuationPending = false;
    bool m_verifyForInstall = false;
    Budgets m_budgets;
};

// A strict three-number version ("1.0.13", optionally with one leading "v"); with `dropDev` a trailing
// "-dev" is dropped first. Anything else gives a null version.
QVersionNumber parseUpdateVersion(const QString &text, bool dropDev);

} // namespace zolv::desktop
