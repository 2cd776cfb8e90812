// The resource store's verification of a 256 MiB file (size, then SHA-256 in 1 MiB reads) against
// coreutils' sha256sum on the same file, both from the page cache: "ratio" is the store's time over
// sha256sum's, in one run. Once with the copy into the store (the installation's cost) as well.

#include "apps/engine/streaming/resources/resource_verification.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

namespace {

// A whole number of 1 MiB blocks, so the fill loop below ends at exactly this size; the 256.0 in
// the throughput counters is the same size in MiB and must change with it.
constexpr qint64 kFileBytes = 256ll * 1024 * 1024;

struct LargeFile
{
    QTemporaryDir folder;
    QString path;
    TrustedResource resource;

    LargeFile()
    {
        path = folder.filePath(QStringLiteral("large"));
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        QByteArray block(1024 * 1024, Qt::Uninitialized);
        // The fixed seed gives the same bytes, and so the same digest, on every run.
        QRandomGenerator generator(5);
        for (qint64 written = 0; written < kFileBytes; written += block.size()) {
            generator.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
            file.write(block);
        }
        // Closing flushes what QFile still buffers; the sha256sum process started below would
        // otherwise hash a shorter file.
        file.close();
        resource.id = QStringLiteral("large");
        resource.version = QStringLiteral("1");
        resource.kind = QStringLiteral("data");
        resource.bytes = kFileBytes;
        resource.license = QStringLiteral("CC0-1.0");
        resource.sha256 = sha256sum();
    }

    // Runs the tool to its end with no time limit and keeps the first 64 characters, the 32-byte
    // digest in hex, dropping the file name printed after it. If the tool can't start, the result
    // is empty.
    QByteArray sha256sum() const
    {
        QProcess process;
        process.start(QStringLiteral("sha256sum"), {path});
        process.waitForFinished(-1);
        return process.readAllStandardOutput().left(64);
    }
};

// Built on first use and shared by both benchmarks; the temporary folder goes when the program
// exits.
LargeFile &largeFile()
{
    static LargeFile file;
    return file;
}

void verifyAgainstSha256sum(benchmark::State &state, bool install)
{
    // Fetched before the timed loop, so writing and first hashing the file count in neither
    // figure.
    LargeFile &file = largeFile();
    const QString target = install ? file.folder.filePath(QStringLiteral("store/large/1/resource")) : QString();
    const ResourceCancelFlag cancel = std::make_shared<std::atomic_bool>(false);
    double serviceSeconds = 0;
    double referenceSeconds = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        const QString message = verifyResourceFile(file.resource, file.path, target, cancel);
        serviceSeconds += timer.nsecsElapsed() / 1e9;
        if (!message.isEmpty()) {
            state.SkipWithError(message.toUtf8().constData());
            return;
        }
        timer.restart();
        // This time includes starting the process as well as hashing.
        benchmark::DoNotOptimize(file.sha256sum());
        referenceSeconds += timer.nsecsElapsed() / 1e9;
    }
    state.counters["service_MiB_per_s"] = state.iterations() * 256.0 / serviceSeconds;
    state.counters["sha256sum_MiB_per_s"] = state.iterations() * 256.0 / referenceSeconds;
    // Above 1 the store is slower: 0.6 s against 0.5 s gives 1.2.
    state.counters["ratio"] = serviceSeconds / referenceSeconds;
}

void BM_VerifyResourceAgainstSha256sum(benchmark::State &state) { verifyAgainstSha256sum(state, false); }
void BM_InstallResourceAgainstSha256sum(benchmark::State &state) { verifyAgainstSha256sum(state, true); }

} // namespace

// The time per iteration covers both the store and sha256sum; only the counters separate them.
BENCHMARK(BM_VerifyResourceAgainstSha256sum)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InstallResourceAgainstSha256sum)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
