#include "apps/engine/control/state_message_text.h"

#include "apps/engine/state/writing/json_text_object.h"

#include <QByteArrayView>
#include <QCborValue>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <cstring>
#include <vector>

namespace zolv::engine {

namespace {

// Below this length a part is written whole: walking its members would cost more than writing it.
constexpr qsizetype kSplitTextBytes = 256;

QByteArray compactText(const QJsonValue &value)
{
    // Qt's writer's text, written without building a document around each value.
    return jsonValueText(value);
}

// `"key":` as Qt's writer writes a member's name: {"key":null} without "{" and "null}".
QByteArray memberNameText(const QString &key)
{
    constexpr qsizetype kNullAndBrace = 5;
    const QByteArray text = QJsonDocument(QJsonObject{{key, QJsonValue::Null}}).toJson(QJsonDocument::Compact);
    return text.mid(1, text.size() - 1 - kNullAndBrace);
}

// Qt's objects and arrays are one pointer to their shared data: the same pointer is the same
// content, whatever was built around it.
template <typename Container>
bool sameShared(const Container &left, const Container &right)
{
    static_assert(sizeof(Container) == sizeof(void *));
    return std::memcmp(static_cast<const void *>(&left), static_cast<const void *>(&right), sizeof(Container)) == 0;
}

// `next` is the very object or array `previous` held: a section handed out again unchanged.
bool sameSharedValue(const QJsonValue &previous, const QJsonValue &next)
{
    if (previous.isObject() && next.isObject())
        return sameShared(previous.toObject(), next.toObject());
    if (previous.isArray() && next.isArray())
        return sameShared(previous.toArray(), next.toArray());
    return false;
}

} // namespace

// One value of the previous message and its text: whole, or (for a long object or array that
// changed) member by member, so that the members that stay the same keep their text.
struct StateMessageText::Part {
    // The pieces of one message's text, in order; they point into the parts' own texts, which stay
    // in place until the message is put together.
    using Pieces = MessagePieces;

    QString key;                // for a member of an object
    QByteArray nameText;        // `"key":`
    QJsonValue value;           // what the text was written from
    bool written = false;
    QByteArray text;            // the whole text, when not split
    bool split = false;
    std::vector<Part> children; // the members or elements of a split part

