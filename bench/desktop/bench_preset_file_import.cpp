// The import of a 200 MiB self-contained preset file (ten hosted plug-in states of 20 MiB) on its
// one-shot thread, with every state written into an empty plug-in state store, against one plain
// read of the same file with QFile in 64 KiB pieces; meanwhile a 16 ms timer on the GUI thread
// records the longest gap of the event loop (the window stays live). Prints the ratio's median and
// spread over 7 runs taken in turn, beside the load average.
#include "apps/desktop/backend/system/desktop_storage.h"
#include "apps/desktop/presets/portable_preset_file.h"
#include "apps/desktop/presets/preset_file_tasks.h"
#include "core/session/document/default_session_document.h"
#include "core/session/document/session_records.h"
#include "plugins/state/plugin_state_reference.h"
#include "plugins/state/plugin_state_store.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Ten states go into a source store and from there, with a manifest that refers to them, into one
// preset file. The runs then take turns: importMs imports that file on a worker thread while the
// calling thread turns its event loop, and plainReadMs reads the same bytes for comparison. main
// clears the import's state store ahead of each import, so that no run starts from the states left
// by the one before. A failing import ends the program before any result is printed.
constexpr int kStates = 10;
// Base64 makes 4 characters of every 3 bytes, so 15 MiB here becomes 20 MiB of text in the
// payload; the size divides by 3, so no padding is added.
constexpr qsizetype kComponentBytes = 15 * 1024 * 1024;
constexpr int kRuns = 7;
constexpr int kTimerMs = 16;

QByteArray loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray("unknown");
}

// Sorts a copy, so the caller's order stays as it is. With 7 values the middle one is index 3; an
// empty vector has no middle and must not be passed.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Pads the hexadecimal number to 32 digits: index 0 ends in 01 and index 9 in 0A, each behind 30
// zeros. Counting from 1 keeps the all-zero id out.
QString classIdOf(int index)
{
    return QStringLiteral("%1").arg(index + 1, 32, 16, QLatin1Char('0')).toUpper();
}

// The manifest of a session whose channel hosts one plug-in per stored state.
QByteArray manifestOf(const QJsonArray &references)
{
    QJsonObject session = zolv::session::defaultSessionDocument();
    // value() hands back copies, so the arrays and objects built here reach the session only
    // through the inserts further down.
    QJsonArray channels = session.value(QStringLiteral("channels")).toArray();
    QJsonObject channel = zolv::session::makeChannelRecord(QStringLiteral("channel-hosted"), QStringLiteral("Hosted"));
    QJsonArray effects;
    for (int index = 0; index < references.size(); ++index) {
        const QJsonObject reference = references.at(index).toObject();
        const QJsonObject parameters{{"modulePath", "/plug-ins/Echo.vst3"}, {"classId", reference.value("classId")}, {"name", "Echo"},
                                     {"latencyFrames", 0}, {"tailFrames", 0}, {"values", QJsonObject()},
                                     {"state", reference}, {"sidechainChannelId", ""}};
        effects.append(QJsonObject{{"id", QStringLiteral("hosted-%1").arg(index)}, {"type", "vst3"}, {"enabled", true},
                                   {"parameters", parameters}});
    }
    channel.insert(QStringLiteral("effects"), effects);
    channels.append(channel);
    session.insert(QStringLiteral("channels"), channels);
    const QJsonObject preset{{"format", "zolv-preset"}, {"version", 5}, {"name", "Large"}, {"session", session}};
    return QJsonDocument(preset).toJson(QJsonDocument::Compact);
}

double plainReadMs(const QString &path)
{
    QElapsedTimer clock;
    clock.start();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    QByteArray piece;
    qint64 total = 0;
    while (!(piece = file.read(zolv::desktop::kPresetPieceBytes)).isEmpty())
        total += piece.size();
    // read gives an empty array at the end of the file and on an error alike; comparing the byte
    // count with the size tells them apart.
    return total == file.size() ? double(clock.nsecsElapsed()) / 1e6 : -1;
}

