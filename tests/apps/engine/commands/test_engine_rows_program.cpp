// The rows of the dispatcher over the real control socket of the ZolvEngine executable in isolated
// test storage: the operations of subsystems this engine does not have yet answer "not_available"
// once their gates and argument checks pass, the resource store answers with its empty trusted
// list, and the device listing, the session capture and a scene switch answer from the engine, the
// switched scene surviving a restart in the settings.

#include "fixtures/engine_program_world.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QTest>

namespace test_engine_rows_program {

namespace {

const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);

QJsonObject refusal(const QString &error)
{
    return QJsonObject{{"ok", false}, {"error", error}};
}

// The reply part of an acknowledgement.
QJsonObject replyOf(QJsonObject ack)
{
    for (const char *key : {"type", "id", "engineInstance", "ownerGeneration", "faultEpoch"})
        ack.remove(QLatin1String(key));
    return ack;
}

QString text(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace

class TestEngineRowsProgram : public QObject
{
    Q_OBJECT

private:
    fixture::EngineProgramWorld m_world;
    std::unique_ptr<ControlTestClient> m_client;
    int m_id = 1;

    QJsonObject request(const QString &op, const QJsonObject &args = {})
    {
        return replyOf(m_client->request(m_id++, op, args));
    }

    // A fresh engine (with keepSettings, on the last one's settings) whose device inventory is confirmed.
    bool launch(bool keepSettings = false)
    {
        m_client = std::make_unique<ControlTestClient>();
        QByteArray why;
        if (!m_world.launch(kEnginePath, *m_client, &why, keepSettings)) {
            qWarning("%s", why.constData());
            return false;
        }
        return ControlTestClient::spinUntil(
            [&] { return request("devices").value("deviceDiscovery").toObject().value("ready") == QJsonValue(true); }, 10000);
    }

    QJsonObject document() { return request("sessionSnapshot").value("document").toObject(); }

private slots:
    void initTestCase()
    {
        QVERIFY(QFileInfo(kEnginePath).isExecutable());
        QVERIFY(m_world.describe({QStringLiteral("headphones")}, fixture::kToneHz, 0.5));
        QVERIFY(launch());
    }

    void absentSubsystemsAnswerNotAvailable_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QJsonObject>("reply");
        // The resource store answers itself; the engine trusts no resource, so every id is unknown.
        const QJsonObject unknown = refusal(QStringLiteral("Unknown trusted resource"));
        QTest::newRow("resourceCancel") << "resourceCancel" << QJsonObject() << QJsonObject{{"ok", false}, {"error", ""}};
        QTest::newRow("resourceCancel with arguments") << "resourceCancel" << QJsonObject{{"id", "x"}}
                                                       << refusal(QStringLiteral("取消资源操作不接受参数"));
        QTest::newRow("resourceInstall") << "resourceInstall" << QJsonObject{{"id", "x"}} << unknown;
        QTest::newRow("resourceInstall of mirror 1.5") << "resourceInstall" << QJsonObject{{"id", "x"}, {"mirror", 1.5}}
                                                       << refusal(QStringLiteral("资源镜像序号无效"));
        QTest::newRow("resourceRetry") << "resourceRetry" << QJsonObject{{"id", "m1"}, {"mirror", 1}} << unknown;
        QTest::newRow("resourceImport") << "resourceImport" << QJsonObject{{"id", "m1"}, {"path", "/tmp/m1"}} << unknown;
        QTest::newRow("resourceRemove") << "resourceRemove" << QJsonObject{{"id", "m1"}} << unknown;
        // The OBS check answers itself (tests/apps/engine/streaming).
        QTest::newRow("obsDisconnect") << "obsDisconnect" << QJsonObject() << QJsonObject{{"ok", true}, {"error", ""}};
        // The system route takeover answers itself: a start names its endpoint, a stop with nothing
        // running succeeds.
        QTest::newRow("windowsSystemRouteStart") << "windowsSystemRouteStart" << QJsonObject{{"acceptRisk", true}}
                                                 << refusal(QStringLiteral("请明确选择独立的系统声音输入设备"));
        QTest::newRow("windowsSystemRouteStop") << "windowsSystemRouteStop" << QJsonObject()
                                                << QJsonObject{{"ok", true}, {"error", ""}};
        // The sound-pad operations pass their argument check first.
        QTest::newRow("effectPrepare of a missing file") << "effectPrepare" << QJsonObject{{"id", 1}, {"path", "/tmp/zolv-no-such-clip.wav"}}
                                         << refusal(QStringLiteral("音效准备需要有效标识与本地音频文件"));
        // The sound board's play and stops answer in their own words.
        QTest::newRow("effect of a missing file") << "effect" << QJsonObject{{"id", 1}, {"path", "/tmp/zolv-no-such-clip.wav"}, {"mixes", QJsonObject{{"mix-live", 0.5}}}}
                                                  << refusal(QStringLiteral("音效文件不存在"));
        QTest::newRow("effectStop of a silent cue") << "effectStop" << QJsonObject{{"id", 1}, {"preview", false}}
                                                    << QJsonObject{{"ok", true}, {"error", ""}};
        QTest::newRow("effectsStop") << "effectsStop" << QJsonObject() << QJsonObject{{"ok", true}, {"error", ""}};
        QTest::newRow("effect: unknown key") << "effect" << QJsonObject{{"id", 1}, {"volume", 1}}
                                             << refusal(QStringLiteral("不支持的音效参数：volume"));
        QTest::newRow("effectStop: unknown key") << "effectStop" << QJsonObject{{"cue", 1}}
                                                 << refusal(QStringLiteral("不支持的音效参数：cue"));
        QTest::newRow("effectPrepare: six mixes")
            << "effectPrepare"
            << QJsonObject{{"mixes", QJsonObject{{"a", 0}, {"b", 0}, {"c", 0}, {"d", 0}, {"e", 0}, {"f", 0}}}}
            << refusal(QStringLiteral("音效 mixes 需要最多 5 个混音组增益"));
        QTest::newRow("effect: send above one") << "effect" << QJsonObject{{"mixes", QJsonObject{{"mix-live", 1.5}}}}
                                                << refusal(QStringLiteral("音效 mixes 需要有效混音组 ID 和 0 至 1 的数值增益"));
        // Taken by an earlier row, without the sound-pad check.
        QTest::newRow("effectInspect") << "effectInspect" << QJsonObject{{"volume", 1}}
                                       << refusal(QStringLiteral("效果器实例不存在或检查参数无效"));
    }

    void absentSubsystemsAnswerNotAvailable()
    {
        QFETCH(QString, op);
        QFETCH(QJsonObject, args);
        QFETCH(QJsonObject, reply);
        const QJsonObject answer = request(op, args);
        QVERIFY2(answer == reply, qPrintable(text(answer)));
    }

    // The store under the isolated root's application data, with no trusted entries.
    void theResourceStatusNamesTheIsolatedStore()
    {
        // The rows before this one need not have left a push: the last state seen says it.
        const QJsonObject resources = m_client->latestState().value("resources").toObject();
        const QString root = resources.value("root").toString();
        QVERIFY2(root.startsWith(m_world.isolatedRoot() + "/") && root.endsWith("/resources-v1"), qPrintable(root));
        QVERIFY(QFileInfo(root).isDir());
        QCOMPARE(resources.value("busy"), QJsonValue(false));
        QCOMPARE(resources.value("error"), QJsonValue(""));
        QCOMPARE(resources.value("resources"), QJsonValue(QJsonArray()));
    }

    void devicesListTheInventory()
    {
        const QJsonObject reply = request("devices");
        QCOMPARE(reply.value("ok"), QJsonValue(true));
        const QJsonObject discovery = reply.value("deviceDiscovery").toObject();
        QCOMPARE(discovery.value("status"), QJsonValue("ready"));
        QCOMPARE(discovery.value("error"), QJsonValue(""));
        QStringList outputs;
        for (const QJsonValue &output : reply.value("devices").toObject().value("outputs").toArray())
            outputs.append(output.toObject().value("id").toString());
        QVERIFY2(outputs.contains(fixture::worldEndpointId("headphones")), qPrintable(outputs.join(',')));
    }

    void sessionCaptureAnswersTheDocumentAndTheRouting()
    {
        const QJsonObject reply = request("sessionCapture");
        QCOMPARE(reply.value("ok"), QJsonValue(true));
        QCOMPARE(reply.value("session").toObject(), document());
        const QJsonObject routing = reply.value("workspaceRouting").toObject();
        QCOMPARE(routing.keys(), (QStringList{"audioMode", "inputs", "outputs", "preview", "previewGain", "previewLive",
                                              "previewMix", "previewMuted"}));
        QCOMPARE(routing.value("audioMode"), QJsonValue("shared"));
        QCOMPARE(routing.value("previewMix"), QJsonValue("mix-monitor"));
    }

    // The engine always starts in the workspace scene; the switched scene is stored and comes back
    // whole when it is chosen again.
    void aSwitchedSceneIsStoredAcrossARestart()
    {
        const QJsonObject workspace = document();
        QCOMPARE(request("scene", QJsonObject{{"name", "gaming"}}), (QJsonObject{{"ok", true}, {"error", ""}}));
        const QJsonObject gaming = document();
        QVERIFY(gaming != workspace);
        QCOMPARE(request("sceneSave").value("ok"), QJsonValue(true));

        const QJsonObject shutdown = request("shutdown");
        QCOMPARE(shutdown.value("ok"), QJsonValue(true));
        QVERIFY(ControlTestClient::spinUntil([&] { return m_world.engine().state() == QProcess::NotRunning; }, 20000));
        QCOMPARE(m_world.engine().exitCode(), 0);

        {
            QSettings stored(m_world.settingsFile(), QSettings::IniFormat);
            QCOMPARE(stored.value("panelScenes/active").toString(), QStringLiteral("gaming"));
        }
        QVERIFY(launch(true));
        QCOMPARE(document(), workspace);
        QCOMPARE(request("scene", QJsonObject{{"name", "gaming"}}), (QJsonObject{{"ok", true}, {"error", ""}}));
        QCOMPARE(document(), gaming);
        // Chosen again while in force, nothing changes.
        QCOMPARE(request("scene", QJsonObject{{"name", "gaming"}}), (QJsonObject{{"ok", true}, {"error", ""}}));
        QCOMPARE(request("sceneReset"), (QJsonObject{{"ok", true}, {"error", ""}}));
    }
};

} // namespace test_engine_rows_program

QTEST_GUILESS_MAIN(test_engine_rows_program::TestEngineRowsProgram)
#include "test_engine_rows_program.moc"
