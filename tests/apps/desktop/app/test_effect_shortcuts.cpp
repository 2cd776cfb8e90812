// Sound-effect shortcut keys: which effect a key plays, how two sources pressing the same key
// start it once and stop it once, what a press does with a "hold" effect, and the window's gate.

#include "apps/desktop/app/effect_shortcut_router.h"
#include "apps/desktop/app/effect_shortcuts.h"
#include "apps/desktop/backend/effect_shortcut_holds.h"

#include <QTest>

namespace test_effect_shortcuts {

using zolv::desktop::EffectShortcutHolds;
using zolv::desktop::EffectShortcutRouter;
using zolv::desktop::EffectShortcuts;

namespace {

QVariantList effects(std::initializer_list<std::pair<QVariant, const char *>> entries)
{
    QVariantList list;
    for (const auto &[id, behavior] : entries)
        list.append(QVariantMap{{QStringLiteral("id"), id}, {QStringLiteral("behavior"), QString::fromLatin1(behavior)}});
    return list;
}

// Plays a script of steps on a router and writes down, in order, the steps and what they emitted:
// "a0:3" source 0 presses index 3, "r1:3" source 1 lets it go, "list:3,5" rebuilds from effects with
// those ids; an emission reads "+id" or "-id".
QString transcript(const QString &script)
{
    EffectShortcutRouter router;
    router.rebuildFromEffects(effects({{3, "once"}, {5, "hold"}, {31, "once"}}));
    QStringList log;
    QObject::connect(&router, &EffectShortcutRouter::activated, [&log](int id) { log.append(QStringLiteral("+%1").arg(id)); });
    QObject::connect(&router, &EffectShortcutRouter::released, [&log](int id) { log.append(QStringLiteral("-%1").arg(id)); });
    for (const QString &step : script.split(u' ', Qt::SkipEmptyParts)) {
        log.append(step);
        if (step.startsWith(QLatin1String("list:"))) {
            QVariantList list;
            for (const QString &id : step.mid(5).split(u',', Qt::SkipEmptyParts))
                list.append(QVariantMap{{QStringLiteral("id"), id.toInt()}});
            router.rebuildFromEffects(list);
            continue;
        }
        const int source = step.section(u':', 0, 0).mid(1).toInt();
        const int index = step.section(u':', 1).toInt();
        if (step.startsWith(u'a'))
            router.activate(source, index);
        else
            router.release(source, index);
    }
    return log.join(u' ');
}

} // namespace

class TestEffectShortcuts : public QObject
{
    Q_OBJECT

private slots:
    void routerStartsOnceAndStopsAfterTheLastSource_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("expected");
        QTest::newRow("one source") << "a0:3 r0:3" << "a0:3 +3 r0:3 -3";
        QTest::newRow("both sources, one start, stop after both let go") << "a0:3 a1:3 r0:3 r1:3" << "a0:3 +3 a1:3 r0:3 r1:3 -3";
        QTest::newRow("window first, then global") << "a1:5 a0:5 r1:5 r0:5" << "a1:5 +5 a0:5 r1:5 r0:5 -5";
        QTest::newRow("a repeat of the same source") << "a0:3 a0:3 r0:3" << "a0:3 +3 a0:3 r0:3 -3";
        QTest::newRow("a release by a source that never pressed") << "a0:3 r1:3 r0:3" << "a0:3 +3 r1:3 r0:3 -3";
        QTest::newRow("a release without a press") << "r0:3" << "r0:3";
        QTest::newRow("the highest index") << "a1:31 r1:31" << "a1:31 +31 r1:31 -31";
        QTest::newRow("an index without an effect") << "a0:4 r0:4" << "a0:4 r0:4";
        QTest::newRow("an unknown source") << "a2:3 r2:3 a-1:3" << "a2:3 r2:3 a-1:3";
        QTest::newRow("an unknown source cannot release") << "a0:3 r2:3 r0:3" << "a0:3 +3 r2:3 r0:3 -3";
        QTest::newRow("rebuilt while held: the held one still stops") << "a0:3 list:5 r0:3 a0:3" << "a0:3 +3 list:5 r0:3 -3 a0:3";
        QTest::newRow("rebuilt with a new effect") << "list:7 a1:7 r1:7" << "list:7 a1:7 +7 r1:7 -7";
        QTest::newRow("two keys at once") << "a0:3 a0:5 r0:3 r0:5" << "a0:3 +3 a0:5 +5 r0:3 -3 r0:5 -5";
    }

    void routerStartsOnceAndStopsAfterTheLastSource()
    {
        QFETCH(QString, script);
        QFETCH(QString, expected);
        QCOMPARE(transcript(script), expected);
    }