// One import on its own thread while the event loop runs; the longest timer gap in gapMs.
double importMs(const QString &path, double &gapMs, QString &error)
{
    zolv::desktop::PresetImportResult result;
    const auto cancel = std::make_shared<std::atomic<bool>>(false);
    QElapsedTimer clock;
    QElapsedTimer sinceTick;
    qint64 longest = 0;
    QTimer ticks;
    ticks.setInterval(kTimerMs);
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        // An undisturbed loop gives about 16 ms here, so only what lies above that is delay: a 40
        // ms gap means a tick came some 24 ms late.
        longest = std::max(longest, sinceTick.nsecsElapsed());
        sinceTick.restart();
    });
    // The function works on locals of this call by reference, so the thread has to end before
    // importMs returns; create leaves the QThread to the caller, hence the wait and delete below.
    QThread *thread = QThread::create([&] { zolv::desktop::runPresetImportTask(path, result, cancel); });
    bool done = false;
    QObject::connect(thread, &QThread::finished, [&] { done = true; });
    clock.start();
    sinceTick.start();
    ticks.start();
    thread->start(QThread::InheritPriority);
    // The call sleeps until an event comes. The ticks bring one about every 16 ms, so the loop
    // gets back to its condition even when nothing else is posted.
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const double elapsed = double(clock.nsecsElapsed()) / 1e6;
    ticks.stop();
    // Counts the stretch after the last tick too; a stall lasting until the import's end would
    // otherwise go unrecorded.
    longest = std::max(longest, sinceTick.nsecsElapsed());
    thread->wait();
    delete thread;
    gapMs = double(longest) / 1e6;
    error = result.ok ? QString() : result.error;
    return elapsed;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QTemporaryDir folder;
    if (!folder.isValid())
        return 1;
    zolv::desktop::installDesktopStorageRoot(folder.filePath(QStringLiteral("root")));
    const zolv::plugins::PluginStateStoreOptions source =
        zolv::plugins::pluginStateStoreOptions(folder.filePath(QStringLiteral("source-store")));
    QJsonArray references;
    QString error;
    for (int index = 0; index < kStates; ++index) {
        const QByteArray component(kComponentBytes, char('a' + index));
        const QByteArray payload = QJsonDocument(QJsonObject{{"component", QString::fromLatin1(component.toBase64())},
                                                             {"controller", QString::fromLatin1(QByteArray("c").toBase64())}})
                                       .toJson(QJsonDocument::Compact);
        const QJsonObject reference = zolv::plugins::pluginStateReferenceRecord(payload, classIdOf(index));
        if (!zolv::plugins::writePluginStateFile(source, reference, classIdOf(index), payload, error)) {
            std::fprintf(stderr, "state %d: %s\n", index, qPrintable(error));
            return 1;
        }
        references.append(reference);
    }
    const QString file = folder.filePath(QStringLiteral("large.zolvpreset"));
    if (!zolv::desktop::writePortablePresetFile(file, manifestOf(references), source, error)) {
        std::fprintf(stderr, "write: %s\n", qPrintable(error));
        return 1;
    }
    const double mebibytes = double(QFile(file).size()) / (1024.0 * 1024.0);
    std::vector<double> imports, reads, ratios, gaps;
    for (int run = 0; run < kRuns; ++run) {
        // Happens before importMs starts its clock, so the removal is not part of the sample.
        QDir(zolv::desktop::presetFileStateStoreOptions().root).removeRecursively();
        double gap = 0;
        const double imported = importMs(file, gap, error);
        if (!error.isEmpty()) {
            std::fprintf(stderr, "run %d: %s\n", run, qPrintable(error));
            return 1;
        }
        const double read = plainReadMs(file);
        imports.push_back(imported);
        reads.push_back(read);
        // Each ratio pairs two neighbouring measurements, so a slow spell of the machine tends to
        // weigh on both: 900 ms against 100 ms gives 9.
        ratios.push_back(imported / read);
        gaps.push_back(gap);
    }
    std::printf("import of a %.1f MiB self-contained preset file into an empty store: median %.1f ms; plain 64 KiB QFile read: "
                "median %.1f ms\n",
                mebibytes, median(imports), median(reads));
    // The text from loadAverage() is a temporary that lives until the end of this full statement,
    // so constData() stays valid for printf.
    std::printf("ratio over %d runs: median %.2f, min %.2f, max %.2f; longest %d ms timer gap: median %.1f ms, max %.1f ms; load %s\n",
                kRuns, median(ratios), *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
                kTimerMs, median(gaps), *std::max_element(gaps.begin(), gaps.end()), loadAverage().constData());
    return 0;
}
