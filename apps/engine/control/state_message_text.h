#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>

#include <QString>

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace zolv::engine {

// Sections of a state document that were written straight to compact text, by key; the document
// holds null under each of these keys.
using StateSectionTexts = std::vector<std::pair<QString, QByteArray>>;

// A message's text as pieces, one after the other.
using MessagePieces = std::vector<QByteArrayView>;

// The control line of a state message, byte for byte what controlLine writes, made cheaply for a
// message that differs from the one before in a few readings only. Every object or array whose
// text is long enough to matter keeps the text of its members and elements from the previous
// message; a member equal to its counterpart there is taken over as it was, and only what changed
// is written again, as Qt's writer writes it.
//
// Thread use: the Runtime's main thread.
class StateMessageText
{
public:
    StateMessageText();
    ~StateMessageText();
    StateMessageText(const StateMessageText &) = delete;
    StateMessageText &operator=(const StateMessageText &) = delete;

    // The compact JSON of `message` followed by one line feed.
    QByteArray line(const QJsonObject &message);
    // The line of the state message {"revision", "state", "type": "state"} whose state is `state`
    // with `texts` in place of the nulls under their keys.
    QByteArray stateLine(double revision, const QJsonObject &state, const StateSectionTexts &texts);
    // The same line as pieces, for a writer that sends them without joining them first. They point
    // into this object's texts and into `texts`: valid until the next message is made, or `texts`
    // changes.
    const MessagePieces &statePieces(double revision, const QJsonObject &state, const StateSectionTexts &texts);
    // Forgets the previous message.
    void clear();
    // How many objects and arrays were written member by member so far (compared with their
    // counterparts in the message before, member by member).
    int memberWalks() const { return m_walks; }

    struct Part;

private:
    std::unique_ptr<Part> m_message;
    std::size_t m_pieceCount = 0;
    int m_walks = 0;
    QByteArray m_stateHead;
    MessagePieces m_statePieces;
    // The state message's sections, in the order of the message before, with the ones it no longer
    // held after them.
    std::vector<Part> m_sections;
};

// JSON equality, as QJsonValue's, but an object or array that is the same shared object on both
// sides is recognised without walking it.
bool sameJson(const QJsonValue &left, const QJsonValue &right);

// The bytes of `pieces` together.
qsizetype piecesSize(const MessagePieces &pieces);
// The text of `pieces` from byte `from` on, joined.
QByteArray joinedPieces(const MessagePieces &pieces, qsizetype from = 0);

} // namespace zolv::engine