    void actionNamesGiveIndexes_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("index");
        QTest::newRow("first") << "effect0" << 0;
        QTest::newRow("twelfth") << "effect11" << 11;
        QTest::newRow("last") << "effect31" << 31;
        QTest::newRow("past the last") << "effect32" << -1;
        QTest::newRow("leading zero") << "effect07" << -1;
        QTest::newRow("no number") << "effect" << -1;
        QTest::newRow("negative") << "effect-1" << -1;
        QTest::newRow("plus sign") << "effect+1" << -1;
        QTest::newRow("space") << "effect 1" << -1;
        QTest::newRow("other digits") << QStringLiteral("effect\u0661") << -1;
        QTest::newRow("the stop action") << "effectsStop" << -1;
        QTest::newRow("case") << "Effect1" << -1;
        QTest::newRow("huge") << "effect99999999999" << -1;
        QTest::newRow("another action") << "panic" << -1;
    }

    void actionNamesGiveIndexes()
    {
        QFETCH(QString, action);
        QFETCH(int, index);
        QCOMPARE(zolv::desktop::effectShortcutIndex(action), index);
    }

    void effectIds_data()
    {
        QTest::addColumn<QVariant>("id");
        QTest::addColumn<int>("expected");
        QTest::newRow("integer") << QVariant(7) << 7;
        QTest::newRow("whole double") << QVariant(7.0) << 7;
        QTest::newRow("zero") << QVariant(0) << 0;
        QTest::newRow("last") << QVariant(31) << 31;
        QTest::newRow("fraction") << QVariant(7.5) << -1;
        QTest::newRow("past the last") << QVariant(32) << -1;
        QTest::newRow("negative") << QVariant(-1) << -1;
        QTest::newRow("text") << QVariant(QStringLiteral("7")) << -1;
        QTest::newRow("boolean") << QVariant(true) << -1;
        QTest::newRow("missing") << QVariant() << -1;
    }

    void effectIds()
    {
        QFETCH(QVariant, id);
        QFETCH(int, expected);
        QVariantMap entry;
        if (id.isValid())
            entry.insert(QStringLiteral("id"), id);
        QCOMPARE(zolv::desktop::effectIdOf(entry), expected);
    }

    // Press: "hold" effects are pressed and remembered until let go, others triggered once; nothing
    // while audio may not change, for an unknown id or one already held.
    void pressesPlayByBehaviour()
    {
        const QVariantList list = effects({{2, "once"}, {9, "hold"}, {4, "hold"}});
        using Play = EffectShortcutHolds::Play;
        EffectShortcutHolds holds;
        const auto check = [&](int id, bool allowed, Play play, int index) {
            const EffectShortcutHolds::Outcome outcome = holds.activate(id, list, allowed);
            QCOMPARE(outcome.play, play);
            if (play != Play::None)
                QCOMPARE(outcome.index, index);
        };
        check(2, true, Play::Trigger, 0);
        QVERIFY(!holds.isHeld(2));
        check(2, true, Play::Trigger, 0); // once-effects can be triggered again at once
        QVERIFY(!holds.release(2));       // and have nothing to stop

        check(9, true, Play::Press, 1);
        QVERIFY(holds.isHeld(9));
        check(9, true, Play::None, -1); // already sounding
        QVERIFY(holds.release(9));
        QVERIFY(!holds.release(9));
        check(9, true, Play::Press, 1);

        check(4, false, Play::None, -1); // audio may not change
        QVERIFY(!holds.isHeld(4));
        check(5, true, Play::None, -1);  // no such effect
        check(32, true, Play::None, -1); // outside the ids
        check(-1, true, Play::None, -1);

        holds.clear(); // every effect stopped
        QVERIFY(!holds.isHeld(9));
        check(9, true, Play::Press, 1);
    }

    // The window's gate: a blocked press plays nothing; a release always passes; only effect actions.
    void windowGateDropsPressesNotReleases()
    {
        EffectShortcutRouter router;
        router.rebuildFromEffects(effects({{6, "hold"}}));
        EffectShortcuts shortcuts(&router);
        QStringList log;
        QObject::connect(&router, &EffectShortcutRouter::activated, [&log](int id) { log.append(QStringLiteral("+%1").arg(id)); });
        QObject::connect(&router, &EffectShortcutRouter::released, [&log](int id) { log.append(QStringLiteral("-%1").arg(id)); });
        int changes = 0;
        QObject::connect(&shortcuts, &EffectShortcuts::blockedChanged, [&changes] { ++changes; });

        shortcuts.setBlocked(true);
        shortcuts.setBlocked(true);
        QCOMPARE(changes, 1);
        shortcuts.press(QStringLiteral("effect6"));
        shortcuts.release(QStringLiteral("effect6"));
        QCOMPARE(log, QStringList());

        shortcuts.setBlocked(false);
        shortcuts.press(QStringLiteral("panic"));
        shortcuts.press(QStringLiteral("effect6"));
        shortcuts.setBlocked(true);
        shortcuts.release(QStringLiteral("effect6"));
        QCOMPARE(log, (QStringList{"+6", "-6"}));
        QCOMPARE(changes, 3);
    }
};

} // namespace test_effect_shortcuts

QTEST_MAIN(test_effect_shortcuts::TestEffectShortcuts)
#include "test_effect_shortcuts.moc"
