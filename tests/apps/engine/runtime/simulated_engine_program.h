/*
 * Writes a world description, launches the engine process against it and then works as a client of
 * its control socket. launch() has to succeed first: it fills in wavPath, starts the process and
 * connects the client that request() and startAudio() send through. Sound comes back by another
 * way, since played() and playedFrames() reread the WAV file from disk and ask the engine nothing.
 * The temporary directories hold the world, the socket and the WAV copy, so samples must be read
 * while the object lives.
 */
#pragma once

// The ZolvEngine executable in isolated test storage over a simulated world (headphones that keep a
// WAV copy, a microphone playing a 1 kHz tone at amplitude 0.5), driven over its real control socket.

#include "apps/engine/control/control_test_client.h"
#include "fixtures/tone_measure.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <vector>

namespace fixture {

class SimulatedEngineProgram
{
public:
    static constexpr int kRate = 48000;
    static constexpr double kMicrophoneAmplitude = 0.5;

    explicit SimulatedEngineProgram(QString enginePath) : m_enginePath(std::move(enginePath)) {}
    // Ends the process before the members go: m_engine is declared after both temporary
    // directories, so their files are removed only once nothing runs on them.
    ~SimulatedEngineProgram()
    {
        if (m_engine.state() != QProcess::NotRunning) {
            m_engine.kill();
            m_engine.waitForFinished();
        }
    }

    // The headphones' endpoint id as the start request names it.
    static QString endpointId(const char *id) { return QString::fromLatin1(QByteArray(id).toBase64()); }

    // The samples of a WAV copy as far as they reached the file: the header is brought up to date
    // only when the stream closes, so its sizes are not read.
    static std::vector<float> playedSamples(const QString &path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        const QByteArray bytes = file.readAll();
        const qsizetype data = bytes.indexOf("data");
        // Eight bytes are the chunk's tag and its size field. A file caught before they are
        // written gives no samples, not an error.
        if (data < 0 || bytes.size() < data + 8)
            return {};
        const qsizetype first = data + 8;
        // The division drops a sample that is only partly written: with "data" at byte 36 and 1054
        // bytes in the file, samples begin at 44 and 1010 / 4 gives 252, leaving two bytes out.
        std::vector<float> samples(std::size_t((bytes.size() - first) / qsizetype(sizeof(float))));
        // Copied bytewise because the offset of the data in the buffer need not be aligned for
        // float.
        std::memcpy(samples.data(), bytes.constData() + first, samples.size() * sizeof(float));
        return samples;
    }

