#pragma once

#include <QSettings>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace zolv::engine {

// The one handle on a settings file, on a thread of its own: jobs run there one at a time, in the
// order they were posted. Handles on one file in one process share a cache whose lock a sync holds
// throughout, so the file has no other handle in the process, and nobody else waits on that lock.
// Thread use: post and wait from any thread but the writer's own; destroy on a thread that is not
// waiting for it.
class SettingsWriter
{
public:
    using Opener = std::function<std::unique_ptr<QSettings>()>;
    // A job works on the handle and may replace it (QSettings keeps its first error for good).
    using Job = std::function<void(std::unique_ptr<QSettings> &handle)>;
    using Ticket = std::uint64_t;

    // The handle is opened on the writer's thread, before the first job.
    explicit SettingsWriter(Opener open);
    // Runs every job posted until now, closes the handle (which writes what it still holds) and ends
    // the thread.
    ~SettingsWriter();

    SettingsWriter(const SettingsWriter &) = delete;
    SettingsWriter &operator=(const SettingsWriter &) = delete;

    Ticket post(Job job);
    // Returns once the job with this ticket, and so every earlier one, has run.
    void waitFor(Ticket ticket);
    // Posts the job and waits for it.
    void run(Job job);
    // Opens another handle like the writer's own, for a job that renews it.
    std::unique_ptr<QSettings> openHandle() const;

private:
    void serve();

    const Opener m_open;
    std::mutex m_mutex; // m_jobs, m_lastPosted, m_lastDone, m_stopping
    std::condition_variable m_posted;
    std::condition_variable m_done;
    std::deque<std::pair<Ticket, Job>> m_jobs;
    Ticket m_lastPosted = 0;
    Ticket m_lastDone = 0;
    bool m_stopping = false;
    std::thread m_thread; // last: starts once the rest is made
};

} // namespace zolv::engine
