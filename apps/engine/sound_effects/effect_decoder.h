#pragma once

#include <QObject>
#include <QString>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace zolv::engine {

// One decoded piece of a clip as the decoder hands it over.
struct EffectDecodedBuffer
{
    int sampleRate = 0;
    int channels = 0;
    bool floatSamples = false;
    std::vector<float> samples; // interleaved
};

// Decodes one local audio file to 48 kHz stereo float on a thread of its own and hands the pieces
// to the thread that owns it, one bufferReady per piece. Only local files are opened, and only by
// the audio demuxers (a playlist or concatenation list inside a file is never followed). Data that
// is not audio, or a file without an audio stream, finishes with no piece; a failure to open, read
// or decode emits error.
class EffectDecoder : public QObject
{
    Q_OBJECT
public:
    explicit EffectDecoder(QObject *parent = nullptr);
    ~EffectDecoder() override;

    void setSource(const QString &path);
    void start();
    // Ends the decoding thread; nothing is emitted afterwards.
    void stop();
    // The oldest piece not yet read; empty when there is none.
    EffectDecodedBuffer read();

signals:
    void bufferReady();
    void error(const QString &text);
    void finished();

private:
    void decode();
    // Queues a piece, waiting while the queue is full; false once stopped.
    bool deliver(EffectDecodedBuffer buffer);
    void finishWith(const QString &errorText);

    QString m_path;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_space;
    std::deque<EffectDecodedBuffer> m_queue;
    bool m_stopping = false;
};

} // namespace zolv::engine
