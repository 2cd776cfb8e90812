#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <utility>
#include <vector>

namespace zolv::engine {

// The members of one report object, gathered in the order the report names them, then made into a
// QJsonObject. The object equals the one inserting the same members into an empty QJsonObject in
// the same order would make (a key named twice takes its last value). Reports made on every tick
// repeat the same keys with new values: a list of keys seen before on this thread is made from a
// copy of its last object, every value put in place by its position, with no key looked up or
// stored again.
//
// Thread use: any thread but a real-time one (it allocates); the layouts, and the lists the members
// are gathered in, are kept per thread.
class JsonMembers
{
public:
    JsonMembers();
    ~JsonMembers();
    JsonMembers(const JsonMembers &) = delete;
    JsonMembers &operator=(const JsonMembers &) = delete;

    using Object = QJsonObject;
    using Array = QJsonArray;

    void insert(const QString &key, const QJsonValue &value) { m_members.emplace_back(key, value); }
    QJsonObject object() const;
    // A two-number array.
    static QJsonArray pair(double left, double right) { return QJsonArray{left, right}; }

    using Members = std::vector<std::pair<QString, QJsonValue>>;

private:
    // Taken from this thread's spare lists and given back: a report makes dozens of objects, and
    // a list made for each would be allocated for each.
    Members m_members;
};

} // namespace zolv::engine
