// Output bindings of the ZolvEngine executable on the simulated world while audio runs, read back
// from the endpoints' WAV copies: a binding the planner leaves out is stored but plays nowhere, and
// the live mix rebound from the speakers to the desk moves the tone there, and a rebind refused
// afterwards changes neither copy nor the stored bindings.

#include "fixtures/engine_program_world.h"

#include <QJsonDocument>
#include <QSettings>
#include <QTest>

namespace test_output_bindings_program {

using fixture::kToneHz;
using fixture::WavCopy;

namespace {

const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);

QString text(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QJsonObject liveOn(const char *endpoint)
{
    return {{"mixId", "mix-live"}, {"endpointId", fixture::worldEndpointId(endpoint)}, {"left", 0}, {"right", 1},
            {"replace", false}};
}

// The id of the binding of the live mix on the endpoint, empty when none.
QString liveBindingOn(const QJsonArray &bindings, const char *endpoint)
{
    for (const QJsonValue &binding : bindings)
        if (binding.toObject().value("endpointId") == QJsonValue(fixture::worldEndpointId(endpoint))
            && binding.toObject().value("mixId") == QJsonValue("mix-live"))
            return binding.toObject().value("id").toString();
    return {};
}

} // namespace

class TestOutputBindingsProgram : public QObject
{
    Q_OBJECT

private:
    fixture::EngineProgramWorld m_world;
    int m_id = 1;

    // A binding change, asked again while the start has not committed or a device opens.
    QJsonObject settled(ControlTestClient &client, const QString &op, const QJsonObject &args)
    {
        QJsonObject reply;
        ControlTestClient::spinUntil(
            [&] {
                reply = client.request(m_id++, op, args);
                return reply.value("code") != QJsonValue("lifecycle_busy");
            },
            20000);
        return reply;
    }

    QByteArray storedBindingsText()
    {
        QSettings stored(m_world.settingsFile(), QSettings::IniFormat);
        return stored.value("devices/bindingsV1").toByteArray();
    }

    QJsonArray storedBindings()
    {
        QSettings stored(m_world.settingsFile(), QSettings::IniFormat);
        return QJsonDocument::fromJson(stored.value("devices/bindingsV1").toByteArray()).array();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(QFileInfo(kEnginePath).isExecutable());
        QVERIFY(m_world.describe({QStringLiteral("headphones"), QStringLiteral("speakers"), QStringLiteral("desk")}, kToneHz, 0.5));
    }

    void aRebindMovesTheToneAndAParkedOneStaysStored()
    {
        ControlTestClient client;
        QByteArray failure;
        QVERIFY2(m_world.launch(kEnginePath, client, &failure), failure.constData());
        const QJsonObject started = fixture::EngineProgramWorld::startAudio(
            client, m_id,
            QJsonObject{{"input", fixture::worldEndpointId("mic")},
                        {"monitor", fixture::worldEndpointId("headphones")},
                        {"output", fixture::worldEndpointId("speakers")}});
        QVERIFY2(started.value("ok").toBool(), qPrintable(text(started)));
        const WavCopy speakers(m_world.wavOf(QStringLiteral("speakers")));
        const WavCopy desk(m_world.wavOf(QStringLiteral("desk")));
        QVERIFY(speakers.toneAfter(0));

        // A virtual slot the inventory does not list: stored as asked, but the planner leaves it out
        // of what plays, so the speakers play on and nothing else does.
        const std::size_t speakersBefore = speakers.playedByNow();
        QJsonObject slot = liveOn("speakers");
        slot.insert("endpointId", "zolv-endpoint:mix2");
        const QJsonObject parked = settled(client, "sessionBind", slot);
        QVERIFY2(parked.value("ok").toBool(), qPrintable(text(parked)));
        QVERIFY(storedBindings().contains(QJsonValue("zolv-endpoint:mix2")) || [&] {
            for (const QJsonValue &binding : storedBindings())
                if (binding.toObject().value("endpointId") == QJsonValue("zolv-endpoint:mix2"))
                    return true;
            return false;
        }());
        QVERIFY(speakers.toneAfter(speakersBefore));
        QCOMPARE(desk.playedFrames(), std::size_t(0));

        // The live mix onto the desk, then off the speakers.
        const QJsonObject bound = settled(client, "sessionBind", liveOn("desk"));
        QVERIFY2(bound.value("ok").toBool(), qPrintable(text(bound)));
        QVERIFY(desk.toneAfter(0));
        const QString onSpeakers = liveBindingOn(storedBindings(), "speakers");
        QVERIFY(!onSpeakers.isEmpty());
        const QJsonObject unbound = settled(client, "sessionUnbind", QJsonObject{{"id", onSpeakers}});
        QVERIFY2(unbound.value("ok").toBool(), qPrintable(text(unbound)));
        const std::size_t deskAfter = desk.playedByNow();
        // What the speakers' copy holds past the unbind (and the fade that ends the mix there).
        const std::size_t speakersAfter = speakers.playedByNow() + 4800;
        QVERIFY(speakers.closed() || speakers.silentAfter(speakersAfter));
        QVERIFY(desk.toneAfter(deskAfter));
        QVERIFY(liveBindingOn(storedBindings(), "speakers").isEmpty());
        QVERIFY(!liveBindingOn(storedBindings(), "desk").isEmpty());

        // A rebind refused (the live mix onto a virtual slot that does not exist): the desk plays
        // on, the speakers stay silent and the stored bindings are as they were.
        const QByteArray storedBefore = storedBindingsText();
        const std::size_t deskBeforeRefusal = desk.playedByNow();
        const std::size_t speakersBeforeRefusal = speakers.playedByNow();
        QJsonObject noSlot = liveOn("speakers");
        noSlot.insert("endpointId", "zolv-endpoint:mix9");
        const QJsonObject refused = settled(client, "sessionBind", noSlot);
        QVERIFY2(!refused.value("ok").toBool(), qPrintable(text(refused)));
        QCOMPARE(refused.value("error").toString(), QStringLiteral("所选输出设备当前不可用"));
        QVERIFY(desk.toneAfter(deskBeforeRefusal));
        QVERIFY(speakers.closed() || speakers.silentAfter(speakersBeforeRefusal));
        QCOMPARE(storedBindingsText(), storedBefore);

        QCOMPARE(client.request(m_id++, "shutdown").value("ok"), QJsonValue(true));
        QVERIFY(m_world.engine().state() == QProcess::NotRunning || m_world.engine().waitForFinished(20000));
    }
};

} // namespace test_output_bindings_program

QTEST_GUILESS_MAIN(test_output_bindings_program::TestOutputBindingsProgram)
#include "test_output_bindings_program.moc"
