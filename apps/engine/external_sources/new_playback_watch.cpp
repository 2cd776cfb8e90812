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
    // By name, so that Qt alone makes and runs the queued call: a functor made on the endpoints'
    // thread and run on this one would be ordered only by Qt's event queue, which the thread sanitizer
    // cannot see.
    QMetaObject::invokeMethod(this, "deliver", Qt::QueuedConnection);
}

void NewPlaybackWatch::deliver()
{
    m_posted.store(false, std::memory_order_release);
    m_appeared();
}

} // namespace zolv::engine
