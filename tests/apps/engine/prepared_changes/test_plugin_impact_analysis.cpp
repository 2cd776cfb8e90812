// Which plug-ins a session change affects, over small documents whose expected impact is worked out
// by hand in each row.

#include "apps/engine/prepared_changes/plugin_impact_analysis.h"

#include "core/session/document/default_session_document.h"
#include "core/session/document/session_operations.h"
#include "fixtures/session_document_edits.h"

#include <QJsonArray>
#include <QTest>

namespace test_plugin_impact_analysis {

using namespace zolv::engine;
using fixture::editEntry;
using fixture::removeEntry;

namespace {

using Ids = QStringList;

// A null side-chain leaves sidechainChannelId out, and an Undefined enabled leaves that key out.
// Passing false writes a plug-in that is switched off, so the helper can build the three states
// on, off and unspecified.
QJsonObject plugin(const char *id, const QJsonValue &sidechain = QJsonValue(), const QJsonValue &enabled = true)
{
    QJsonObject parameters{{"name", "Echo"}};
    if (!sidechain.isNull())
        parameters.insert("sidechainChannelId", sidechain);
    // QJsonObject holds its members by value, so the parameters must be complete before they go
    // into the effect; a side-chain inserted later would miss it.
    QJsonObject effect{{"id", id}, {"type", "vst3"}, {"parameters", parameters}};
    if (!enabled.isUndefined())
        effect.insert("enabled", enabled);
    return effect;
}

QJsonObject channel(const char *id, const QJsonArray &sources, const QJsonArray &effects)
{
    return QJsonObject{{"id", id}, {"sourceIds", sources}, {"muted", false}, {"effects", effects}};
}

QJsonObject send(const char *id, const char *channelId, const char *mixId, const QJsonArray &effects = {})
{
    return QJsonObject{{"id", id}, {"channelId", channelId}, {"mixId", mixId}, {"muted", false}, {"enabled", true}, {"effects", effects}};
}

// An empty duck writes no duck key, which differs from a duck that is present without an enabled
// switch, as on m7.
QJsonObject mix(const char *id, const QJsonArray &effects, const QJsonObject &duck = {})
{
    QJsonObject record{{"id", id}, {"muted", false}, {"excludedSourceIds", QJsonArray()}, {"effects", effects}, {"gainDb", 0}};
    if (!duck.isEmpty())
        record.insert("duck", duck);
    return record;
}

// Channel a feeds m1 through a send with a plug-in; b side-chains from a, d from b (a chain the
// propagation follows pass by pass); c feeds m3 and triggers the ducks of m4 (enabled), m5
// (disabled) and m7 (no switch at all); e is empty with an effect-less send into m1.
QJsonObject baseDocument()
{
    // Traced for a change to c: sc3 carries it to m3, and the duck of m4 reaches that mix without
    // a send. There pm3 counts and the disabled pm3off does not, while pm4, which has no enabled
    // key, counts as on. A duck without the key, on m7, counts as off.
    return QJsonObject{
        {"channels", QJsonArray{channel("a", {"sa"}, {plugin("pa")}), channel("b", {"sb"}, {plugin("pb", "a")}),
                                channel("c", {"sc"}, {}), channel("d", {"sd"}, {plugin("pd", "b")}), channel("e", {}, {})}},
        {"sends", QJsonArray{send("sa1", "a", "m1", {plugin("psa")}), send("sb2", "b", "m2"), send("sc3", "c", "m3"),
                             send("se1", "e", "m1"), send("sd6", "d", "m6")}},
        {"mixes", QJsonArray{mix("m1", {plugin("pm1")}), mix("m2", {plugin("pm2")}),
                             mix("m3", {plugin("pm3"), plugin("pm3off", QJsonValue(), false)}),
                             mix("m4", {plugin("pm4", QJsonValue(), QJsonValue::Undefined)}, {{"enabled", true}, {"triggerChannelId", "c"}}),
                             mix("m5", {plugin("pm5")}, {{"enabled", false}, {"triggerChannelId", "c"}}),
                             mix("m6", {plugin("pm6")}), mix("m7", {plugin("pm7")}, {{"triggerChannelId", "c"}})}}};
}

using Edit = fixture::DocumentEdit;

// std::set iterates in ascending order, so expected channel, send and mix ids must be written in
// that order in the rows.
Ids sorted(const std::set<QString> &ids)
{
    return Ids(ids.begin(), ids.end());
}

} // namespace

// Each test pairs a current document with an edited candidate and checks what the analysis
// reports. The first covers the affected ids, the second the flag for a change that is one send
// removal and nothing more.
class TestPluginImpactAnalysis : public QObject
{
    Q_OBJECT

private slots:
    void impact_data()
    {
        // The column names are looked up as text by QFETCH and QTEST in impact(), so a rename has
        // to be made in both places.
        QTest::addColumn<Edit>("edit");
        QTest::addColumn<QJsonObject>("request");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<Ids>("channels");
        QTest::addColumn<Ids>("sends");
        QTest::addColumn<Ids>("mixes");
        QTest::addColumn<Ids>("effects");

        const QString removal = QStringLiteral("sessionRemoval");
        // This request is no removal and its id matches no entry, so the rows that use it take
        // their impact from the difference between the two documents.
        const QJsonObject anyRequest{{"action", "channel.update"}, {"id", "x"}, {"patch", QJsonObject{{"enabled", true}}}};
        QTest::newRow("unchanged") << Edit([](QJsonObject &) {}) << anyRequest << removal << Ids() << Ids() << Ids() << Ids();
        // a changes: b side-chains from a, then d from b one pass later; each pulls its sends and mixes.
        QTest::newRow("side-chain fixpoint")
            << Edit([](QJsonObject &d) { editEntry(d, "channels", "a", [](QJsonObject &c) { c.insert("sourceIds", QJsonArray{"sa", "sx"}); }); })
            << anyRequest << removal << Ids{"a", "b", "d"} << Ids{"sa1", "sb2", "sd6"} << Ids{"m1", "m2", "m6"}
            << Ids{"pa", "pb", "pd", "psa", "pm1", "pm2", "pm6"};
        // Muting c affects m3 through sc3 and m4 through its enabled duck. The mixes m5 and m7
        // name the same trigger but stay out, and so does the disabled pm3off.
        QTest::newRow("duck counts only when enabled")
            << Edit([](QJsonObject &d) { editEntry(d, "channels", "c", [](QJsonObject &c) { c.insert("muted", true); }); })
            << anyRequest << removal << Ids{"c"} << Ids{"sc3"} << Ids{"m3", "m4"} << Ids{"pm3", "pm4"};
        // Gain and name can differ without touching a plug-in, so even pm1 on the edited mix stays
        // unaffected.
        QTest::newRow("mix gain only")
            << Edit([](QJsonObject &d) { editEntry(d, "mixes", "m1", [](QJsonObject &m) { m.insert("gainDb", -6); m.insert("name", "x"); }); })
            << anyRequest << removal << Ids() << Ids() << Ids() << Ids();
        // Unlike gain, the excluded sources make the mix itself affected, without marking any
        // channel or send.
        QTest::newRow("mix excluded sources")
            << Edit([](QJsonObject &d) { editEntry(d, "mixes", "m2", [](QJsonObject &m) { m.insert("excludedSourceIds", QJsonArray{"sb"}); }); })
            << anyRequest << removal << Ids() << Ids() << Ids{"m2"} << Ids{"pm2"};
        // Impact runs downstream from the send: psa on it and pm1 on its mix. Channel a is
        // unchanged, so pa and the side-chain followers b and d stay out.
        QTest::newRow("send muted")
            << Edit([](QJsonObject &d) { editEntry(d, "sends", "sa1", [](QJsonObject &s) { s.insert("muted", true); }); })
            << anyRequest << removal << Ids() << Ids{"sa1"} << Ids{"m1"} << Ids{"psa", "pm1"};
        // A channel found in the candidate alone counts as changed; with no sends and no plug-ins
        // it affects nothing else.
        QTest::newRow("new channel") << Edit([](QJsonObject &d) {
            QJsonArray channels = d.value("channels").toArray();
            channels.append(channel("n", {}, {}));
            d.insert("channels", channels);
        }) << anyRequest << removal << Ids{"n"} << Ids() << Ids() << Ids();

        // The channel goes together with its send, so the candidate keeps no send that points to a
        // missing channel.
        const Edit removeE = [](QJsonObject &d) {
            removeEntry(d, "channels", "e");
            removeEntry(d, "sends", "se1");
        };
        // Here e has no sources and no plug-ins, its send has none either, and the request holds
        // just the action and id. Then the removal is harmless: e is reported as changed, but se1,
        // m1 and pm1 are not.
        QTest::newRow("empty channel removal") << removeE << QJsonObject{{"action", "channel.remove"}, {"id", "e"}} << removal
                                               << Ids{"e"} << Ids() << Ids() << Ids();
        // The same documents and request under another reason lose that exemption, so the removed
        // send, known from the current document, brings in m1 and pm1.
        QTest::newRow("empty channel removal, transfer") << removeE << QJsonObject{{"action", "channel.remove"}, {"id", "e"}}
                                                         << "sourceTransfer" << Ids{"e"} << Ids{"se1"} << Ids{"m1"} << Ids{"pm1"};
        // The request must match exactly; one more key is enough to get the full impact.
        QTest::newRow("channel removal with extra key")
            << removeE << QJsonObject{{"action", "channel.remove"}, {"id", "e"}, {"x", 1}} << removal << Ids{"e"} << Ids{"se1"}
            << Ids{"m1"} << Ids{"pm1"};
        // The edit captures removeE by value because the row runs after this function has
        // returned, when a reference to the local would dangle. With pm6 naming e as its
        // side-chain the removal is no longer harmless, and m6 joins m1.
        QTest::newRow("removed channel side-chained") << Edit([removeE](QJsonObject &d) {
            removeE(d);
            editEntry(d, "mixes", "m6", [](QJsonObject &m) { m.insert("effects", QJsonArray{plugin("pm6", "e")}); });
        }) << QJsonObject{{"action", "channel.remove"}, {"id", "e"}} << removal << Ids{"e"} << Ids{"se1"} << Ids{"m1", "m6"}
                                                      << Ids{"pm1", "pm6"};

        // The exemption also holds for a lone send: se1 has no plug-ins and its channel e has no
        // sources, so m1 hears no difference.
        QTest::newRow("harmless send removal") << Edit([](QJsonObject &d) { removeEntry(d, "sends", "se1"); })
                                               << QJsonObject{{"action", "send.remove"}, {"id", "se1"}} << removal << Ids() << Ids()
                                               << Ids() << Ids();
        // The gain edit does not put e among the changed channels, yet it ends the exemption,
        // since the candidate now differs by more than the send.
        QTest::newRow("send removal, its channel edited too") << Edit([](QJsonObject &d) {
            removeEntry(d, "sends", "se1");
            editEntry(d, "channels", "e", [](QJsonObject &c) { c.insert("gainDb", -3); });
        }) << QJsonObject{{"action", "send.remove"}, {"id", "se1"}} << removal << Ids() << Ids{"se1"} << Ids{"m1"} << Ids{"pm1"};
        QTest::newRow("send removal, transfer") << Edit([](QJsonObject &d) { removeEntry(d, "sends", "se1"); })
                                                << QJsonObject{{"action", "send.remove"}, {"id", "se1"}} << "sourceTransfer" << Ids()
                                                << Ids{"se1"} << Ids{"m1"} << Ids{"pm1"};
        // Channel c has the source sc, so its send counts. The channel itself is unchanged, which
        // keeps m4 out although c triggers its duck.
        QTest::newRow("send removal from a channel with sources")
            << Edit([](QJsonObject &d) { removeEntry(d, "sends", "sc3"); }) << QJsonObject{{"action", "send.remove"}, {"id", "sc3"}}
            << removal << Ids() << Ids{"sc3"} << Ids{"m3"} << Ids{"pm3"};
    }

