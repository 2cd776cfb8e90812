/*
 * Runs the function it was given whenever takeOne is called, or nothing if empty.
 */
#include "apps/engine/thread_handover/owner_thread_wakeup.h"

namespace zolv::engine {

OwnerThreadWakeup::OwnerThreadWakeup(std::function<void()> takeOne)
    : m_takeOne(std::move(takeOne))
{
}

void OwnerThreadWakeup::takeOne()
{
    if (m_takeOne)
        m_takeOne();
}

} // namespace zolv::engine
