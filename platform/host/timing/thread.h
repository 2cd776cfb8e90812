#pragma once

#include <QtGlobal>

#include <cstddef>
#include <functional>

namespace zolv::platform::host {

// The stack the engine's audio threads need: their blocks build meter snapshots and analysis blocks
// on the stack.
inline constexpr std::size_t kAudioThreadStackBytes = std::size_t(4) << 20;

// Told of the joins the calling thread makes. A virtual clock (VirtualServices) counts a thread blocked
// in join() as waiting: the thread it joins may itself wait on that clock, and a clock held still by
// the joining thread would never wake it.
class JoinObserver
{
public:
    virtual void joinStarts(quint32 joinedId) = 0;
    virtual void joinEnded(quint32 joinedId) = 0;

protected:
    ~JoinObserver() = default;
};

struct ThreadOptions {
    std::size_t stackBytes = kAudioThreadStackBytes;
    const char *name = nullptr; // at most 15 characters are shown by the system
};

// A joinable system thread with an explicit stack size and a numeric id. Movable, so that a thread
// can be handed into a slot that another owner joins. Destroying a joinable thread ends the process,
// as a thread that nobody joins would outlive the data it uses.
//
// Thread use: start, join and move by the owner; id() and joinable() from any thread.
class Thread
{
public:
    Thread() = default;
    ~Thread();
    Thread(Thread &&other) noexcept;
    Thread &operator=(Thread &&other) noexcept;
    Thread(const Thread &) = delete;
    Thread &operator=(const Thread &) = delete;

    // Starts `body` on a new thread; false (lastError() set) when the system refuses or this
    // object already holds a thread. The id is valid when start returns.
    bool start(std::function<void()> body, const ThreadOptions &options = {});
    bool joinable() const { return m_joinable; }
    // The thread's id; 0 when none is held.
    quint32 id() const { return m_id; }
    // Waits for the thread to end and lets it go. False without a thread, and false with
    // ERROR_POSSIBLE_DEADLOCK (the thread stays joinable) when called on the thread itself.
    bool join();

    static quint32 currentId();
    // Sets the observer of the calling thread's joins (nullptr for none) and returns the one before.
    static JoinObserver *observeJoins(JoinObserver *observer);

private:
    unsigned long m_handle = 0; // pthread_t
    quint32 m_id = 0;
    bool m_joinable = false;
};

} // namespace zolv::platform::host
