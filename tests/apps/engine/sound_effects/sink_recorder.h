#pragma once

#include "clip_files.h"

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
    // What the recorder has written so far, whole frames only.
    std::vector<float> recordedSoFar() const { return recordedFrames(file); }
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
};

} // namespace zolv::testing
