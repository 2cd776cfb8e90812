// The checks that pick a session edit's road and its flush: exact key sets, types where they are
// asked, the stored limiter settings, and the flush rules with their two exemptions.

#include "apps/engine/session_edits/session_edit_checks.h"

#include "core/session/document/default_session_document.h"

#include <QJsonDocument>
#include <QTest>

namespace test_session_edit_checks {

using namespace zolv::engine;

namespace {

// Broken JSON comes out as an empty object. The checks answer false for most odd requests, so a
// typo in a row that expects false would go unnoticed; make sure a new row of that kind parses.
QJsonObject parse(const char *json)
{
    return QJsonDocument::fromJson(json).object();
}

QStringList keys(std::initializer_list<const char *> names)
{
    QStringList list;
    for (const char *name : names)
        list.append(QString::fromLatin1(name));
    return list;
}

// The default session with mix-live's protection as stored.
QJsonObject documentWithLiveProtection(const QJsonObject &protection)
{
    // Qt's JSON types are values, so toArray() and toObject() give copies. The changed mix has to
    // be put back into the array and the array back into the document; leaving out either step
    // returns the default session unchanged.
    QJsonObject document = zolv::session::defaultSessionDocument();
    QJsonArray mixes = document.value("mixes").toArray();
    for (qsizetype i = 0; i < mixes.size(); ++i) {
        QJsonObject mix = mixes.at(i).toObject();
        if (mix.value("id") == QJsonValue("mix-live")) {
            mix.insert("protection", protection);
            mixes.replace(i, mix);
        }
    }
    document.insert("mixes", mixes);
    return document;
}

// The protection rows are measured against these values: a releaseMs of 80 equals the stored one,
// 90 differs, and "knee" does not occur at all.
const char *const kStoredProtection = R"({"enabled": true, "ceilingDb": -1, "releaseMs": 80, "truePeak": true, "lookaheadMs": 2})";

} // namespace

// No Runtime is needed here: the checks take a request, and where they ask for it a document, and
// return their answer. What each answer leads to in a running Runtime is tested by the session
// edit tests beside this file.
class TestSessionEditChecks : public QObject
{
    Q_OBJECT

private slots:
    void removalEdits_data()
    {
        QTest::addColumn<QByteArray>("arguments");
        QTest::addColumn<bool>("removal");
        QTest::newRow("mix removal by id") << QByteArray(R"({"action": "mix.remove", "id": "mix-live"})") << true;
        // The id need not exist: the check gets the request alone and judges its form. Whether
        // there is such a source is left to the operation.
        QTest::newRow("source removal by id") << QByteArray(R"({"action": "source.remove", "id": "s"})") << true;
        // For removal by id the type counts as well as the key set. The effect removal further
        // down is judged by its key names alone, so a number, an array and null all pass there.
        QTest::newRow("id a number") << QByteArray(R"({"action": "mix.remove", "id": 3})") << false;
        QTest::newRow("extra key") << QByteArray(R"({"action": "mix.remove", "id": "m", "ownerId": "x"})") << false;
        QTest::newRow("no id") << QByteArray(R"({"action": "channel.remove"})") << false;
        QTest::newRow("effect removal, any types")
            << QByteArray(R"({"action": "effect.remove", "id": 1, "ownerId": [], "ownerType": null})") << true;
        QTest::newRow("effect removal without ownerType")
            << QByteArray(R"({"action": "effect.remove", "id": "e", "ownerId": "c"})") << false;
        QTest::newRow("mix switches and exclusions")
            << QByteArray(R"({"action": "mix.update", "id": "m", "patch": {"enabled": false, "excludedSourceIds": []}})")
            << true;
        // Switching on counts like switching off, because the key decides and not its value.
        QTest::newRow("send switch") << QByteArray(R"({"action": "send.update", "id": "s", "patch": {"enabled": true}})")
                                     << true;
        QTest::newRow("channel gain") << QByteArray(R"({"action": "channel.update", "id": "c", "patch": {"gainDb": -6}})")
                                      << false;
        // An empty patch needs its own refusal: a plain "every key is allowed" test would accept
        // it.
        QTest::newRow("empty patch") << QByteArray(R"({"action": "mix.update", "id": "m", "patch": {}})") << false;
        QTest::newRow("patch not an object")
            << QByteArray(R"({"action": "mix.update", "id": "m", "patch": ["enabled"]})") << false;
        QTest::newRow("effect switch")
            << QByteArray(R"({"action": "effect.update", "id": "e", "ownerId": "c", "ownerType": "channel", "patch": {"enabled": false}})")
            << true;
        // Exclusions are accepted in a mix patch but not in an effect patch, where "enabled" is
        // the one key that makes a removal edit.
        QTest::newRow("effect exclusions")
            << QByteArray(R"({"action": "effect.update", "id": "e", "ownerId": "c", "ownerType": "channel", "patch": {"excludedSourceIds": []}})")
            << false;
        QTest::newRow("effect switch without owner")
            << QByteArray(R"({"action": "effect.update", "id": "e", "patch": {"enabled": false}})") << false;
        QTest::newRow("effect empty patch")
            << QByteArray(R"({"action": "effect.update", "id": "e", "ownerId": "c", "ownerType": "channel", "patch": {}})")
            << false;
        QTest::newRow("source add") << QByteArray(R"({"action": "source.add", "id": "s"})") << false;
        QTest::newRow("effect move")
            << QByteArray(R"({"action": "effect.move", "id": "e", "ownerId": "c", "ownerType": "channel"})") << false;
        QTest::newRow("action case") << QByteArray(R"({"action": "Mix.remove", "id": "m"})") << false;
    }

