// The undo history's bounds and moves: equal documents record nothing, the 17th change drops the
// oldest, the byte bound drops entries (the newest included) and a step moves one entry across.

#include "apps/engine/session_graph/session_undo_history.h"

#include <QTest>

namespace test_session_undo_history {

using namespace zolv::engine;
using Direction = SessionUndoHistory::Direction;

namespace {

// The padding is plain ASCII and takes one byte per character in the JSON, so a test can set an
// entry's size to the byte. The number identifies the entry.
QJsonObject document(int number, qsizetype padding = 0)
{
    return QJsonObject{{"n", number}, {"pad", QString(padding, QLatin1Char('x'))}};
}

// Keeps the container's order, which is oldest entry first.
QList<int> numbers(const std::deque<QJsonObject> &entries)
{
    QList<int> result;
    for (const QJsonObject &entry : entries)
        result.append(entry.value("n").toInt());
    return result;
}

} // namespace

class TestSessionUndoHistory : public QObject
{
    Q_OBJECT

private slots:
    void anEqualDocumentRecordsNothingAndKeepsRedo()
    {
        SessionUndoHistory history;
        history.push(document(1), document(2));
        // The document passed in is the one being left, not the one returned to: 1 comes off the
        // undo stack and 2 goes onto redo.
        history.completeStep(Direction::Undo, document(2));
        QVERIFY(history.canRedo());
        history.push(document(1), document(1));
        QVERIFY(!history.canUndo());
        QCOMPARE(numbers(history.redoEntries()), QList<int>{2});
    }

    void theSeventeenthChangeDropsTheOldest()
    {
        SessionUndoHistory history;
        // Each push stores the document before the change, so 1 to 17 are offered and the sixteen
        // entries 2 to 17 remain.
        for (int number = 1; number <= 17; ++number)
            history.push(document(number), document(number + 1));
        QList<int> expected;
        for (int number = 2; number <= 17; ++number)
            expected.append(number);
        QCOMPARE(numbers(history.undoEntries()), expected);
    }

    void theByteBoundDropsTheOldest_data()
    {
        QTest::addColumn<QList<qsizetype>>("paddings");
        QTest::addColumn<QList<int>>("kept");
        const qsizetype mebibyte = 1024 * 1024;
        // Three entries come to 4.5 MiB, over the 4 MiB bound. Dropping the first leaves 3 MiB,
        // which fits.
        QTest::newRow("three of 1.5 MiB keep two") << QList<qsizetype>{mebibyte * 3 / 2, mebibyte * 3 / 2, mebibyte * 3 / 2}
                                                   << QList<int>{2, 3};
        // With its 16 bytes of JSON around the padding each entry is exactly 2 MiB. The total
        // equals the bound, which is still allowed.
        QTest::newRow("exactly 4 MiB in all keeps both")
            << QList<qsizetype>{2 * mebibyte - 16, 2 * mebibyte - 16} << QList<int>{1, 2};
        QTest::newRow("one byte more drops the first")
            << QList<qsizetype>{2 * mebibyte - 16, 2 * mebibyte - 15} << QList<int>{2};
        // Dropping the small older entry is not enough, as the newest exceeds the bound alone, so
        // it goes too.
        QTest::newRow("an entry above the bound leaves the stack empty")
            << QList<qsizetype>{10, 4 * mebibyte + 1} << QList<int>{};
    }

    void theByteBoundDropsTheOldest()
    {
        QFETCH(QList<qsizetype>, paddings);
        QFETCH(QList<int>, kept);
        // {"n":1,"pad":"…"} is 16 bytes around the padding.
        QCOMPARE(SessionUndoHistory::compactSize(document(1, 0)), std::uint64_t(16));
        SessionUndoHistory history;
        // Numbers from 100 up keep the second document different from the first, as an equal pair
        // would record nothing. The stored numbers stay at one digit, which the 16-byte sum relies
        // on.
        for (int index = 0; index < paddings.size(); ++index)
            history.push(document(index + 1, paddings.at(index)), document(100 + index));
        QCOMPARE(numbers(history.undoEntries()), kept);
    }

    void stepsMoveOneEntryAcross()
    {
        SessionUndoHistory history;
        history.push(document(1), document(2));
        history.push(document(2), document(3));
        QCOMPARE(history.top(Direction::Undo)->value("n").toInt(), 2);
        QVERIFY(!history.top(Direction::Redo));
        // Undo now holds 1 and 2. Leaving 3 takes 2 off undo and puts 3 on redo. The redo step
        // below, leaving 2, puts 2 back on undo and empties redo.
        history.completeStep(Direction::Undo, document(3));
        QCOMPARE(numbers(history.undoEntries()), QList<int>{1});
        QCOMPARE(numbers(history.redoEntries()), QList<int>{3});
        history.completeStep(Direction::Redo, document(2));
        QCOMPARE(numbers(history.undoEntries()), (QList<int>{1, 2}));
        QVERIFY(!history.canRedo());
        // A new change after an undo empties redo.
        history.completeStep(Direction::Undo, document(3));
        // Redo holds 3 again at this point, so the check that follows shows that the push cleared
        // it.
        history.push(document(2), document(9));
        QVERIFY(!history.canRedo());
        history.clear();
        QVERIFY(!history.canUndo() && !history.canRedo());
    }
};

} // namespace test_session_undo_history

QTEST_GUILESS_MAIN(test_session_undo_history::TestSessionUndoHistory)
#include "test_session_undo_history.moc"
