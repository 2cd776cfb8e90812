#include "apps/engine/external_sources/new_playback_watch.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace zolv::engine {

NewPlaybackWatch::NewPlaybackWatch(platform::host::EndpointDirectory &endpoints, std::function<void()> appeared)
    : m_endpoints(endpoints)
    , m_appeared(std::move(appeared))
    , m_ownPid(std::uint32_t(QCoreApplication::applicationPid()))
{
    m_endpoints.addObserver(this);
}

NewPlaybackWatch::~NewPlaybackWatch()
{
    // Removal waits for an observer call in progress; a queued call dies with this object.
    m_endpoints.removeObserver(this);
}

void NewPlaybackWatch::sessionCreated(std::u16string_view, std::uint32_t pid)
{
    // The engine's own outputs are no application to find.
    if (pid == m_ownPid || m_posted.exchange(true, std::memory_order_acq_rel))
        return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_posted.store(false, std::memory_order_release);
            m_appeared();
        },
        Qt::QueuedConnection);
}

} // namespace zolv::engine