    void removalEdits()
    {
        QFETCH(QByteArray, arguments);
        QFETCH(bool, removal);
        QCOMPARE(isSessionRemovalEdit(parse(arguments.constData())), removal);
    }

    void keyLists()
    {
        QVERIFY(isLevelsOnlyPatch(keys({"gainDb", "muted"})));
        QVERIFY(isLevelsOnlyPatch(keys({"muted"})));
        // An empty list passes, since no key in it breaks the rule. A caller that needs at least
        // one level has to ask for that itself, as SessionEditShape does: the "empty patch" row of
        // shapes_data() expects levelsOnly to be false.
        QVERIFY(isLevelsOnlyPatch({}));
        QVERIFY(!isLevelsOnlyPatch(keys({"gainDb", "enabled"})));
        QVERIFY(!isLevelsOnlyPatch(keys({"GainDb"})));
        QVERIFY(isDenoiseOnlyPatch(keys({"strength"})));
        QVERIFY(isDenoiseOnlyPatch(keys({"residualAttenuationDb", "strength"})));
        QVERIFY(isDenoiseOnlyPatch({}));
        QVERIFY(!isDenoiseOnlyPatch(keys({"strength", "mode"})));
    }

    void protectionEnableOnly_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QByteArray>("arguments");
        QTest::addColumn<bool>("enableOnly");
        const auto row = [](const char *name, const char *op, const char *arguments, bool enableOnly) {
            QTest::newRow(name) << QString::fromLatin1(op) << QByteArray(arguments) << enableOnly;
        };
        row("enabled alone", "sessionEdit", R"({"action": "mix.update", "id": "mix-live", "patch": {"protection": {"enabled": false}}})", true);
        // The stored value is already true, so this changes nothing, yet it still counts: the
        // check asks which keys differ from the stored ones apart from "enabled", not whether
        // "enabled" does.
        row("enabled unchanged", "sessionEdit", R"({"action": "mix.update", "id": "mix-live", "patch": {"protection": {"enabled": true}}})", true);
        // Other keys may come along when they repeat what is stored. Here releaseMs is 80 on both
        // sides, so the edit is still a mere switch; with 90 in the next row it becomes a change
        // of settings.
        row("another key equal to the stored", "sessionEdit",
            R"({"action": "mix.update", "id": "mix-live", "patch": {"protection": {"enabled": false, "releaseMs": 80}}})", true);
        row("another key changed", "sessionEdit",
            R"({"action": "mix.update", "id": "mix-live", "patch": {"protection": {"enabled": false, "releaseMs": 90}}})", false);
        row("a key the stored lacks", "sessionEdit",
            R"({"action": "mix.update", "id": "mix-live", "patch": {"protection": {"enabled": false, "knee": 1}}})", false);
        row("enabled a string", "sessionEdit", R"({"action": "mix.update", "id": "mix-live", "patch": {"protection": {"enabled": "false"}}})", false);
        row("enabled missing", "sessionEdit", R"({"action": "mix.update", "id": "mix-live", "patch": {"protection": {"releaseMs": 80}}})", false);
        row("no such mix", "sessionEdit", R"({"action": "mix.update", "id": "mix-none", "patch": {"protection": {"enabled": false}}})", false);
        row("a second patch key", "sessionEdit",
            R"({"action": "mix.update", "id": "mix-live", "patch": {"protection": {"enabled": false}, "muted": false}})", false);
        // The fourth key makes the request's size 4, so the test passes "exact" as false and the
        // edit loses the short road even though its patch is fine.
        row("extra argument", "sessionEdit",
            R"({"action": "mix.update", "id": "mix-live", "x": 1, "patch": {"protection": {"enabled": false}}})", false);
        row("a send", "sessionEdit", R"({"action": "send.update", "id": "mix-live", "patch": {"protection": {"enabled": false}}})", false);
        // The arguments are those of the first row, so the false can come only from the
        // operation's name.
        row("another op", "sessionCommit", R"({"action": "mix.update", "id": "mix-live", "patch": {"protection": {"enabled": false}}})", false);
    }

