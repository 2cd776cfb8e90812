#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace zolv::desktop {

// Reads the engine's lines as JSON objects, with what QJsonDocument::fromJson would give. Most
// members of a state push repeat the last push byte for byte: those are not parsed again, and each
// is the very value of the last push, so comparing it with the last document is immediate. Only
// a line of plain shape is read by members (ASCII keys without escapes, none twice); any other
// line is parsed whole. GUI thread only.
class EngineLineReader
{
public:
    // The line's object, or nothing when the line is not a JSON object.
    std::optional<QJsonObject> read(QByteArrayView line);
    // Forgets the last push (a new connection).
    void clear();
    // How many members of the state the last read parsed; -1 when it parsed the whole line.
    int parsedStateMembers() const { return m_parsedStateMembers; }

private:
    struct Member
    {
        QByteArray bytes;
        QJsonValue value;
    };
    struct Slice
    {
        QString key;
        QByteArrayView bytes;
    };

    static std::optional<QList<Slice>> splitObject(QByteArrayView text);
    static std::optional<QJsonValue> parseValue(QByteArrayView bytes);
    std::optional<QJsonObject> readWhole(QByteArrayView line);

    QHash<QString, Member> m_lastState;
    int m_parsedStateMembers = -1;
};

} // namespace zolv::desktop
