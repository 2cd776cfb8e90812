// Report objects made from their members: each object equals the one Qt makes inserting the same
// members in the same order, also when the keys repeat those of the object before with other values.

#include "core/audio/engine/reports/json_members.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

namespace test_json_members {

using zolv::engine::JsonMembers;

namespace {

// Qt's own object of the members: the model.
QJsonObject insertedInOrder(const QStringList &keys, const QJsonArray &values)
{
    QJsonObject object;
    for (qsizetype index = 0; index < keys.size(); ++index)
        object.insert(keys[index], values[index]);
    return object;
}

QJsonObject madeFromMembers(const QStringList &keys, const QJsonArray &values)
{
    JsonMembers members;
    for (qsizetype index = 0; index < keys.size(); ++index)
        members.insert(keys[index], values[index]);
    return members.object();
}

QByteArray text(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QJsonArray values(const char *json)
{
    return QJsonDocument::fromJson(json).array();
}

} // namespace

class TestJsonMembers : public QObject
{
    Q_OBJECT

private slots:
    // Three reports in turn, the keys of the later ones the same strings as the first's unless the
    // row names others: every report holds its own values.
    void equalsTheObjectInsertedInOrder_data()
    {
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<QStringList>("laterKeys");
        QTest::addColumn<QJsonArray>("first");
        QTest::addColumn<QJsonArray>("second");
        QTest::addColumn<QJsonArray>("third");
        const QStringList abc{"alpha", "beta", "gamma"};
        QTest::newRow("same keys, new values") << abc << QStringList() << values(R"([1, "x", true])")
                                               << values(R"([2, "y", false])") << values(R"([3.5, "", true])");
        QTest::newRow("keys out of their order") << QStringList{"zeta", "alpha", "mu"} << QStringList()
                                                 << values("[1, 2, 3]") << values("[4, 5, 6]") << values("[7, 8, 9]");
        QTest::newRow("a key named twice: its last value") << QStringList{"kappa", "iota", "kappa"} << QStringList()
                                                           << values("[1, 2, 3]") << values("[4, 5, 6]") << values("[7, 8, 9]");
        QTest::newRow("objects and arrays")
            << QStringList{"object", "list"} << QStringList() << values(R"([{"x": 1}, [1, 2]])")
            << values(R"([{"x": 2, "y": 3}, [3]])") << values(R"([{}, []])");
        QTest::newRow("value types change") << QStringList{"value"} << QStringList() << values("[1]") << values(R"(["text"])")
                                            << values("[null]");
        QTest::newRow("another list of keys") << QStringList{"alpha", "beta"} << QStringList{"alpha", "delta"}
                                              << values("[1, 2]") << values("[3, 4]") << values("[5, 6]");
        QTest::newRow("fewer keys") << abc << QStringList{"alpha", "beta"} << values("[1, 2, 3]") << values("[4, 5]")
                                    << values("[6, 7]");
        QTest::newRow("no members") << QStringList() << QStringList() << QJsonArray() << QJsonArray() << QJsonArray();
    }

    void equalsTheObjectInsertedInOrder()
    {
        QFETCH(QStringList, keys);
        QFETCH(QStringList, laterKeys);
        QFETCH(QJsonArray, first);
        QFETCH(QJsonArray, second);
        QFETCH(QJsonArray, third);
        // Copies of the same strings, as literal keys are from one report to the next.
        const QStringList later = laterKeys.isEmpty() ? keys : laterKeys;
        const QJsonObject model = insertedInOrder(keys, first);
        const QJsonObject made = madeFromMembers(keys, first);
        QCOMPARE(made, model);
        QCOMPARE(text(made), text(model));
        for (const QJsonArray &next : {second, third}) {
            const QJsonObject nextModel = insertedInOrder(later, next);
            const QJsonObject nextMade = madeFromMembers(later, next);
            QCOMPARE(nextMade, nextModel);
            QCOMPARE(text(nextMade), text(nextModel));
        }
        // The object made first is not changed by those made after it.
        QCOMPARE(made, model);
    }

    // Reports nest (an object's member made while the object's own members are being gathered):
    // each list holds its own members only, also when it was one that an ended report used.
    void nestedReportsKeepTheirOwnMembers()
    {
        const QStringList outerKeys{"outerFirst", "inner", "outerLast"};
        const QStringList innerKeys{"innerOnly"};
        for (int round = 0; round < 3; ++round) {
            JsonMembers outer;
            outer.insert(outerKeys[0], round);
            QJsonObject inner;
            {
                JsonMembers members;
                members.insert(innerKeys[0], round * 2);
                inner = members.object();
            }
            outer.insert(outerKeys[1], inner);
            outer.insert(outerKeys[2], QStringLiteral("last"));
            const QJsonObject innerModel = insertedInOrder(innerKeys, QJsonArray{round * 2});
            QCOMPARE(text(inner), text(innerModel));
            QCOMPARE(text(outer.object()),
                     text(insertedInOrder(outerKeys, QJsonArray{round, innerModel, QStringLiteral("last")})));
        }
    }
};

} // namespace test_json_members

QTEST_GUILESS_MAIN(test_json_members::TestJsonMembers)
#include "test_json_members.moc"
