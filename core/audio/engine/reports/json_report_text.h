#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QtGlobal>

#include <variant>
#include <vector>

namespace zolv::engine {

// The members of one report object written straight to compact text, byte for byte what Qt's
// writer gives for the QJsonObject JsonMembers makes of the same members (Qt's member order, a key
// named twice with its last value), without making that object. Beside the text it makes a view:
// the object of only the members whose keys are in the view's list, for readers that look at a few
// members of a report whose text goes out whole.
//
// Thread use: any thread but a real-time one (it allocates); the layouts are kept per thread.
class JsonReportText
{
public:
    // A report object made: its text and its view.
    struct Object {
        QByteArray text;
        QJsonObject view;
    };
    // A report array: its elements' texts (shared, not copied) and their views.
    class Array
    {
    public:
        void append(const Object &element);
        bool isEmpty() const { return m_elements.empty(); }
        QByteArray text() const;
        const QJsonArray &view() const { return m_view; }

    private:
        friend class JsonReportText;
        std::vector<QByteArray> m_elements;
        QJsonArray m_view;
    };

    JsonReportText();
    ~JsonReportText();
    JsonReportText(const JsonReportText &) = delete;
    JsonReportText &operator=(const JsonReportText &) = delete;

    void insert(const QString &key, double value);
    void insert(const QString &key, int value);
    void insert(const QString &key, qint64 value);
    void insert(const QString &key, bool value);
    void insert(const QString &key, const QString &value);
    void insert(const QString &key, const Object &value);
    void insert(const QString &key, const Array &value);
    Object object() const;

    // A two-number array.
    static Array pair(double left, double right);

    // The keys a view keeps (at any depth).
    static bool viewed(const QString &key);

    // A member's key, where its value's text lies in the values' buffer (or, for an object or an
    // array, its texts shared), and the value itself for the view.
    struct Member {
        QString key;
        qsizetype begin = 0;
        qsizetype end = 0;
        QByteArray object;
        std::vector<QByteArray> elements;
        bool array = false;
        std::variant<std::monostate, double, qint64, bool, QString, QJsonObject, QJsonArray> value;
    };

private:
    void begin(const QString &key);
    void end() { m_members.back().end = m_values.size(); }

    // Taken from this thread's spare ones and given back, as JsonMembers does with its lists.
    std::vector<Member> m_members;
    QByteArray m_values;
};

} // namespace zolv::engine
