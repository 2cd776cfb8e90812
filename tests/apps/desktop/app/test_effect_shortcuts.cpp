// Sound-effect shortcut keys: which effect a key plays, how two sources pressing the same key
// start it once and stop it once, what a rebuild of the sound library does to held keys, and
// quitting while held.

#include "apps/desktop/backend/wire/effect_ids.h"
#include "apps/desktop/shortcuts/effect_shortcut_router.h"

#include <QTest>

#include <algorithm>

namespace test_effect_shortcuts {

using zolv::desktop::EffectShortcutRouter;

namespace {

QVariantList effects(std::initializer_list<std::pair<QVariant, const char *>> entries)
{
    QVariantList list;
    for (const auto &[id, behavior] : entries)
        list.append(QVariantMap{{QStringLiteral("id"), id}, {QStringLiteral("behavior"), QString::fromLatin1(behavior)}});
    return list;
}

// Plays a script of steps on a router and writes down, in order, the steps and what they emitted:
// "a0:3" source 0 presses id 3, "r1:3" source 1 lets it go, "list:3,5" rebuilds from items with
// those ids, "path:3" rebuilds with another "path" for id 3, "quit" lets everything go as on
// quitting; an emission reads "+id" or "-id".
QString transcript(const QString &script)
{
    QStringList log; // outlives the router, which lets go of held keys when destroyed
    EffectShortcutRouter router;
    router.rebuildFromEffects(effects({{3, "once"}, {5, "hold"}, {31, "once"}}));
    QObject::connect(&router, &EffectShortcutRouter::activated, [&log](int id) { log.append(QStringLiteral("+%1").arg(id)); });
    QObject::connect(&router, &EffectShortcutRouter::released, [&log](int id) { log.append(QStringLiteral("-%1").arg(id)); });
    for (const QString &step : script.split(u' ', Qt::SkipEmptyParts)) {
        log.append(step);
        if (step.startsWith(QLatin1String("list:"))) {
            QVariantList list;
            for (const QString &id : step.mid(5).split(u',', Qt::SkipEmptyParts))
                list.append(QVariantMap{{QStringLiteral("id"), id.toInt()}, {QStringLiteral("behavior"), QStringLiteral("once")}});
            router.rebuildFromEffects(list);
            continue;
        }
        if (step.startsWith(QLatin1String("path:"))) {
            QVariantList list = effects({{3, "once"}, {5, "hold"}, {31, "once"}});
            for (QVariant &item : list) {
                QVariantMap map = item.toMap();
                if (map.value(QStringLiteral("id")).toString() == step.mid(5))
                    map.insert(QStringLiteral("path"), QStringLiteral("/sounds/other.mp3"));
                item = map;
            }
            router.rebuildFromEffects(list);
            continue;
        }
        if (step == QLatin1String("quit")) {
            // Let go in no defined order: sorted here.
            const qsizetype first = log.size();
            emit QCoreApplication::instance()->aboutToQuit({});
            std::sort(log.begin() + first, log.end());
            continue;
        }
        const auto source = EffectShortcutRouter::Source(step.section(u':', 0, 0).mid(1).toInt());
        const int id = step.section(u':', 1).toInt();
        if (step.startsWith(u'a'))
            router.press(source, id);
        else
            router.release(source, id);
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
        QTest::newRow("global, window, global let go") << "a0:3 a1:3 r0:3" << "a0:3 +3 a1:3 r0:3";
        QTest::newRow("removed while held: let go at once, key-up silent") << "a0:3 list:5 r0:3 a0:3" << "a0:3 +3 list:5 -3 r0:3 a0:3";
        QTest::newRow("path changed while held") << "a0:3 path:3 r0:3" << "a0:3 +3 path:3 -3 r0:3";
        QTest::newRow("held silent: a new press does nothing until all keys are up")
            << "a0:3 path:3 a1:3 a0:3 r0:3 r1:3 a0:3" << "a0:3 +3 path:3 -3 a1:3 a0:3 r0:3 r1:3 a0:3 +3";
        QTest::newRow("another item's change leaves a held one") << "a0:3 path:5 r0:3" << "a0:3 +3 path:5 r0:3 -3";
        QTest::newRow("unchanged rebuild emits nothing") << "a0:5 path:7 r0:5" << "a0:5 +5 path:7 r0:5 -5";
        QTest::newRow("rebuilt with a new effect") << "list:7 a1:7 r1:7" << "list:7 a1:7 +7 r1:7 -7";
        QTest::newRow("two keys at once") << "a0:3 a0:5 r0:3 r0:5" << "a0:3 +3 a0:5 +5 r0:3 -3 r0:5 -5";
        QTest::newRow("quit with two held") << "a0:3 a1:5 quit r0:3 r1:5" << "a0:3 +3 a1:5 +5 quit -3 -5 r0:3 r1:5";
        QTest::newRow("quit leaves held-silent ones silent") << "a0:3 a0:5 path:3 quit" << "a0:3 +3 a0:5 +5 path:3 -3 quit -5";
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

    // Which items the router knows: ids 0 to 31 only, the later of two equal ids, and the five
    // fields that decide whether a held effect changed.
    void itemsAndTheirDescriptors()
    {
        QList<int> activated;
        QList<int> released;
        EffectShortcutRouter router;
        QObject::connect(&router, &EffectShortcutRouter::activated, [&activated](int id) { activated.append(id); });
        QObject::connect(&router, &EffectShortcutRouter::released, [&released](int id) { released.append(id); });
        const QVariantList items{
            QVariantMap{{QStringLiteral("id"), 31}},
            QVariantMap{{QStringLiteral("id"), 32}},
            QVariantMap{{QStringLiteral("id"), -1}},
            QVariantMap{{QStringLiteral("id"), QStringLiteral("x")}},
            QVariantMap{{QStringLiteral("title"), QStringLiteral("no id")}},
            QVariant(QStringLiteral("not a map")),
            QVariantMap{{QStringLiteral("id"), 4}, {QStringLiteral("path"), QStringLiteral("/a.mp3")}},
            QVariantMap{{QStringLiteral("id"), 4}, {QStringLiteral("path"), QStringLiteral("/b.mp3")}},
        };
        router.rebuildFromEffects(items);
        for (const int id : {31, 32, -1, 0})
            router.press(EffectShortcutRouter::Global, id);
        QCOMPARE(activated, QList<int>{31});
        // The later of the two id-4 items counts: a rebuild with only it changes nothing.
        router.press(EffectShortcutRouter::Global, 4);
        router.rebuildFromEffects({QVariantMap{{QStringLiteral("id"), 31}},
                                   QVariantMap{{QStringLiteral("id"), 4}, {QStringLiteral("path"), QStringLiteral("/b.mp3")}}});
        QCOMPARE(released, QList<int>{});
        // Absent "behavior" and "available" read as "restart" and true; other fields do not count.
        router.rebuildFromEffects({QVariantMap{{QStringLiteral("id"), 31}, {QStringLiteral("behavior"), QStringLiteral("restart")},
                                               {QStringLiteral("available"), true}, {QStringLiteral("title"), QStringLiteral("新")}},
                                   QVariantMap{{QStringLiteral("id"), 4}, {QStringLiteral("path"), QStringLiteral("/b.mp3")}}});
        QCOMPARE(released, QList<int>{});
        router.rebuildFromEffects({QVariantMap{{QStringLiteral("id"), 31}, {QStringLiteral("available"), false}},
                                   QVariantMap{{QStringLiteral("id"), 4}, {QStringLiteral("path"), QStringLiteral("/b.mp3")}}});
        QCOMPARE(released, QList<int>{31});
    }

    // Slots that call back in: a rebuild lets go while the old table stands, a release of all
    // empties the held table before it emits.
    void callsBackFromSlots()
    {
        QList<int> activated;
        EffectShortcutRouter router;
        router.rebuildFromEffects(effects({{3, "once"}, {31, "once"}}));
        QObject::connect(&router, &EffectShortcutRouter::activated, [&activated](int id) { activated.append(id); });
        router.press(EffectShortcutRouter::Global, 3);
        // Id 31 is only in the old table: pressed from the slot, it still starts.
        const auto during = QObject::connect(&router, &EffectShortcutRouter::released,
                                             [&router] { router.press(EffectShortcutRouter::Window, 31); });
        router.rebuildFromEffects(effects({{5, "once"}}));
        QCOMPARE(activated, (QList<int>{3, 31}));
        QObject::disconnect(during);
        router.rebuildFromEffects(effects({{3, "once"}, {5, "once"}}));
        router.release(EffectShortcutRouter::Global, 3);
        router.press(EffectShortcutRouter::Global, 5);
        // Held 5 is let go; pressing 5 again from the slot finds nothing held and starts it anew.
        QObject::connect(&router, &EffectShortcutRouter::released, [&router](int id) {
            if (id == 5)
                router.press(EffectShortcutRouter::Global, 5);
        });
        router.releaseAll();
        QCOMPARE(activated, (QList<int>{3, 31, 5, 5}));
        QObject::disconnect(&router, nullptr, nullptr, nullptr);
    }
};

} // namespace test_effect_shortcuts

QTEST_MAIN(test_effect_shortcuts::TestEffectShortcuts)
#include "test_effect_shortcuts.moc"