    // `walks` counts the objects and arrays written member by member.
    void write(const QJsonValue &next, Pieces &pieces, int &walks);

private:
    void reuse(Pieces &pieces) const;
    void writeMembers(const QJsonObject &object, Pieces &pieces, int &walks);
    void writeMovedMembers(const QJsonObject &object, QJsonObject::const_iterator it, std::size_t placed,
                           Pieces &pieces, int &walks);
    void writeElements(const QJsonArray &array, Pieces &pieces, int &walks);
};

void StateMessageText::Part::write(const QJsonValue &next, Pieces &pieces, int &walks)
{
    // A part handed out again as the same object is not looked into at all. A part already written
    // member by member is otherwise compared member by member: when it changed, the comparison of
    // the whole would walk its unchanged members twice.
    if (written && (sameSharedValue(value, next) || (!split && sameJson(value, next)))) {
        reuse(pieces);
        return;
    }
    const bool worthSplitting = written && (split || text.size() >= kSplitTextBytes);
    if (worthSplitting && next.isObject() && value.isObject()) {
        writeMembers(next.toObject(), pieces, walks);
    } else if (worthSplitting && next.isArray() && value.isArray()) {
        writeElements(next.toArray(), pieces, walks);
    } else {
        text = compactText(next);
        split = false;
        children.clear();
        pieces.push_back(text);
    }
    value = next;
    written = true;
}

void StateMessageText::Part::reuse(Pieces &pieces) const
{
    if (!split) {
        pieces.push_back(text);
        return;
    }
    const bool object = value.isObject();
    pieces.push_back(object ? "{" : "[");
    for (std::size_t index = 0; index < children.size(); ++index) {
        if (index > 0)
            pieces.push_back(",");
        if (object)
            pieces.push_back(children[index].nameText);
        children[index].reuse(pieces);
    }
    pieces.push_back(object ? "}" : "]");
}

void StateMessageText::Part::writeMembers(const QJsonObject &object, Pieces &pieces, int &walks)
{
    ++walks;
    // Documents keep their keys from one message to the next: the members that stand where they
    // stood before are written in place.
    pieces.push_back("{");
    std::size_t index = 0;
    auto it = object.begin();
    for (; it != object.end() && index < children.size(); ++it, ++index) {
        Part &member = children[index];
        if (!member.written || member.key != it.key())
            break;
        if (index > 0)
            pieces.push_back(",");
        pieces.push_back(member.nameText);
        member.write(it.value(), pieces, walks);
    }
    if (it != object.end() || index != children.size())
        writeMovedMembers(object, it, index, pieces, walks);
    pieces.push_back("}");
    split = true;
    text.clear();
}

void StateMessageText::Part::writeMovedMembers(const QJsonObject &object, QJsonObject::const_iterator it,
                                               std::size_t placed, Pieces &pieces, int &walks)
{
    // From the first member that moved, came or went on, a member is looked for where it stood
    // before, then among all the rest.
    std::vector<Part> previous(std::make_move_iterator(children.begin() + std::ptrdiff_t(placed)),
                               std::make_move_iterator(children.end()));
    children.erase(children.begin() + std::ptrdiff_t(placed), children.end());
    children.reserve(std::size_t(object.size()));
    std::size_t expected = 0;
    for (; it != object.end(); ++it) {
        const QString key = it.key();
        const auto matches = [&](std::size_t index) { return previous[index].written && previous[index].key == key; };
        std::size_t found = expected;
        if (found >= previous.size() || !matches(found)) {
            found = 0;
            while (found < previous.size() && !matches(found))
                ++found;
        }
        Part member;
        if (found < previous.size()) {
            member = std::move(previous[found]);
            previous[found].written = false;
            expected = found + 1;
        } else {
            member.key = key;
            member.nameText = memberNameText(key);
        }
        if (!children.empty())
            pieces.push_back(",");
        children.push_back(std::move(member));
        Part &written = children.back();
        pieces.push_back(written.nameText);
        written.write(it.value(), pieces, walks);
    }
}

void StateMessageText::Part::writeElements(const QJsonArray &array, Pieces &pieces, int &walks)
{
    ++walks;
    children.resize(std::size_t(array.size()));
    pieces.push_back("[");
    for (qsizetype index = 0; index < array.size(); ++index) {
        if (index > 0)
            pieces.push_back(",");
        children[std::size_t(index)].write(array.at(index), pieces, walks);
    }
    pieces.push_back("]");
    split = true;
    text.clear();
}

StateMessageText::StateMessageText() : m_message(std::make_unique<Part>()) {}

StateMessageText::~StateMessageText() = default;

QByteArray StateMessageText::line(const QJsonObject &message)
{
    Part::Pieces pieces;
    // About as many pieces as the message before.
    pieces.reserve(m_pieceCount);
    m_message->write(message, pieces, m_walks);
    pieces.push_back("\n");
    m_pieceCount = pieces.size();
    return joinedPieces(pieces);
}

QByteArray StateMessageText::stateLine(double revision, const QJsonObject &state, const StateSectionTexts &texts)
{
    return joinedPieces(statePieces(revision, state, texts));
}

const MessagePieces &StateMessageText::statePieces(double revision, const QJsonObject &state,
                                                   const StateSectionTexts &texts)
{
    Part::Pieces &pieces = m_statePieces;
    pieces.clear();
    pieces.reserve(m_pieceCount);
    m_stateHead = "{\"revision\":" + compactText(revision) + ",\"state\":{";
    pieces.push_back(m_stateHead);
    bool first = true;
    // The pieces point into the sections' texts: no section moves while they are gathered.
    m_sections.reserve(m_sections.size() + std::size_t(state.size()));
    // Sections come in the order of the message before: each is looked for where the one before it
    // stood, then among all.
    std::size_t expected = 0;
    for (auto it = state.begin(); it != state.end(); ++it) {
        const QString key = it.key();
        std::size_t found = expected;
        if (found >= m_sections.size() || m_sections[found].key != key) {
            found = 0;
            while (found < m_sections.size() && m_sections[found].key != key)
                ++found;
        }
        if (found == m_sections.size()) {
            m_sections.emplace_back();
            m_sections.back().key = key;
            m_sections.back().nameText = memberNameText(key);
        }
        expected = found + 1;
        Part &section = m_sections[found];
        if (!first)
            pieces.push_back(",");
        first = false;
        pieces.push_back(section.nameText);
        const auto text = it.value().isNull()
            ? std::find_if(texts.begin(), texts.end(), [&](const auto &entry) { return entry.first == key; })
            : texts.end();
        if (text != texts.end()) {
            // Written afresh next time it is a document's value again.
            section.written = false;
            pieces.push_back(text->second);
        } else {
            section.write(it.value(), pieces, m_walks);
        }
    }
    pieces.push_back("},\"type\":\"state\"}\n");
    m_pieceCount = pieces.size();
    return pieces;
}

void StateMessageText::clear()
{
    m_message = std::make_unique<Part>();
    m_sections.clear();
    m_statePieces.clear();
}

qsizetype piecesSize(const MessagePieces &pieces)
{
    qsizetype size = 0;
    for (const QByteArrayView piece : pieces)
        size += piece.size();
    return size;
}

QByteArray joinedPieces(const MessagePieces &pieces, qsizetype from)
{
    QByteArray text(std::max<qsizetype>(piecesSize(pieces) - from, 0), Qt::Uninitialized);
    char *out = text.data();
    for (QByteArrayView piece : pieces) {
        if (from >= piece.size()) {
            from -= piece.size();
            continue;
        }
        piece = piece.sliced(from);
        from = 0;
        std::memcpy(out, piece.data(), std::size_t(piece.size()));
        out += piece.size();
    }
    return text;
}

bool sameJson(const QJsonValue &left, const QJsonValue &right)
{
    if (left.type() != right.type())
        return false;
    // QJsonObject and QJsonArray compare their own shared data first; QJsonValue does not.
    if (left.isObject())
        return left.toObject() == right.toObject();
    if (left.isArray())
        return left.toArray() == right.toArray();
    switch (left.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        return true;
    case QJsonValue::Bool:
        return left.toBool() == right.toBool();
    case QJsonValue::String:
        return left.toString() == right.toString();
    default:
        // As the containers compare their members: QJsonValue's own operator takes a large
        // integer and the nearest double for equal, though the writer writes them differently.
        return QCborValue::fromJsonValue(left) == QCborValue::fromJsonValue(right);
    }
}

} // namespace zolv::engine
