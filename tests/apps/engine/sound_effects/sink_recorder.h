#pragma once

#include "clip_files.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <cstring>
#include <vector>

namespace zolv::testing {

// pacat recording one device of the server as 32-bit float stereo at 48 kHz into a file. Its blocks
// are deep (100 ms): a recorder late on a loaded machine drops what the server had for it, and a
// comparison would take that for the engine's fault.
struct SinkRecorder
{
    QProcess process;
    QString file;

    bool start(const QString &serverAddress, const QString &device, const QString &path)
    {
        file = path;
        readBytes = 0;
        pending.clear();
        samples.clear();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PULSE_SERVER"), serverAddress);
        process.setProcessEnvironment(environment);
        process.setStandardOutputFile(file);
        process.start(QStringLiteral("pacat"),
                      {QStringLiteral("--record"), QStringLiteral("--device=") + device, QStringLiteral("--raw"),
                       QStringLiteral("--format=float32le"), QStringLiteral("--rate=48000"), QStringLiteral("--channels=2"),
                       QStringLiteral("--latency-msec=100")});
        return process.waitForStarted(5000);
    }
    // What the recorder has written so far, whole frames only. Read on from where the last call
    // stopped: the tests poll it while they wait, and the file grows by 384 kB a second.
    const std::vector<float> &recordedSoFar() const
    {
        QFile recording(file);
        if (recording.open(QIODevice::ReadOnly) && recording.seek(readBytes)) {
            const QByteArray added = recording.readAll();
            readBytes += added.size();
            pending += added;
        }
        const std::size_t whole = std::size_t(pending.size()) / (2 * sizeof(float)) * 2;
        if (whole > 0) {
            const std::size_t from = samples.size();
            samples.resize(from + whole);
            std::memcpy(samples.data() + from, pending.constData(), whole * sizeof(float));
            pending.remove(0, qsizetype(whole * sizeof(float)));
        }
        return samples;
    }
    static std::vector<float> recordedFrames(const QString &path)
    {
        const QByteArray bytes = readFileBytes(path);
        std::vector<float> samples(std::size_t(bytes.size()) / (2 * sizeof(float)) * 2);
        std::memcpy(samples.data(), bytes.constData(), samples.size() * sizeof(float));
        return samples;
    }
    std::vector<float> stop()
    {
        process.terminate();
        process.waitForFinished(5000);
        return recordedSoFar();
    }

private:
    mutable qint64 readBytes = 0;
    mutable QByteArray pending; // a frame's first bytes, written after the last read
    mutable std::vector<float> samples;
};

} // namespace zolv::testing
