/*
 * Wraps a pthread so that start() returns only once the new thread has published its id. start()
 * passes the body through a shared record; threadEntry() takes it, reports the id and runs it.
 * join() or a move empties the object, which must hold no thread when it is destroyed or assigned
 * to.
 */
#include "platform/host/timing/thread.h"

#include "platform/host/timing/wait_handle.h"
#include "platform/host/vocabulary/hresult.h"

#include <QtGlobal>

#include <atomic>
#include <memory>
#include <pthread.h>
#include <unistd.h>
#include <utility>

namespace zolv::platform::host {

// The header keeps the handle as an unsigned long, and join() casts it back to pthread_t.
static_assert(sizeof(unsigned long) == sizeof(pthread_t));

namespace {

struct StartRecord {
    std::function<void()> body;
    std::atomic<quint32> id{0};
};

// The starter and the new thread share the record, so that the notification never touches freed
// memory whichever side lets go first.
using SharedStartRecord = std::shared_ptr<StartRecord>;

// One per thread, so an observer hears only of joins made by the thread that installed it.
thread_local JoinObserver *joinObserver = nullptr;

void *threadEntry(void *argument)
{
    std::function<void()> body;
    {
        // Takes over the heap-allocated pointer from start(); the scope ends before the body runs,
        // so a long-running thread does not keep the record alive.
        const std::unique_ptr<SharedStartRecord> record(static_cast<SharedStartRecord *>(argument));
        body = std::move((*record)->body);
        (*record)->id.store(Thread::currentId(), std::memory_order_release);
        (*record)->id.notify_all();
    }
    body();
    return nullptr;
}

} // namespace

quint32 Thread::currentId()
{
    return quint32(::gettid());
}

JoinObserver *Thread::observeJoins(JoinObserver *observer)
{
    return std::exchange(joinObserver, observer);
}

Thread::~Thread()
{
    if (m_joinable)
        qFatal("A joinable thread was destroyed without being joined");
}

Thread::Thread(Thread &&other) noexcept
    : m_handle(other.m_handle)
    , m_id(other.m_id)
    , m_joinable(other.m_joinable)
{
    // The source must give up its thread, or its destructor would end the process and two objects
    // could join one handle.
    other.m_handle = 0;
    other.m_id = 0;
    other.m_joinable = false;
}

Thread &Thread::operator=(Thread &&other) noexcept
{
    if (this != &other) {
        if (m_joinable)
            qFatal("A joinable thread was replaced without being joined");
        m_handle = other.m_handle;
        m_id = other.m_id;
        m_joinable = other.m_joinable;
        other.m_handle = 0;
        other.m_id = 0;
        other.m_joinable = false;
    }
    return *this;
}

bool Thread::start(std::function<void()> body, const ThreadOptions &options)
{
    if (m_joinable) {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    // A refused stack size skips the creation and leaves through the same failure path.
    int result = ::pthread_attr_setstacksize(&attributes, options.stackBytes);
    const auto record = std::make_shared<StartRecord>();
    record->body = std::move(body);
    auto *argument = new SharedStartRecord(record);
    pthread_t handle{};
    if (result == 0)
        result = ::pthread_create(&handle, &attributes, threadEntry, argument);
    ::pthread_attr_destroy(&attributes);
    if (result != 0) {
        // No thread exists to take the argument, so it is freed here; after a successful create it
        // belongs to threadEntry().
        delete argument;
        setLastError(systemErrorFromErrno(result));
        return false;
    }
    // Blocks while the id is still 0; the acquire pairs with the release store in threadEntry().
    record->id.wait(0, std::memory_order_acquire);
    m_id = record->id.load(std::memory_order_acquire);
    if (options.name)
        ::pthread_setname_np(handle, options.name);
    m_handle = handle;
    m_joinable = true;
    return true;
}

bool Thread::join()
{
    if (!m_joinable) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // A self-join is refused before the observer is told, so it hears no start without an end.
    if (m_id == currentId()) {
        setLastError(ERROR_POSSIBLE_DEADLOCK);
        return false;
    }
    JoinObserver *const observer = joinObserver;
    if (observer)
        observer->joinStarts(m_id);
    const int result = ::pthread_join(pthread_t(m_handle), nullptr);
    // Reported even when the join failed, so that starts and ends stay paired, and before m_id is
    // cleared below.
    if (observer)
        observer->joinEnded(m_id);
    if (result != 0) {
        setLastError(systemErrorFromErrno(result));
        return false;
    }
    m_handle = 0;
    m_id = 0;
    m_joinable = false;
    return true;
}

} // namespace zolv::platform::host
