// The state message text made part by part against Qt's writer run on the whole message: over
// sequences of documents that change a little from one message to the next, the line is the same,
// byte for byte, as controlLine writes.

#include "apps/engine/control/control_reply.h"
#include "apps/engine/control/state_message_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTest>

#include <cmath>
#include <limits>

namespace test_state_message_text {

using namespace zolv::engine;

namespace {

// Values whose text is easy to get wrong: numbers the writer writes in other forms, texts it escapes.
QJsonValue awkwardValue(QRandomGenerator &random)
{
    switch (random.bounded(18)) {
    case 12: return QJsonValue(1e21);
    case 13: return QJsonValue(-qint64(random.bounded(100000)));
    case 14: return QJsonValue(double(random.bounded(1u << 31)) * 1024.0);
    case 15: return QJsonValue(std::numeric_limits<double>::denorm_min());
    case 16: return QJsonValue(std::numeric_limits<qint64>::min());
    case 17: return QJsonValue(random.generateDouble() * -3e5);
    case 0: return QJsonValue(qint64(1) << 60);
    case 1: return QJsonValue(double(qint64(1) << 60));
    case 2: return QJsonValue(-0.0);
    case 3: return QJsonValue(std::numeric_limits<double>::quiet_NaN());
    case 4: return QJsonValue(-std::numeric_limits<double>::infinity());
    case 5: return QJsonValue(QStringLiteral("引号\"与\\反斜杠\n\t\u0001"));
    case 6: return QJsonValue(QJsonValue::Null);
    case 7: return QJsonValue(random.bounded(2) == 0);
    case 8: return QJsonValue(random.generateDouble() * 1e-7);
    case 9: return QJsonValue(QJsonObject());
    case 10: return QJsonValue(QJsonArray());
    default: return QJsonValue(double(random.bounded(1000)) / 8.0);
    }
}

QString memberKey(QRandomGenerator &random)
{
    static const QStringList keys{QStringLiteral("peak"), QStringLiteral("frames"), QStringLiteral("键\"名"),
                                  QStringLiteral(""), QStringLiteral("a\nb"), QStringLiteral("zeta")};
    return keys.at(random.bounded(keys.size())) + QString::number(random.bounded(6));
}

// A tree of objects and arrays, long enough in places to be written member by member.
QJsonValue tree(QRandomGenerator &random, int depth)
{
    if (depth == 0 || random.bounded(4) == 0)
        return awkwardValue(random);
    if (random.bounded(3) == 0) {
        QJsonArray array;
        for (int k = random.bounded(12); k > 0; --k)
            array.append(tree(random, depth - 1));
        return array;
    }
    QJsonObject object;
    for (int k = random.bounded(14); k > 0; --k)
        object.insert(memberKey(random), tree(random, depth - 1));
    return object;
}

// `value` with one place changed: a leaf replaced, a member added or removed, an array grown or
// shrunk, or a whole part replaced by one of another kind.
QJsonValue changed(const QJsonValue &value, QRandomGenerator &random, int depth)
{
    const int choice = random.bounded(10);
    if (value.isObject() && !value.toObject().isEmpty() && choice < 7) {
        QJsonObject object = value.toObject();
        const QStringList keys = object.keys();
        const QString key = keys.at(random.bounded(keys.size()));
        if (choice == 0)
            object.remove(key);
        else if (choice == 1)
            object.insert(memberKey(random), tree(random, depth));
        else
            object.insert(key, changed(object.value(key), random, depth + 1));
        return object;
    }
    if (value.isArray() && !value.toArray().isEmpty() && choice < 7) {
        QJsonArray array = value.toArray();
        const qsizetype index = random.bounded(array.size());
        if (choice == 0)
            array.removeAt(index);
        else if (choice == 1)
            array.append(tree(random, depth));
        else
            array.replace(index, changed(array.at(index), random, depth + 1));
        return array;
    }
    return depth > 4 ? awkwardValue(random) : tree(random, 3);
}

QJsonObject stateMessage(double revision, const QJsonObject &state)
{
    return QJsonObject{{QStringLiteral("type"), QStringLiteral("state")},
                       {QStringLiteral("revision"), revision},
                       {QStringLiteral("state"), state}};
}

// A document shaped like the engine's: a large section that never changes, readings that change in
// every message, and sections in between.
QJsonObject engineLikeState(QRandomGenerator &random)
{
    QJsonArray catalogEntries;
    for (int k = 0; k < 40; ++k)
        catalogEntries.append(QJsonObject{{QStringLiteral("type"), QStringLiteral("type-%1").arg(k)},
                                          {QStringLiteral("name"), QStringLiteral("效果 %1").arg(k)},
                                          {QStringLiteral("defaults"), tree(random, 3)}});
    QJsonObject state;
    state.insert(QStringLiteral("effectCatalog"), QJsonObject{{QStringLiteral("effects"), catalogEntries}});
    for (int k = 0; k < 12; ++k)
        state.insert(QStringLiteral("section%1").arg(k), tree(random, 4));
    return state;
}

// Where a line first differs from the expected one, with the text around it.
QString firstDifference(int message, const QByteArray &line, const QByteArray &expected)
{
    const qsizetype at = std::mismatch(line.begin(), line.end(), expected.begin(), expected.end()).first - line.begin();
    return QStringLiteral("message %1 differs at byte %2: ...%3 instead of ...%4")
        .arg(message)
        .arg(at)
        .arg(QString::fromUtf8(line.mid(std::max<qsizetype>(0, at - 40), 80)),
             QString::fromUtf8(expected.mid(std::max<qsizetype>(0, at - 40), 80)));
}

} // namespace

class TestStateMessageText : public QObject
{
    Q_OBJECT

private slots:
    // Message after message, each a small change of the one before, several changes at once now
    // and then: every line is Qt's text of the whole message.
    void everyLineIsTheWholeMessagesText_data()
    {
        QTest::addColumn<quint32>("seed");
        QTest::addColumn<int>("changesPerMessage");
        for (quint32 seed : {1u, 2u, 3u, 4u, 5u, 6u})
            QTest::addRow("seed %u, one change", seed) << seed << 1;
        for (quint32 seed : {7u, 8u, 9u})
            QTest::addRow("seed %u, five changes", seed) << seed << 5;
    }
    void everyLineIsTheWholeMessagesText()
    {
        QFETCH(quint32, seed);
        QFETCH(int, changesPerMessage);
        QRandomGenerator random(seed);
        StateMessageText text;
        QJsonObject state = engineLikeState(random);
        for (int message = 1; message <= 300; ++message) {
            const QJsonObject whole = stateMessage(message, state);
            const QByteArray expected = controlLine(whole);
            const QByteArray line = text.line(whole);
            if (line != expected)
                QFAIL(qPrintable(firstDifference(message, line, expected)));
            for (int change = 0; change < changesPerMessage; ++change)
                state = changed(state, random, 0).toObject();
        }
    }

