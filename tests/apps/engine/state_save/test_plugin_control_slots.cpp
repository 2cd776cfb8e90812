#include "apps/engine/state_save/state_save_state.h"

#include <QTest>

namespace test_plugin_control_slots {

using zolv::engine::ControlCloseReceipt;
using zolv::engine::PluginControlSlots;
using zolv::engine::reservePluginControlSlot;

// The slot table: a receipt takes an empty slot or one whose worker is settled (closed, no task
// posted, no resource left), whoever else still holds that receipt; a worker that still has work
// keeps its slot.
class PluginControlSlotsTest : public QObject
{
    Q_OBJECT

private slots:
    void slotOfAFullTable_data()
    {
        QTest::addColumn<quint32>("word");
        QTest::addColumn<quint8>("flags");
        QTest::addColumn<bool>("free");
        QTest::newRow("settled") << ControlCloseReceipt::kClosedWord << quint8(0) << true;
        QTest::newRow("open and idle") << quint32(0) << quint8(0) << false;
        QTest::newRow("closed, a task posted") << (ControlCloseReceipt::kClosedWord | 1u) << quint8(0) << false;
        QTest::newRow("closed, its resource not destroyed yet") << ControlCloseReceipt::kClosedWord
                                                                << ControlCloseReceipt::kBusyFlag << false;
        QTest::newRow("open with a task") << quint32(1) << quint8(0) << false;
    }
    void slotOfAFullTable()
    {
        QFETCH(quint32, word);
        QFETCH(quint8, flags);
        QFETCH(bool, free);
        PluginControlSlots table;
        for (std::shared_ptr<ControlCloseReceipt> &slot : table)
            slot = std::make_shared<ControlCloseReceipt>();
        // The judged receipt sits in the middle and is held elsewhere too (a runtime's control).
        const std::shared_ptr<ControlCloseReceipt> judged = table[17];
        judged->word.store(word);
        judged->flags.store(flags);

        const auto fresh = std::make_shared<ControlCloseReceipt>();
        QCOMPARE(reservePluginControlSlot(table, fresh), free);
        QCOMPARE(table[17] == fresh, free);
        QCOMPARE(std::count(table.begin(), table.end(), fresh), free ? 1 : 0);
    }

    // A receipt already in the table keeps its slot; an empty slot is taken first in table order.
    void presentOrEmpty()
    {
        PluginControlSlots table;
        const auto first = std::make_shared<ControlCloseReceipt>();
        QVERIFY(reservePluginControlSlot(table, first));
        QCOMPARE(table[0], first);
        QVERIFY(reservePluginControlSlot(table, first));
        QCOMPARE(std::count(table.begin(), table.end(), first), 1);
        const auto second = std::make_shared<ControlCloseReceipt>();
        QVERIFY(reservePluginControlSlot(table, second));
        QCOMPARE(table[1], second);
    }
};

} // namespace test_plugin_control_slots

QTEST_MAIN(test_plugin_control_slots::PluginControlSlotsTest)
#include "test_plugin_control_slots.moc"
