#pragma once

#include <QJsonObject>

#include <cstddef>
#include <cstdint>
#include <deque>

namespace zolv::engine {

// The bounded history of whole session documents behind "sessionUndo" and "sessionRedo". Entries
// are kept exactly as handed in. Only a recorded change enforces the bounds (16 undo entries, 4 MiB
// of compact JSON); the steps move entries one for one. Main thread of the Runtime; not persisted.
class SessionUndoHistory
{
public:
    static constexpr std::size_t kMaximumEntries = 16;
    static constexpr std::uint64_t kMaximumBytes = 4u * 1024u * 1024u;

    enum class Direction { Undo, Redo };

    // Records the document that was in force before a change that is now in force. Nothing at all
    // happens when previous equals current (the redo entries stay).
    void push(const QJsonObject &previous, const QJsonObject &current);

    bool canUndo() const { return !m_undo.empty(); }
    bool canRedo() const { return !m_redo.empty(); }
    // The entry a step in this direction would restore; null when there is none.
    const QJsonObject *top(Direction direction) const;
    // The step put its entry in force: the entry leaves its stack and the document that was in
    // force before it (kept by the caller) goes onto the other stack.
    void completeStep(Direction direction, const QJsonObject &replaced);
    void clear();

    const std::deque<QJsonObject> &undoEntries() const { return m_undo; }
    const std::deque<QJsonObject> &redoEntries() const { return m_redo; }

    static std::uint64_t compactSize(const QJsonObject &document);

private:
    std::deque<QJsonObject> m_undo;
    std::deque<QJsonObject> m_redo;
};

} // namespace zolv::engine