    // Writes the world and starts the program in a fresh isolated root; connected when true, else
    // `failure` says why.
    bool launch(QString &failure)
    {
        const QString run = m_home.filePath(QStringLiteral("run"));
        // mkpath leaves the mode to the umask, while a runtime directory has to be accessible to
        // its owner alone, hence the explicit 0700.
        if (!QDir().mkpath(run) || ::chmod(QFile::encodeName(run).constData(), 0700) != 0
            || !QDir().mkpath(m_root.filePath(QStringLiteral("ui"))) || !writeWorld()) {
            failure = QStringLiteral("no test home");
            return false;
        }
        // Symbolic links are resolved once, and the same string goes into the socket name's hash
        // and ZOLV_TEST_ROOT. The name keeps 16 of the 64 hex digits, and differs between
        // instances because their roots do.
        const QString canonicalRoot = QFileInfo(m_root.path()).canonicalFilePath();
        const QString name = QStringLiteral("Zolv.Engine.v1.")
            + QString::fromLatin1(QCryptographicHash::hash((canonicalRoot + QStringLiteral("/ui/location-18")).toUtf8(),
                                                           QCryptographicHash::Sha256)
                                      .toHex()
                                      .left(16));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), m_home.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), m_home.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), run);
        env.insert(QStringLiteral("ZOLV_TEST_ROOT"), canonicalRoot);
        env.insert(QStringLiteral("ZOLV_AUDIO_WORLD"), m_home.filePath(QStringLiteral("world.json")));
        m_engine.setProcessEnvironment(env);
        m_engine.start(m_enginePath, {QStringLiteral("--isolated-test-settings"), QStringLiteral("--socket"), name});
        if (!m_engine.waitForStarted(5000)) {
            failure = QStringLiteral("the engine did not start");
            return false;
        }
        const QString socketPath = run + QStringLiteral("/zolv/") + name;
        // A started process may not be listening yet, so both the socket file and a successful
        // connection are waited for. On a timeout the engine's error output becomes the reason,
        // and the process is left to the destructor.
        if (!ControlTestClient::spinUntil([&] { return QFileInfo::exists(socketPath) && client.connectTo(socketPath); },
                                          10000)) {
            failure = QString::fromLocal8Bit(m_engine.readAllStandardError());
            return false;
        }
        return true;
    }

    // The next request with a rising id; its acknowledgement.
    QJsonObject request(const QString &op, const QJsonValue &args = QJsonValue(QJsonValue::Undefined))
    {
        return client.request(m_nextId++, op, args);
    }

    // Starts audio from the microphone to the headphones once the first discovery has confirmed the
    // inventory; the start's acknowledgement.
    QJsonObject startAudio()
    {
        const QJsonObject arguments{{QStringLiteral("input"), endpointId("mic")},
                                    {QStringLiteral("monitor"), endpointId("headphones")}};
        QJsonObject started;
        // Each try is a new start request with its own id. Any reply but the pending code ends the
        // loop, a refusal included, and after 10 s the last pending reply is returned, so callers
        // must check the result.
        ControlTestClient::spinUntil(
            [&] {
                started = request(QStringLiteral("start"), arguments);
                return started.value(QStringLiteral("code")) != QJsonValue(QStringLiteral("device_inventory_pending"));
            },
            10000);
        return started;
    }

    std::vector<float> played() const { return playedSamples(wavPath); }
    // Two interleaved channels make a frame, matching the format in writeWorld(): 96000 samples
    // are 48000 frames, one second at kRate.
    std::size_t playedFrames() const { return played().size() / 2; }

    QProcess &engine() { return m_engine; }

    ControlTestClient client;
    // Empty until launch() has written the world; played() then finds no file and returns no
    // samples.
    QString wavPath;

private:
    bool writeWorld()
    {
        wavPath = m_home.filePath(QStringLiteral("headphones.wav"));
        const QJsonObject format{{QStringLiteral("rate"), kRate}, {QStringLiteral("channels"), 2}};
        // The ids "headphones" and "mic" are the ones startAudio() encodes, so they must change
        // together.
        const QJsonObject world{
            {QStringLiteral("endpoints"),
             QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("headphones")},
                                    {QStringLiteral("name"), QStringLiteral("Headphones")},
                                    {QStringLiteral("flow"), QStringLiteral("render")},
                                    {QStringLiteral("mixFormat"), format},
                                    {QStringLiteral("wavFile"), wavPath}},
                        QJsonObject{{QStringLiteral("id"), QStringLiteral("mic")},
                                    {QStringLiteral("name"), QStringLiteral("Microphone")},
                                    {QStringLiteral("flow"), QStringLiteral("capture")},
                                    {QStringLiteral("mixFormat"), format},
                                    {QStringLiteral("capture"),
                                     QJsonObject{{QStringLiteral("source"), QStringLiteral("sine")},
                                                 {QStringLiteral("frequency"), kToneHz},
                                                 {QStringLiteral("amplitude"), kMicrophoneAmplitude}}}}}}};
        QFile file(m_home.filePath(QStringLiteral("world.json")));
        // The file is closed, and so flushed, when this returns, which is before launch() starts
        // the engine that is given its path.
        return file.open(QIODevice::WriteOnly) && file.write(QJsonDocument(world).toJson()) > 0;
    }

    QString m_enginePath;
    QTemporaryDir m_home;
    QTemporaryDir m_root;
    QProcess m_engine;
    int m_nextId = 1;
};

} // namespace fixture
