// The state document's sections that are handed out again while what they are made of stays: the
// start-up routing report (only while audio runs, when it reads nothing but its facts) and the mix
// targets' settings. Each is checked against the same section built afresh by the function it
// stands for.

#include "apps/engine/state/routing_readiness_section.h"
#include "apps/engine/state/target_settings_section.h"
#include "core/session/migration/target_settings.h"
#include "core/session/document/default_session_document.h"

#include <QJsonArray>
#include <QTest>

#include <functional>

namespace test_state_section_reuse {

using namespace zolv::engine;

namespace {

QJsonObject output(const QString &id)
{
    return {{"id", id}, {"preferredFormat", QJsonObject{{"channels", 2}}}, {"supportsEngineFormat", true}, {"channels", 2}};
}

QJsonObject binding(const QString &id, const QString &mixId, const QString &endpointId)
{
    return {{"id", id}, {"mixId", mixId}, {"endpointId", endpointId}, {"left", 0}, {"right", 1}};
}

QJsonObject inventory(const QStringList &outputs)
{
    QJsonArray entries;
    for (const QString &id : outputs)
        entries.append(output(id));
    return {{"outputs", entries}, {"inputs", QJsonArray()}};
}

// The monitor on the headphones of an inventory of headphones and speakers, discovery done, audio
// running with what is configured.
RoutingReadinessFacts runningFacts()
{
    RoutingReadinessFacts facts;
    facts.audioRunning = true;
    facts.discoveryReady = true;
    facts.inventory = inventory({"headphones", "speakers"});
    facts.configured.routingInitialized = true;
    facts.configured.sessionDocument = zolv::session::defaultSessionDocument();
    facts.configured.outputBindings = QJsonArray{binding("binding-monitor", "mix-monitor", "headphones")};
    facts.effectiveOutputBindings = facts.configured.outputBindings;
    return facts;
}

using FactsChange = std::function<void(RoutingReadinessFacts &)>;

} // namespace

class TestStateSectionReuse : public QObject
{
    Q_OBJECT

private slots:
    // While audio runs: the same facts give the same object without building; each change of a fact
    // builds once and gives what the report itself gives for the new facts.
    void routingReportWhileRunning_data()
    {
        QTest::addColumn<FactsChange>("change");
        QTest::newRow("discovery") << FactsChange([](RoutingReadinessFacts &f) { f.discoveryReady = false; });
        QTest::newRow("inventory") << FactsChange([](RoutingReadinessFacts &f) {
            f.inventory = inventory({"headphones"});
        });
        QTest::newRow("configured outputs") << FactsChange([](RoutingReadinessFacts &f) {
            f.configured.outputBindings = QJsonArray{binding("binding-monitor", "mix-monitor", "speakers")};
        });
        QTest::newRow("binding revision") << FactsChange([](RoutingReadinessFacts &f) { f.configured.bindingRevision = 7; });
        QTest::newRow("effective inputs") << FactsChange([](RoutingReadinessFacts &f) {
            f.effectiveInputBindings = QJsonArray{QJsonObject{{"sourceId", "source-mic"}, {"endpointId", "in-mic"}}};
        });
        QTest::newRow("effective outputs") << FactsChange([](RoutingReadinessFacts &f) { f.effectiveOutputBindings = QJsonArray(); });
        QTest::newRow("effective preview") << FactsChange([](RoutingReadinessFacts &f) {
            f.effectivePreviewOutput = QJsonObject{{"endpointId", "speakers"}, {"left", 0}, {"right", 1}};
        });
        QTest::newRow("automatic monitor") << FactsChange([](RoutingReadinessFacts &f) { f.automaticMonitorEndpoint = QStringLiteral("headphones"); });
        QTest::newRow("audio stops") << FactsChange([](RoutingReadinessFacts &f) { f.audioRunning = false; });
    }
    void routingReportWhileRunning()
    {
        QFETCH(FactsChange, change);
        RoutingReadinessSection section;
        const RoutingReadinessFacts facts = runningFacts();
        const QJsonObject first = section.section(facts);
        QCOMPARE(first, resolveRoutingReadiness(facts));
        QCOMPARE(section.builds(), 1);
        // Equal facts made anew (not the same objects) are recognised too.
        const QJsonObject again = section.section(runningFacts());
        QCOMPARE(section.builds(), 1);
        QCOMPARE(again, first);

        RoutingReadinessFacts changed = runningFacts();
        change(changed);
        const QJsonObject next = section.section(changed);
        QCOMPARE(section.builds(), 2);
        QCOMPARE(next, resolveRoutingReadiness(changed));
        // Back to the first facts is a change as well.
        QCOMPARE(section.section(facts), first);
        QCOMPARE(section.builds(), 3);
    }

    // While audio is stopped the route check reads live state beyond the facts: every report asks
    // it again, and a refusal it gives now is in the report now.
    void routingReportWhileStoppedAsksTheRouteCheckEveryTime()
    {
        RoutingReadinessSection section;
        RoutingReadinessFacts facts = runningFacts();
        facts.audioRunning = false;
        int checks = 0;
        bool refuse = false;
        facts.validateRoutes = [&](const QJsonArray &, const QJsonArray &, const QJsonObject &, QString &error) {
            ++checks;
            if (refuse)
                error = QStringLiteral("refused by the route check");
            return !refuse;
        };
        const QJsonObject first = section.section(facts);
        QVERIFY2(checks > 0, "the facts never reach the route check: the case tests nothing");
        const int checksOfOne = checks;
        QCOMPARE(first, resolveRoutingReadiness(facts));
        refuse = true;
        const QJsonObject second = section.section(facts);
        QCOMPARE(checks, 3 * checksOfOne);
        QCOMPARE(section.builds(), 2);
        QVERIFY(second != first);
        QCOMPARE(second, resolveRoutingReadiness(facts));
    }

    // A mix target's settings: written once while they stay, again on any member's change.
    void targetSettings()
    {
        TargetSettingsSection section;
        zolv::session::MixTargetSettings settings;
        QCOMPARE(section.section(settings), zolv::session::targetSettingsJson(settings));
        QCOMPARE(section.section(zolv::session::MixTargetSettings{}), zolv::session::targetSettingsJson(settings));
        QCOMPARE(section.builds(), 1);
        const std::function<void(zolv::session::MixTargetSettings &)> changes[] = {
            [](auto &s) { s.master = 0.25f; },
            [](auto &s) { s.musicMuted = true; },
            [](auto &s) { s.duck = 1; },
            [](auto &s) { s.voice.gate = false; },
        };
        int builds = 1;
        for (const auto &change : changes) {
            change(settings);
            QCOMPARE(section.section(settings), zolv::session::targetSettingsJson(settings));
            QCOMPARE(section.builds(), ++builds);
            QCOMPARE(section.section(settings), zolv::session::targetSettingsJson(settings));
            QCOMPARE(section.builds(), builds);
        }
    }
};

} // namespace test_state_section_reuse

Q_DECLARE_METATYPE(test_state_section_reuse::FactsChange)

QTEST_GUILESS_MAIN(test_state_section_reuse::TestStateSectionReuse)
#include "test_state_section_reuse.moc"
