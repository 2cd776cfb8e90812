/*
 * Runs the rollback when the guard is destroyed without having been committed or released.
 */
#include "apps/engine/scenes/scene_rollback_guard.h"

namespace zolv::engine {

SceneRollbackGuard::SceneRollbackGuard(SceneSnapshot snapshot, Rollback rollback)
    : m_snapshot(std::move(snapshot)), m_rollback(std::move(rollback))
{
}

SceneRollbackGuard::~SceneRollbackGuard()
{
    // Calling an empty std::function would throw, and an exception leaving a destructor ends the
    // program.
    if (!m_committed && m_rollback)
        m_rollback(m_snapshot, m_failure);
}

} // namespace zolv::engine
