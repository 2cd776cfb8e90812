/*
 * Keeps two stacks of whole documents, newest entry at the back. A recorded change grows the undo
 * stack, empties the redo stack and trims from the front. A step takes two calls, top to read the
 * entry and completeStep once it is in force, so a step that fails in between changes nothing.
 */
#include "apps/engine/session_graph/session_undo_history.h"

#include <QJsonDocument>

namespace zolv::engine {

std::uint64_t SessionUndoHistory::compactSize(const QJsonObject &document)
{
    return std::uint64_t(QJsonDocument(document).toJson(QJsonDocument::Compact).size());
}

void SessionUndoHistory::push(const QJsonObject &previous, const QJsonObject &current)
{
    if (previous == current)
        return;
    m_undo.push_back(previous);
    m_redo.clear();
    // Sizes are measured anew each time, since completeStep adds entries without checking the
    // bounds.
    std::uint64_t total = 0;
    std::deque<std::uint64_t> sizes;
    for (const QJsonObject &entry : m_undo) {
        sizes.push_back(compactSize(entry));
        total += sizes.back();
    }
    // The newest entry is not exempt: one larger than the bound leaves the stack empty.
    while (!m_undo.empty() && (m_undo.size() > kMaximumEntries || total > kMaximumBytes)) {
        total -= sizes.front();
        sizes.pop_front();
        m_undo.pop_front();
    }
}

// The pointer leads into the stack and is good only until that stack changes.
const QJsonObject *SessionUndoHistory::top(Direction direction) const
{
    const std::deque<QJsonObject> &stack = direction == Direction::Undo ? m_undo : m_redo;
    return stack.empty() ? nullptr : &stack.back();
}

void SessionUndoHistory::completeStep(Direction direction, const QJsonObject &replaced)
{
    std::deque<QJsonObject> &from = direction == Direction::Undo ? m_undo : m_redo;
    std::deque<QJsonObject> &to = direction == Direction::Undo ? m_redo : m_undo;
    if (from.empty())
        return;
    // The entry is destroyed before the copy is made, so replaced must not refer to it.
    from.pop_back();
    to.push_back(replaced);
}

void SessionUndoHistory::clear()
{
    m_undo.clear();
    m_redo.clear();
}

} // namespace zolv::engine
