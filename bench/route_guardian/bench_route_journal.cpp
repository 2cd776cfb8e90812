// One durable route journal write (atomic replace, then the file and its directory synced to disk)
// against a bare atomic replace of the same bytes without the syncs: the cost of durability per
// recorded decision. The files go to a temporary folder in the working directory, so run it from a
// folder on the disk the journals would live on (a memory file system makes the syncs free).
#include "platform/route_guardian/journal/route_journal.h"

#include <QDir>
#include <QJsonDocument>
#include <QSaveFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

using namespace zolv::platform::route_guardian;

const QJsonObject kJournal{{QStringLiteral("schema"), 1},
                           {QStringLiteral("nonce"), QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e")},
                           {QStringLiteral("engine"), QJsonObject{{QStringLiteral("pid"), QStringLiteral("4242")},
                                                                  {QStringLiteral("created"), QStringLiteral("133497123456789012")},
                                                                  {QStringLiteral("image"), QStringLiteral("/opt/zolv/ZolvEngine")}}},
                           {QStringLiteral("guardian"), QJsonObject{{QStringLiteral("pid"), QStringLiteral("4243")},
                                                                    {QStringLiteral("created"), QStringLiteral("133497123456789013")},
                                                                    {QStringLiteral("image"), QStringLiteral("/opt/zolv/ZolvEngine")}}}};

// A rollback in progress: every field filled.
RouteOwnershipFacts restoringFacts()
{
    RouteOwnershipFacts facts;
    facts.ingress = "alsa_output.pci-0000_00_1f.3.analog-stereo";
    facts.manageDefaults = true;
    facts.physicalSpare = true;
    facts.monitor = "alsa_output.usb-headset.analog-stereo";
    facts.muteOwned = true;
    facts.before = {facts.monitor, facts.monitor, "bluez_output.headset"};
    facts.owned = {true, true, false};
    facts.restoreActive = true;
    facts.targets = facts.before;
    facts.expected = {facts.ingress, facts.ingress, "bluez_output.headset"};
    facts.pendingDefault = facts.monitor;
    return facts;
}

QTemporaryDir &folder()
{
    static QTemporaryDir directory(QDir::current().filePath(QStringLiteral("bench-route-journal-XXXXXX")));
    return directory;
}

void durableJournalWrite(benchmark::State &state)
{
    const RouteOwnershipFacts facts = restoringFacts();
    QString error;
    for (auto _ : state) {
        if (!writeRouteJournal(folder().path(), kJournal, facts, &error))
            state.SkipWithError(qPrintable(error));
    }
}
BENCHMARK(durableJournalWrite)->Unit(benchmark::kMicrosecond)->Repetitions(7)->Iterations(200);

void bareSaveFileCommit(benchmark::State &state)
{
    QJsonObject journal = kJournal;
    journal.insert(QStringLiteral("facts"), routeOwnershipFactsJson(restoringFacts()));
    const QByteArray bytes = QJsonDocument(journal).toJson(QJsonDocument::Compact);
    const QString path = QDir(folder().path()).filePath(QStringLiteral("bare.json"));
    for (auto _ : state) {
        QSaveFile file(path);
        file.setDirectWriteFallback(false);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
            state.SkipWithError("save file failed");
    }
}
BENCHMARK(bareSaveFileCommit)->Unit(benchmark::kMicrosecond)->Repetitions(7)->Iterations(200);

} // namespace

BENCHMARK_MAIN();