    // The same message twice is the same text; a message that returns to an earlier document
    // after others is that document's text again; after clear() the text starts afresh.
    void repeatedDocumentsGiveTheirText()
    {
        QRandomGenerator random(42);
        StateMessageText text;
        const QJsonObject first = stateMessage(1, engineLikeState(random));
        const QJsonObject second = stateMessage(1, changed(first.value(QStringLiteral("state")), random, 0).toObject());
        for (const QJsonObject &message : {first, first, second, first, second, second}) {
            QCOMPARE(text.line(message), controlLine(message));
        }
        text.clear();
        QCOMPARE(text.line(second), controlLine(second));
    }

    // A large integer and the nearest double are equal as QJsonValues, but written differently.
    // State lines over sections that come and go (each shifting the ones after it), that change and
    // that stand as written text in place of a null, now and then turning back into documents: every
    // line is Qt's text of the whole message with each text read back in its place.
    void stateLinesFollowTheirSections_data()
    {
        QTest::addColumn<quint32>("seed");
        for (quint32 seed : {11u, 12u, 13u, 14u})
            QTest::addRow("seed %u", seed) << seed;
    }
    void stateLinesFollowTheirSections()
    {
        QFETCH(quint32, seed);
        QRandomGenerator random(seed);
        StateMessageText text;
        QJsonObject state = engineLikeState(random);
        const QStringList textKeys{QStringLiteral("levels"), QStringLiteral("section5"), QStringLiteral("zMeters")};
        for (int message = 1; message <= 300; ++message) {
            QJsonObject document = state;
            QJsonObject expectedState = state;
            StateSectionTexts texts;
            for (const QString &key : textKeys) {
                if (random.bounded(4) == 0)
                    continue;
                const QJsonValue written = tree(random, 3);
                const QByteArray writtenText = controlLine(QJsonObject{{QStringLiteral("v"), written}});
                // {"v":...}\n without "{\"v\":" and "}\n".
                texts.emplace_back(key, writtenText.mid(5, writtenText.size() - 7));
                document.insert(key, QJsonValue::Null);
                expectedState.insert(key, written);
            }
            const QByteArray expected = controlLine(stateMessage(message, expectedState));
            const QByteArray line = text.stateLine(message, document, texts);
            if (line != expected)
                QFAIL(qPrintable(firstDifference(message, line, expected)));
            const int choice = random.bounded(6);
            const QStringList keys = state.keys();
            const QString key = keys.at(random.bounded(keys.size()));
            if (choice == 0 && keys.size() > 1)
                state.remove(key);
            else if (choice == 1)
                state.insert(QStringLiteral("section%1").arg(random.bounded(16)), tree(random, 4));
            else
                state.insert(key, changed(state.value(key), random, 1));
        }
    }