    void impact()
    {
        QFETCH(Edit, edit);
        QFETCH(QJsonObject, request);
        QFETCH(QString, reason);
        const QJsonObject current = baseDocument();
        // The copy shares its data until edit() writes to it, so the current document stays as
        // built.
        QJsonObject candidate = current;
        edit(candidate);

        const PluginImpact impact = analysePluginImpact(current, candidate, request, reason);
        QTEST(sorted(impact.changedChannels), "channels");
        QTEST(sorted(impact.affectedSends), "sends");
        QTEST(sorted(impact.affectedMixes), "mixes");
        // This list is compared unsorted, so its order is part of the check: plug-ins of channels,
        // then of sends, then of mixes, as in pa, pb, pd, psa, pm1, pm2, pm6.
        QTEST(impact.affectedEffects, "effects");
    }

    // Exactly one "send.remove" of the request, nothing else changed.
    void sendRemovalOnly_data()
    {
        QTest::addColumn<QJsonObject>("request");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("alsoChangeLevel");
        QTest::addColumn<bool>("only");

        const QJsonObject request{{"action", "send.remove"}, {"id", "send-music-live"}};
        QTest::newRow("the removal") << request << "sessionRemoval" << false << true;
        QTest::newRow("a source transfer") << request << "sourceTransfer" << false << false;
        QTest::newRow("an extra key") << QJsonObject{{"action", "send.remove"}, {"id", "send-music-live"}, {"x", 1}}
                                      << "sessionRemoval" << false << false;
        // The candidate still loses send-music-live, so the request and the actual removal
        // disagree and the flag must be false.
        QTest::newRow("another send named") << QJsonObject{{"action", "send.remove"}, {"id", "send-system-live"}} << "sessionRemoval"
                                            << false << false;
        // A mix gain affects no plug-in in the rows of impact_data(), but it is still a second
        // change and clears the flag.
        QTest::newRow("more than the removal") << request << "sessionRemoval" << true << false;
    }

    void sendRemovalOnly()
    {
        QFETCH(QJsonObject, request);
        QFETCH(QString, reason);
        QFETCH(bool, alsoChangeLevel);
        const QJsonObject current = zolv::session::defaultSessionDocument();
        QJsonObject candidate = current;
        QString error;
        // The real session operation makes the candidate and removes send-music-live in each row,
        // whatever send the row's request names.
        QVERIFY2(zolv::session::applySessionOperation(candidate, "send.remove", QJsonObject{{"id", "send-music-live"}}, error),
                 qPrintable(error));
        if (alsoChangeLevel)
            fixture::setMixGain(candidate, "mix-live", -12);
        QTEST(analysePluginImpact(current, candidate, request, reason).sendRemovalOnly, "only");
    }
};

} // namespace test_plugin_impact_analysis

// The main function runs without a GUI. The moc include below it is needed because the Q_OBJECT
// class is declared in this source file.
QTEST_GUILESS_MAIN(test_plugin_impact_analysis::TestPluginImpactAnalysis)
#include "test_plugin_impact_analysis.moc"