    void protectionEnableOnly()
    {
        QFETCH(QString, op);
        QFETCH(QByteArray, arguments);
        QFETCH(bool, enableOnly);
        const QJsonObject document = documentWithLiveProtection(parse(kStoredProtection));
        const QJsonObject request = parse(arguments.constData());
        const QJsonObject patch = request.value("patch").toObject();
        // The three keys are action, id and patch. This count stands in for the caller's exact-key
        // test when the function is called directly.
        const bool exact = request.size() == 3;
        QCOMPARE(isProtectionEnableOnlyEdit(op, request.value("action").toString(), exact, patch.keys(), document,
                                            request, patch),
                 enableOnly);
        // The same request is judged a second time through the shape, which works out the
        // exact-key flag and the patch keys by itself. Both ways must agree in every row.
        QCOMPARE(SessionEditShape::of(op, request, document).limiterEnableOnly, enableOnly);
    }

    void monitorBinding()
    {
        // The 7 is there to show that an entry which is not an object is passed over; the searches
        // that find no match have to run across it.
        const QJsonArray bindings{QJsonObject{{"id", "binding-live"}, {"endpointId", "A"}},
                                  QJsonObject{{"id", "binding-monitor"}, {"endpointId", "B"}}, QJsonValue(7)};
        QVERIFY(hasMonitorBindingFor(bindings.begin(), bindings.end(), "B"));
        // Endpoint A is in the list but belongs to binding-live: the binding id and the endpoint
        // must match in the same entry.
        QVERIFY(!hasMonitorBindingFor(bindings.begin(), bindings.end(), "A"));
        // The range holds only the first entry, so the match that lies at its end position must
        // not be read.
        QVERIFY(!hasMonitorBindingFor(bindings.begin(), bindings.begin() + 1, "B"));
        QVERIFY(!hasMonitorBindingFor(bindings.begin(), bindings.end(), "b"));
    }

