#include "apps/engine/sound_effects/effect_decoder.h"

#include "apps/engine/sound_effects/clip_decoding/clip_decoding_entry.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibrary>

#include <mutex>

namespace zolv::engine {

namespace {

// Pieces waiting for the owner; the decoding thread waits beyond that.
constexpr std::size_t kQueueLimit = 8;

// The decoding module: beside the program, else in the programs' folder of the build seen from the
// tests' programs, which live in "tests/bin" of the same build. Both are found from the program's
// own location, so that no build path is written into the program.
ClipDecodingEntry loadClipDecoding(QString &errorText)
{
    static QString loadError;
    static const ClipDecodingEntry entry = [] {
        const QString programFolder = QCoreApplication::applicationDirPath();
        const QStringList candidates{programFolder + QLatin1Char('/') + QLatin1String(kClipDecodingModuleFile),
                                     QDir::cleanPath(programFolder + QStringLiteral("/../../bin/") +
                                                     QLatin1String(kClipDecodingModuleFile))};
        for (const QString &candidate : candidates) {
            QLibrary module(candidate);
            module.setLoadHints(QLibrary::PreventUnloadHint);
            if (auto found = reinterpret_cast<ClipDecodingEntry>(module.resolve(kClipDecodingEntryName)))
                return found;
            loadError = module.errorString();
        }
        return ClipDecodingEntry{};
    }();
    errorText = loadError;
    return entry;
}

} // namespace

EffectDecoder::EffectDecoder(QObject *parent)
    : QObject(parent)
{
}

EffectDecoder::~EffectDecoder()
{
    stop();
}

void EffectDecoder::setSource(const QString &path)
{
    m_path = path;
}

void EffectDecoder::start()
{
    if (!m_thread.joinable())
        m_thread = std::thread([this] { decode(); });
}

void EffectDecoder::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_queue.clear();
    }
    m_space.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

EffectDecodedBuffer EffectDecoder::read()
{
    EffectDecodedBuffer buffer;
    {
        std::lock_guard lock(m_mutex);
        if (m_queue.empty())
            return buffer;
        buffer = std::move(m_queue.front());
        m_queue.pop_front();
    }
    m_space.notify_all();
    return buffer;
}

bool EffectDecoder::deliver(EffectDecodedBuffer buffer)
{
    {
        std::unique_lock lock(m_mutex);
        m_space.wait(lock, [this] { return m_stopping || m_queue.size() < kQueueLimit; });
        if (m_stopping)
            return false;
        m_queue.push_back(std::move(buffer));
    }
    // By name, so that Qt itself makes and runs the queued call: a functor made on this thread and
    // run on the owner's is ordered only by Qt's event queue, which the thread sanitizer cannot see.
    QMetaObject::invokeMethod(this, "bufferReady", Qt::QueuedConnection);
    return true;
}

void EffectDecoder::finishWith(const QString &errorText)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return;
    }
    if (errorText.isEmpty())
        QMetaObject::invokeMethod(this, "finished", Qt::QueuedConnection);
    else
        QMetaObject::invokeMethod(this, "error", Qt::QueuedConnection, Q_ARG(QString, errorText));
}

void EffectDecoder::decode()
{
    QString loadError;
    const ClipDecodingEntry decodeClip = loadClipDecoding(loadError);
    if (!decodeClip) {
        finishWith(QStringLiteral("音效解码失败：") + loadError);
        return;
    }
    ClipDecodingRequest request;
    request.path = m_path;
    request.deliver = [this](EffectDecodedBuffer buffer) { return deliver(std::move(buffer)); };
    request.finish = [this](const QString &errorText) { finishWith(errorText); };
    request.stopping = [this] {
        std::lock_guard lock(m_mutex);
        return m_stopping;
    };
    decodeClip(request);
}

} // namespace zolv::engine
