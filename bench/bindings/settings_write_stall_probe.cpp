// The engine program's control thread while it stores routing writes: a run of "audioMode" changes
// (each a write under the pending marker), of "scene" switches between two scenes (the outgoing
// scene's save, then the switch's batch), or of "workspaceImport"s of the engine's own captured
// workspace with a channel renamed in turn (audio stopped: the offline commit's write), one at a time, and meanwhile a cheap "devices" request
// every 20 ms. It prints the changes' reply times and the longest wait of a "devices" request, which
// is the longest stretch the control thread could not answer (a change's own reply may wait for the
// disk without holding the thread). Run it beside a busy disk to see what its
// syncs cost (scripts/bench_settings_write_stall.sh alternates runs with and without one).
//   settings_write_stall_probe [seconds] [audioMode|scene|workspaceImport]

#include "fixtures/isolated_engine_root.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QTimer>

#include <QJsonArray>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

namespace {

constexpr int kProbeIntervalMs = 20;
constexpr int kChangeIntervalMs = 250;
constexpr int kDefaultSeconds = 20;

double percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(share * double(values.size())))];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : kDefaultSeconds;
    const bool scenes = argc > 2 && std::strcmp(argv[2], "scene") == 0;
    const bool imports = argc > 2 && std::strcmp(argv[2], "workspaceImport") == 0;
    if (argc > 2 && !scenes && !imports && std::strcmp(argv[2], "audioMode") != 0) {
        std::fprintf(stderr, "the change is audioMode, scene or workspaceImport\n");
        return 2;
    }

    fixture::IsolatedEngineRoot root;
    auto engine = root.start();
    if (!engine) {
        std::fprintf(stderr, "the engine did not start\n");
        return 1;
    }
    auto client = root.connect(*engine);
    if (!client) {
        std::fprintf(stderr, "no control connection: %s\n", engine->readAllStandardError().constData());
        return 1;
    }

    // The two workspaces an import alternates between: the captured one, and the same with its
    // first channel renamed.
    std::array<QJsonObject, 2> workspaces;
    if (imports) {
        const QJsonObject capture = client->request(1, QStringLiteral("sessionCapture"));
        QJsonObject session = capture.value(QStringLiteral("session")).toObject();
        const QJsonObject routing = capture.value(QStringLiteral("workspaceRouting")).toObject();
        if (!capture.value(QStringLiteral("ok")).toBool() || session.isEmpty()) {
            std::fprintf(stderr, "no workspace captured: %s\n", QJsonDocument(capture).toJson(QJsonDocument::Compact).constData());
            return 1;
        }
        workspaces[0] = QJsonObject{{QStringLiteral("session"), session}, {QStringLiteral("routing"), routing}};
        QJsonArray channels = session.value(QStringLiteral("channels")).toArray();
        QJsonObject first = channels.first().toObject();
        first.insert(QStringLiteral("name"), first.value(QStringLiteral("name")).toString() + QStringLiteral(" 2"));
        channels.replace(0, first);
        session.insert(QStringLiteral("channels"), channels);
        workspaces[1] = QJsonObject{{QStringLiteral("session"), session}, {QStringLiteral("routing"), routing}};
    }

    QLocalSocket &socket = client->socket();
    QElapsedTimer clock;
    clock.start();
    qint64 nextId = imports ? 2 : 1;
    std::map<qint64, std::pair<qint64, bool>> outstanding; // id -> sent at (ns), is a mode change
    std::vector<double> changeReplies;
    std::vector<double> probeReplies;
    double longestWait = 0;
    int refused = 0;
    bool changePending = false;
    bool shared = false;

    const auto send = [&](const QString &op, const QJsonValue &args, bool change) {
        const qint64 id = nextId++;
        outstanding[id] = {clock.nsecsElapsed(), change};
        client->write(client->requestLine(double(id), op, args));
        socket.flush();
    };
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] { send(QStringLiteral("devices"), QJsonValue::Undefined, false); });
    QTimer change;
    QObject::connect(&change, &QTimer::timeout, [&] {
        if (changePending)
            return;
        shared = !shared;
        changePending = true;
        if (imports)
            send(QStringLiteral("workspaceImport"), workspaces[shared ? 1 : 0], true);
        else if (scenes)
            send(QStringLiteral("scene"),
                 QJsonObject{{QStringLiteral("name"), shared ? QStringLiteral("chat") : QStringLiteral("workspace")}}, true);
        else
            send(QStringLiteral("audioMode"),
                 QJsonObject{{QStringLiteral("mode"), shared ? QStringLiteral("shared") : QStringLiteral("exclusive-low-latency")}},
                 true);
    });
    QObject::connect(&socket, &QLocalSocket::readyRead, [&] {
        while (socket.canReadLine()) {
            const QJsonObject message = QJsonDocument::fromJson(socket.readLine()).object();
            if (message.value(QStringLiteral("type")) != QJsonValue(QStringLiteral("ack")))
                continue;
            const auto sent = outstanding.find(qint64(message.value(QStringLiteral("id")).toDouble()));
            if (sent == outstanding.end())
                continue;
            const double waitedMs = double(clock.nsecsElapsed() - sent->second.first) / 1e6;
            if (!sent->second.second)
                longestWait = std::max(longestWait, waitedMs);
            if (sent->second.second) {
                changeReplies.push_back(waitedMs);
                changePending = false;
                if (!message.value(QStringLiteral("ok")).toBool())
                    ++refused;
            } else {
                probeReplies.push_back(waitedMs);
            }
            outstanding.erase(sent);
        }
    });
    probe.start(kProbeIntervalMs);
    change.start(kChangeIntervalMs);
    QTimer::singleShot(seconds * 1000, &app, &QCoreApplication::quit);
    app.exec();
    probe.stop();
    change.stop();
    // Requests still unanswered at the end waited at least this long.
    for (const auto &[id, sent] : outstanding)
        if (!sent.second)
            longestWait = std::max(longestWait, double(clock.nsecsElapsed() - sent.first) / 1e6);

    std::printf("changes %zu (refused %d): reply median %.1f ms, 90th %.1f ms, max %.1f ms; "
                "requests %zu: longest wait %.1f ms, waits over 100 ms %ld\n",
                changeReplies.size(), refused, percentile(changeReplies, 0.5), percentile(changeReplies, 0.9),
                percentile(changeReplies, 1.0), probeReplies.size(), longestWait,
                long(std::count_if(probeReplies.begin(), probeReplies.end(), [](double ms) { return ms > 100; })));
    client->write(client->requestLine(double(nextId++), QStringLiteral("shutdown")));
    socket.flush();
    if (!engine->waitForFinished(20000))
        engine->kill();
    return 0;
}
