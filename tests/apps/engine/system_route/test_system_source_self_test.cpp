// The system source self-test passes over the engine's own session patch and fails when the patch
// brings back what the user took out of the session.

#include "apps/engine/external_sources/system_source_choice.h"
#include "apps/engine/system_route/system_source_self_test.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

namespace test_system_source_self_test {

using namespace zolv::engine;

namespace {

// The engine's patch, then `change` on what it produced.
SystemSourcePatch patchThen(std::function<void(QJsonObject &)> change)
{
    return [change](const QJsonObject &session, QJsonObject &patched, QString &error) {
        if (!patchSystemSourceSession(session, patched, error))
            return false;
        change(patched);
        return true;
    };
}

QJsonObject systemSend(const char *id, const char *mixId)
{
    return QJsonObject{{"id", id}, {"channelId", "channel-system"}, {"mixId", mixId}, {"enabled", true}, {"gainDb", 0.0}};
}

} // namespace

} // namespace test_system_source_self_test

Q_DECLARE_METATYPE(test_system_source_self_test::SystemSourcePatch)

namespace test_system_source_self_test {

class TestSystemSourceSelfTest : public QObject
{
    Q_OBJECT

private slots:
    void passesOverTheEnginePatch() { QVERIFY(systemSourceSelfTest()); }

    void failsWhenThePatchChangesWhatItMustKeep_data()
    {
        QTest::addColumn<SystemSourcePatch>("patch");
        // Check 26: removed system sends must stay removed.
        QTest::newRow("re-adds removed system sends") << patchThen([](QJsonObject &patched) {
            QJsonArray sends = patched.value("sends").toArray();
            bool monitor = false;
            for (const QJsonValue &send : sends)
                monitor = monitor || send.toObject().value("id") == QLatin1String("send-system-monitor");
            if (!monitor) {
                sends.append(systemSend("send-system-monitor", "mix-monitor"));
                sends.append(systemSend("send-system-live", "mix-live"));
            }
            patched.insert("sends", sends);
        });
        // Check 22: disabled system sends must stay disabled.
        QTest::newRow("re-enables disabled sends") << patchThen([](QJsonObject &patched) {
            QJsonArray sends = patched.value("sends").toArray();
            for (qsizetype i = 0; i < sends.size(); ++i) {
                QJsonObject send = sends.at(i).toObject();
                if (send.value("channelId") == QLatin1String("channel-system"))
                    send.insert("enabled", true);
                sends[i] = send;
            }
            patched.insert("sends", sends);
        });
        // Check 13: the patch leaves the user's entries as they are.
        QTest::newRow("renames a mix") << patchThen([](QJsonObject &patched) {
            QJsonArray mixes = patched.value("mixes").toArray();
            QJsonObject first = mixes.at(0).toObject();
            first.insert("name", "renamed");
            mixes[0] = first;
            patched.insert("mixes", mixes);
        });
        // Check 16: a session without its system channel is refused.
        QTest::newRow("accepts anything") << SystemSourcePatch([](const QJsonObject &session, QJsonObject &patched, QString &) {
            patched = session;
            return true;
        });
    }

    void failsWhenThePatchChangesWhatItMustKeep()
    {
        QFETCH(SystemSourcePatch, patch);
        QVERIFY(!systemSourceSelfTest(patch));
    }
};

} // namespace test_system_source_self_test

QTEST_GUILESS_MAIN(test_system_source_self_test::TestSystemSourceSelfTest)
#include "test_system_source_self_test.moc"