    // The request's shape: road facts and the flush decision.
    void shapes_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QByteArray>("arguments");
        QTest::addColumn<bool>("levelsOnly");
        QTest::addColumn<bool>("removal");
        QTest::addColumn<bool>("refusedRemoval");
        QTest::addColumn<bool>("flush");
        QTest::addColumn<bool>("movesRender");
        // Five flags follow the arguments, in the order levels only, removal, refused removal,
        // flush, render move. They share one type, so the compiler does not notice two that are
        // swapped.
        const auto row = [](const char *name, const char *op, const char *arguments, bool levels, bool removal,
                            bool refused, bool flush, bool render) {
            QTest::newRow(name) << QString::fromLatin1(op) << QByteArray(arguments) << levels << removal << refused
                                << flush << render;
        };
        row("fader", "sessionEdit", R"({"action": "channel.update", "id": "c", "patch": {"gainDb": -6}})", true, false,
            false, false, false);
        // One extra key is enough to lose the levels road, and with it the render moves. There is
        // still no flush, since a level alone does not call for one.
        row("fader with an extra key", "sessionEdit",
            R"({"action": "channel.update", "id": "c", "x": 1, "patch": {"gainDb": -6}})", false, false, false, false, true);
        row("mute, exact", "sessionEdit", R"({"action": "channel.update", "id": "c", "patch": {"muted": true}})", true,
            false, false, false, false);
        // Against the row above, the extra key turns a mute that needs no flush into one that
        // does: the exemption holds only for the exact form.
        row("mute, not exact", "sessionEdit",
            R"({"action": "channel.update", "id": "c", "x": 1, "patch": {"muted": true}})", false, false, false, true, true);
        row("levels of a source", "sessionEdit", R"({"action": "source.update", "id": "s", "patch": {"gainDb": -6}})",
            false, false, false, false, true);
        row("empty patch", "sessionEdit", R"({"action": "mix.update", "id": "m", "patch": {}})", false, false, false,
            false, false);
        row("effect switched off", "sessionEdit",
            R"({"action": "effect.update", "id": "e", "ownerId": "c", "ownerType": "channel", "patch": {"enabled": false}})",
            false, true, false, false, false);
        // Without the owner keys this is no removal edit, yet it needs no flush either. That
        // exemption looks at the patch, whose only key is "enabled"; with a parameter beside it,
        // as in a later row, the flush is back.
        row("effect switched off, no owner", "sessionEdit",
            R"({"action": "effect.update", "id": "e", "patch": {"enabled": false}})", false, false, false, false, false);
        row("effect enabled a string", "sessionEdit",
            R"({"action": "effect.update", "id": "e", "patch": {"enabled": "no"}})", false, false, false, false, false);
        row("source switched off", "sessionEdit", R"({"action": "source.update", "id": "s", "patch": {"enabled": false}})",
            false, false, false, true, false);
        // Removal and flush are answered separately and can both be true. The shape only says what
        // the request would need; an edit that the session patch takes over flushes nothing, as
        // the Runtime tests show for a send switched off.
        row("channel switched off", "sessionEdit", R"({"action": "channel.update", "id": "c", "patch": {"enabled": false}})",
            false, true, false, true, false);
        row("effect switched off with a parameter", "sessionEdit",
            R"({"action": "effect.update", "id": "e", "patch": {"enabled": false, "parameters": {}}})", false, false,
            false, true, false);
        row("exclusions", "sessionEdit", R"({"action": "mix.update", "id": "m", "patch": {"excludedSourceIds": []}})",
            false, true, false, true, false);
        row("protection object", "sessionEdit",
            R"({"action": "mix.update", "id": "m", "patch": {"protection": {"enabled": false}}})", false, false, false,
            false, false);
        // The extra key rules out the exact form and the 1 is not a settings object, so the edit
        // is treated like any other mute with further keys: it flushes and moves the render.
        row("protection not an object", "sessionEdit",
            R"({"action": "mix.update", "id": "m", "x": 0, "patch": {"protection": 1, "muted": true}})", false, false,
            false, true, true);
        row("source removal", "sessionEdit", R"({"action": "source.remove", "id": "s"})", false, true, false, true, false);
        // A source removal that is not in its exact form is marked as refused instead of being
        // treated as an ordinary edit. The effect removal below it, with the same extra key, is
        // neither a removal nor refused.
        row("source removal, extra key", "sessionEdit", R"({"action": "source.remove", "id": "s", "x": 1})", false,
            false, true, true, false);
        row("effect removal, extra key", "sessionEdit",
            R"({"action": "effect.remove", "id": "e", "ownerId": "c", "ownerType": "channel", "x": 1})", false, false,
            false, false, false);
        // A commit replaces the whole document and has no patch to judge by, so it flushes
        // whatever its arguments hold.
        row("commit", "sessionCommit", R"({"schemaVersion": 5, "document": {}})", false, false, false, true, false);
    }

    void shapes()
    {
        QFETCH(QString, op);
        QFETCH(QByteArray, arguments);
        QFETCH(bool, levelsOnly);
        QFETCH(bool, removal);
        QFETCH(bool, refusedRemoval);
        QFETCH(bool, flush);
        QFETCH(bool, movesRender);
        const SessionEditShape shape =
            SessionEditShape::of(op, parse(arguments.constData()), zolv::session::defaultSessionDocument());
        QCOMPARE(shape.levelsOnly, levelsOnly);
        QCOMPARE(shape.removal, removal);
        QCOMPARE(shape.isRefusedRemoval(), refusedRemoval);
        QCOMPARE(shape.needsOutputFlush(), flush);
        QCOMPARE(shape.movesApplicationRender(), movesRender);
    }

    void parametersOnly()
    {
        // The empty document shows that this answer depends on the request alone.
        const auto shape = [](const char *arguments) {
            return SessionEditShape::of("sessionEdit", parse(arguments), QJsonObject());
        };
        // The owner keys are missing and the answer is still true, so this does not vouch for a
        // complete request. The two rows below show what does count: "parameters" must be the only
        // patch key and the action must be effect.update.
        QVERIFY(shape(R"({"action": "effect.update", "id": "e", "patch": {"parameters": {"strength": 0.5}}})").isParametersOnly());
        QVERIFY(!shape(R"({"action": "effect.update", "id": "e", "patch": {"parameters": {}, "enabled": true}})").isParametersOnly());
        QVERIFY(!shape(R"({"action": "channel.update", "id": "e", "patch": {"parameters": {}}})").isParametersOnly());
    }
};

} // namespace test_session_edit_checks

QTEST_GUILESS_MAIN(test_session_edit_checks::TestSessionEditChecks)
#include "test_session_edit_checks.moc"
