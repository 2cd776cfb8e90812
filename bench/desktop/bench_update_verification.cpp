// The re-read of a 256 MiB update package right before the installer runs, against one plain
// SHA-256 pass over the same file: what reading one 64 KiB chunk per event-loop pass costs beyond
// the hash itself, and the longest gap a 16 ms timer sees meanwhile (the interface stays live).
// Prints the ratio's median and spread over 7 runs taken in turn, beside the load average.
#include "apps/desktop/update/software_update.h"
#include "tests/apps/desktop/update/release_service.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// The updater is brought to "ready" with a package that already lies in its cache folder and is
// offered as a release asset by a service main starts; only then do the measurements begin. Each
// run times a plain hash of that file and then verifyOnce, which calls verifyForInstallation and
// turns the event loop until the signal arrives or the phase changes. If either fails, the program
// stops. The file, the digest in its name and the served asset are all made from the same bytes
// and have to stay in step.
constexpr qint64 kPackageBytes = 256LL * 1024 * 1024;
constexpr int kRuns = 7;
constexpr int kTimerMs = 16;
const QString &kApi = kServedApi;
const QString &kTag = kServedTag;

QByteArray loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray("unknown");
}

double plainHashMs(const QString &path)
{
    QElapsedTimer clock;
    clock.start();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Reads the device to its end, so the time covers reading and hashing together, as the re-read
    // does.
    hash.addData(&file);
    hash.result();
    return clock.nsecsElapsed() / 1e6;
}

struct Verification
{
    // Stays -1 unless installationVerified arrives, which is how main recognises a failed run.
    double ms = -1;
    double longestTimerGapMs = 0;
};

Verification verifyOnce(zolv::desktop::SoftwareUpdate &update)
{
    Verification result;
    QElapsedTimer clock;
    QElapsedTimer sinceTick;
    QTimer ticker;
    ticker.setInterval(kTimerMs);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        result.longestTimerGapMs = std::max(result.longestTimerGapMs, sinceTick.nsecsElapsed() / 1e6);
        sinceTick.start();
    });
    bool done = false;
    const auto verified = QObject::connect(&update, &zolv::desktop::SoftwareUpdate::installationVerified, [&] {
        result.ms = clock.nsecsElapsed() / 1e6;
        done = true;
    });
    sinceTick.start();
    ticker.start();
    clock.start();
    update.verifyForInstallation();
    // AllEvents returns at once when nothing is pending, so the loop spins rather than sleeps. A
    // phase other than "verifying" ends it without the signal and leaves ms at -1.
    while (!done && update.phase() == QLatin1String("verifying"))
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    ticker.stop();
    // The handler refers to locals of this call while update lives on; left connected, the next
    // run's signal would write to variables that are gone.
    QObject::disconnect(verified);
    return result;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QTemporaryDir cache;
    ReleaseService service;
    if (!service.start()) {
        std::fprintf(stderr, "release service: %s\n", qPrintable(service.error()));
        return 1;
    }
    QByteArray content(kPackageBytes, Qt::Uninitialized);
    // The product stays below 2^60 in 64-bit arithmetic, and the cast keeps bits 24 to 31: index 1
    // gives 158, index 2 gives 316, of which the low byte 60 remains.
    for (qint64 index = 0; index < kPackageBytes; ++index)
        content[index] = char(index * 2654435761u >> 24);
    const QByteArray digest = QCryptographicHash::hash(content, QCryptographicHash::Sha256);
    const QString path = cache.filePath(QStringLiteral("Zolv-update-1.0.13-%1.deb").arg(QString::fromLatin1(digest.toHex().left(12))));
    {
        // The inner block closes the file at its end, which flushes buffered bytes before the
        // updater or a hash reads it.
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            return 1;
    }
    service.route(kApi, served(200, releaseRecord(kTag, QJsonArray{releaseAsset(QStringLiteral("Zolv-Linux-amd64.deb"), content, kTag)})));
    // Only after the asset is made from content may its 256 MiB be let go.
    content.clear();
    content.squeeze();

    QNetworkAccessManager *network = service.createNetworkManager(&application);
    zolv::desktop::SoftwareUpdate update(kServedRepository, QStringLiteral("1.0.12"), cache.path(), network,
                                         zolv::desktop::SoftwareUpdate::DebianX64);
    update.check(true);
    while (update.busy())
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    // The cached copy is proved once on the way to "ready"; the runs below re-read it from there.
    update.downloadAndInstall();
    while (update.busy())
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (update.phase() != QLatin1String("ready")) {
        std::fprintf(stderr, "not ready: %s\n", qPrintable(update.status()));
        return 1;
    }

    std::vector<double> ratios;
    std::vector<double> gaps;
    std::vector<double> verifications;
    std::vector<double> hashes;
    for (int run = 0; run < kRuns; ++run) {
        const double hashMs = plainHashMs(path);
        const Verification verification = verifyOnce(update);
        // Zero is refused too, as the ratio divides by hashMs.
        if (verification.ms < 0 || hashMs <= 0) {
            std::fprintf(stderr, "run %d failed: %s\n", run, qPrintable(update.status()));
            return 1;
        }
        hashes.push_back(hashMs);
        verifications.push_back(verification.ms);
        ratios.push_back(verification.ms / hashMs);
        gaps.push_back(verification.longestTimerGapMs);
    }
    // 256 MiB here and 16 ms in the next message are plain text; a change of kPackageBytes or
    // kTimerMs has to be carried into them.
    std::printf("verifyForInstallation of 256 MiB: median %.1f ms; one QCryptographicHash pass: median %.1f ms\n", median(verifications),
                median(hashes));
    std::printf("ratio over %d runs: median %.3f, min %.3f, max %.3f; longest 16 ms timer gap: median %.1f ms, max %.1f ms; load %s\n", kRuns,
                median(ratios), *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
                median(gaps), *std::max_element(gaps.begin(), gaps.end()), loadAverage().constData());
    return 0;
}