    // Sections that once changed are written member by member from then on. One handed out again as
    // the same object (a kept section, an unedited document) is taken over as written, without a
    // look inside; an equal object built anew, or a changed one, is compared member by member and
    // still gives Qt's text of the whole message.
    void sameObjectsAreNotWalked_data()
    {
        QTest::addColumn<bool>("sameObjects");
        QTest::addColumn<bool>("changedReading");
        QTest::newRow("same objects") << true << false;
        QTest::newRow("equal objects built anew") << false << false;
        QTest::newRow("same objects, a reading changed") << true << true;
    }
    void sameObjectsAreNotWalked()
    {
        QFETCH(bool, sameObjects);
        QFETCH(bool, changedReading);
        QRandomGenerator random(77);
        StateMessageText text;
        QJsonObject state = engineLikeState(random);
        QJsonArray devices;
        for (int k = 0; k < 12; ++k)
            devices.append(QJsonObject{{QStringLiteral("id"), QStringLiteral("device-%1").arg(k)}, {QStringLiteral("channels"), 2}});
        state.insert(QStringLiteral("devices"), QJsonObject{{QStringLiteral("outputs"), devices}, {QStringLiteral("ready"), false}});
        double revision = 1;
        QCOMPARE(text.stateLine(revision, state, {}), controlLine(stateMessage(revision, state)));
        // Every large section changes once: from now on each is written member by member.
        for (const QString &key : state.keys()) {
            QJsonValue value = state.value(key);
            if (value.isObject()) {
                QJsonObject object = value.toObject();
                object.insert(QStringLiteral("added"), key);
                state.insert(key, object);
            }
        }
        ++revision;
        QCOMPARE(text.stateLine(revision, state, {}), controlLine(stateMessage(revision, state)));
        const int walksBefore = text.memberWalks();
        QVERIFY(walksBefore > 0);

        QJsonObject next = state;
        if (!sameObjects)
            next = QJsonDocument::fromJson(QJsonDocument(state).toJson()).object();
        if (changedReading)
            next.insert(QStringLiteral("levels"), QJsonObject{{QStringLiteral("mic"), 0.5}});
        ++revision;
        QCOMPARE(text.stateLine(revision, next, {}), controlLine(stateMessage(revision, next)));
        if (sameObjects)
            QCOMPARE(text.memberWalks(), walksBefore);
        else
            QVERIFY(text.memberWalks() > walksBefore);
        // A member changed inside a section that stays in place is written as it now is.
        QJsonObject devicesNow = next.value(QStringLiteral("devices")).toObject();
        devicesNow.insert(QStringLiteral("ready"), true);
        next.insert(QStringLiteral("devices"), devicesNow);
        ++revision;
        const QByteArray line = text.stateLine(revision, next, {});
        QCOMPARE(line, controlLine(stateMessage(revision, next)));
        QVERIFY(line.contains("\"ready\":true"));
    }

    void equalityFollowsTheWrittenText_data()
    {
        QTest::addColumn<QJsonValue>("left");
        QTest::addColumn<QJsonValue>("right");
        QTest::addColumn<bool>("same");
        QTest::newRow("2^60 as integer and as double") << QJsonValue(qint64(1) << 60) << QJsonValue(double(qint64(1) << 60)) << false;
        QTest::newRow("5 and 5.0") << QJsonValue(qint64(5)) << QJsonValue(5.0) << true;
        QTest::newRow("texts") << QJsonValue(QStringLiteral("a")) << QJsonValue(QStringLiteral("b")) << false;
        QTest::newRow("object and array") << QJsonValue(QJsonObject()) << QJsonValue(QJsonArray()) << false;
        QTest::newRow("equal objects")
            << QJsonValue(QJsonObject{{QStringLiteral("k"), 1}}) << QJsonValue(QJsonObject{{QStringLiteral("k"), 1.0}}) << true;
    }
    void equalityFollowsTheWrittenText()
    {
        QFETCH(QJsonValue, left);
        QFETCH(QJsonValue, right);
        QFETCH(bool, same);
        QCOMPARE(sameJson(left, right), same);
        const QByteArray leftText = controlLine(QJsonObject{{QStringLiteral("v"), left}});
        const QByteArray rightText = controlLine(QJsonObject{{QStringLiteral("v"), right}});
        QCOMPARE(leftText == rightText, same);
    }
};

} // namespace test_state_message_text

QTEST_GUILESS_MAIN(test_state_message_text::TestStateMessageText)
#include "test_state_message_text.moc"
