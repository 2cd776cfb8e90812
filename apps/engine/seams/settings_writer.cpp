#include "apps/engine/seams/settings_writer.h"

#include <QCoreApplication>
#include <QEvent>

namespace zolv::engine {

SettingsWriter::SettingsWriter(Opener open) : m_open(std::move(open)), m_thread([this] { serve(); })
{
}

SettingsWriter::~SettingsWriter()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_posted.notify_one();
    m_thread.join();
}

SettingsWriter::Ticket SettingsWriter::post(Job job)
{
    Ticket ticket = 0;
    {
        const std::lock_guard lock(m_mutex);
        ticket = ++m_lastPosted;
        m_jobs.emplace_back(ticket, std::move(job));
    }
    m_posted.notify_one();
    return ticket;
}

void SettingsWriter::waitFor(Ticket ticket)
{
    std::unique_lock lock(m_mutex);
    m_done.wait(lock, [&] { return m_lastDone >= ticket; });
}

void SettingsWriter::run(Job job)
{
    waitFor(post(std::move(job)));
}

std::unique_ptr<QSettings> SettingsWriter::openHandle() const
{
    return m_open();
}

void SettingsWriter::serve()
{
    std::unique_ptr<QSettings> handle = m_open();
    for (;;) {
        std::pair<Ticket, Job> next;
        {
            std::unique_lock lock(m_mutex);
            m_posted.wait(lock, [&] { return m_stopping || !m_jobs.empty(); });
            if (m_jobs.empty())
                break; // stopping, and every job has run
            next = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        next.second(handle);
        // A change on a handle asks for a sync at its thread's next event, which this thread has no
        // loop to deliver: each job syncs, or leaves the change for the close.
        QCoreApplication::removePostedEvents(handle.get(), QEvent::UpdateRequest);
        {
            const std::lock_guard lock(m_mutex);
            m_lastDone = next.first;
        }
        m_done.notify_all();
    }
    handle.reset();
}

} // namespace zolv::engine
