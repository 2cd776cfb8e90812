#pragma once

// The settings writer of a fake store held in its syncs on a semaphore that the test releases. It
// waits at most kHoldMs, longer than any read of the tests waits: a control thread wrongly waiting
// on the held writer shows as a missing reply, not as a test that hangs.

#include <QSemaphore>

#include <atomic>

namespace fixture {

class HeldSettingsWriter
{
public:
    static constexpr int kHoldMs = 10000;

    // Every sync of the store (a FakeSettingsStore) waits while the writer is held.
    template <typename Store>
    void attach(Store &store)
    {
        store.duringSync = [this] {
            if (m_holding.load())
                m_gate.tryAcquire(1, kHoldMs);
        };
    }
    void hold() { m_holding.store(true); }
    void release()
    {
        m_holding.store(false);
        m_gate.release(1);
    }
    // After the store has gone: no release is left over for the next test.
    void reset()
    {
        release();
        m_gate.acquire(m_gate.available());
    }

private:
    QSemaphore m_gate;
    std::atomic<bool> m_holding{false};
};

} // namespace fixture
