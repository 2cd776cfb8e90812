// The main window's workspace file menu against the real engine program on a private sound server:
// with the fed microphone and the speakers chosen, "导出矩阵混合配置…" writes the engine's confirmed
// session and device routing, "导入矩阵混合配置…" sends a changed copy back, and a second export
// then holds the imported session with the same routing.

#include "apps/desktop/backend/backend.h"
#include "apps/desktop/desktop_sound_server.h"
#include "apps/desktop/desktop_test_homes.h"
#include "core/session/routing/workspace_routing_validation.h"
#include "preset_samples.h"

#include <QFile>
#include <QFileInfo>
#include <QJSValue>
#include <QJsonArray>
#include <QJsonDocument>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "fixtures/pulse_test_world.h"
#include "fixtures/process_runs.h"
#include "fixtures/test_services.h"

#include <csignal>
#include <memory>

namespace test_preset_files_sound_server {

using zolv::desktop::Backend;
using zolv::testing::PulseTestWorld;

namespace {

// The path is a build-time macro, so the test runs the engine program of the same build.
const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);
constexpr int kEngineWaitMs = 60000;

// Device ids in the window are the Base64 form of the readable name, so names pass through here
// before they are looked up or selected. The 19 bytes of "pulse:sink:speakers" become 28
// characters, the last two being padding.
QString endpointId(const char *endpoint)
{
    return QString::fromLatin1(QByteArray(endpoint).toBase64());
}

// A missing, unreadable or malformed file, or one whose root is not an object, gives an empty
// object. The caller notices at its next check, where "version" reads as 0 instead of 6.
QJsonObject readDocument(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
}

// One desktop client: a Backend and the QML window on top of it. The backend is declared before
// the QML engine so that it is destroyed after it, because the window's bindings refer to it. The
// file chooser captures `this`, so a Desk has to stay at one address; the test holds it by
// unique_ptr.
struct Desk
{
    Backend backend;
    QQmlApplicationEngine engine;
    QObject *window = nullptr;
    QObject *controller = nullptr;
    // The path the file chooser gives back. It has to be set before a menu entry is triggered,
    // because the chooser reads it during that call.
    QString answer;
    QList<Backend::PresetFileDialog> asked;

    Desk()
    {
        backend.setEngineLaunch({kEnginePath, {QStringLiteral("--audio-host"), QStringLiteral("server")}});
        backend.setPresetFileChooser([this](const Backend::PresetFileDialog &dialog) {
            asked.append(dialog);
            return answer;
        });
        // Context properties have to exist before load(), since the QML bindings that use these
        // names are evaluated while the file loads.
        engine.rootContext()->setContextProperty(QStringLiteral("backend"), &backend);
        engine.rootContext()->setContextProperty(QStringLiteral("systemTrayAvailable"), false);
        engine.load(QUrl(QStringLiteral("qrc:/ui/Main.qml")));
        // A failed load leaves both pointers null. The helpers below dereference them unchecked,
        // so the test verifies `window` before it uses anything else.
        if (engine.rootObjects().isEmpty())
            return;
        window = engine.rootObjects().constFirst();
        window->setProperty("autoStartEnabled", false);
        controller = item("audioStartController");
    }
    // The search by object name is recursive and gives null for an item not created yet, as with
    // the devices dialog before its first opening.
    QObject *item(const char *name) const { return window->findChild<QObject *>(QString::fromLatin1(name)); }
    // Reads the property afresh on each call, so it can be polled until the device appears.
    bool listed(const char *list, const QString &id) const
    {
        for (const QVariant &entry : controller->property(list).toList()) {
            if (entry.toMap().value(QStringLiteral("id")).toString() == id)
                return true;
        }
        return false;
    }
    void choose(const char *kind, const char *device) const
    {
        // The arguments travel as QVariant because untyped parameters of a QML function are
        // exposed with that type; a plain QString argument would not match the signature.
        QMetaObject::invokeMethod(controller, "selectAudioDevice", Q_ARG(QVariant, QString::fromLatin1(kind)),
                                  Q_ARG(QVariant, endpointId(device)));
    }
    QString lifecycle() const { return backend.audioSafety().value(QStringLiteral("lifecycle")).toString(); }
    bool restartRequired() const { return backend.audioSafety().value(QStringLiteral("restartRequired")).toBool(); }
    // The menu entry as a click on it leaves it: its triggered signal.
    bool trigger(const char *entry) const
    {
        QObject *action = item(entry);
        // Emitting the signal directly would bypass the disabled state a real click respects, so
        // `enabled` is checked first. A missing or disabled entry returns false without emitting.
        return action && action->property("enabled").toBool() && QMetaObject::invokeMethod(action, "triggered");
    }
};

} // namespace

class TestPresetFilesSoundServer : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_home;
    PulseTestWorld m_world;
    // The process id the engine last reported, 0 until the first state arrives. It is a member so
    // that cleanupTestCase can still hand it over when the test stopped half way.
    qint64 m_enginePid = 0;

private slots:
    void initTestCase()
    {
        QVERIFY(QFileInfo(kEnginePath).isExecutable());
        bool skipped = false;
        // A non-empty result has two meanings: with `skipped` set it is the reason to skip,
        // otherwise it is a real failure. That is why `skipped` is looked at first.
        const QString failure = startDesktopSoundServer(m_world, m_home.path(), 1000.0, 0.25f, 120, skipped);
        if (skipped)
            ZOLV_SKIP_WITHOUT_SERVICE(failure);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
    }

    void cleanupTestCase()
    {
        stopDesktopSoundServer(m_world, m_enginePid);
    }

    void workspaceMenuExportsAndImports()
    {
        // The chosen devices are bound when audio starts; stopped again, the workspace can be exported
        // and imported. A machine loaded far beyond its cores can keep the server from confirming the
        // devices in the engine's time; the engine then asks to be restarted, and so does the test.
        std::unique_ptr<Desk> made;
        std::unique_ptr<QSignalSpy> spy;
        // Up to three attempts, each with a new window and a new engine process. A restart request
        // on attempt 1 or 2 leads to another round; on attempt 3 the check `attempt < 3` fails the
        // test.
        for (int attempt = 1;; ++attempt) {
            made = std::make_unique<Desk>();
            QVERIFY(made->window);
            spy = std::make_unique<QSignalSpy>(&made->backend, &Backend::workspaceFileFinished);
            made->backend.connectToEngine(true);
            // The process id is part of the engine's state, so it can be read only once a state
            // has arrived.
            QTRY_VERIFY_WITH_TIMEOUT(made->backend.stateReady(), kEngineWaitMs);
            m_enginePid = made->backend.stateValue(QStringLiteral("enginePid")).toLongLong();
            // Both devices have to be offered by the server before they are chosen below.
            QTRY_VERIFY_WITH_TIMEOUT(made->listed("microphoneInputs", endpointId("pulse:source:microphone")), kEngineWaitMs);
            QTRY_VERIFY_WITH_TIMEOUT(made->listed("localOutputs", endpointId("pulse:sink:speakers")), kEngineWaitMs);
            made->choose("input", "pulse:source:microphone");
            made->choose("monitor", "pulse:sink:speakers");
            // The button is the devices dialog's, which is made when first opened.
            QMetaObject::invokeMethod(made->window, "openDevicesDialog");
            QObject *dialog = made->item("deviceSettingsDialog");
            QVERIFY(dialog);
            QTRY_VERIFY_WITH_TIMEOUT(made->item("audioToggleButton")->property("enabled").toBool(), kEngineWaitMs);
            QMetaObject::invokeMethod(made->item("audioToggleButton"), "clicked");
            QMetaObject::invokeMethod(dialog, "close");
            // Waiting for either outcome lets a restart request end the wait at once instead of
            // using up the full 60 seconds.
            QVERIFY(QTest::qWaitFor([&] { return made->lifecycle() == QLatin1String("running") || made->restartRequired(); },
                                    kEngineWaitMs));
            if (!made->restartRequired())
                break;
            qInfo("attempt %d: %s", attempt, qPrintable(made->backend.stateValue(QStringLiteral("error")).toString()));
            QVERIFY(attempt < 3);
            // The client goes first, so that no live backend watches its engine being killed. The
            // next attempt starts only when the old process is really gone.
            made.reset();
            ::kill(pid_t(m_enginePid), SIGKILL);
            QVERIFY(QTest::qWaitFor([this] { return !zolv::testing::processRuns(pid_t(m_enginePid)); }, kEngineWaitMs));
        }
        Desk &desk = *made;
        QSignalSpy &finished = *spy;
        // The same button starts and stops audio, so the second click waits until the state, too,
        // reports it as running.
        QTRY_VERIFY_WITH_TIMEOUT(desk.backend.stateValue(QStringLiteral("running")).toBool(), kEngineWaitMs);
        QMetaObject::invokeMethod(desk.item("audioToggleButton"), "clicked");
        QTRY_COMPARE_WITH_TIMEOUT(desk.lifecycle(), QStringLiteral("stopped"), kEngineWaitMs);

        const QString exported = m_home.filePath(QStringLiteral("desk.zolvpreset"));
        desk.answer = exported;
        QTRY_VERIFY_WITH_TIMEOUT(desk.backend.presetReady(), kEngineWaitMs);
        QVERIFY(desk.trigger("exportWorkspaceAction"));
        // Compared without waiting: the chooser is called while the menu signal is being
        // delivered.
        QCOMPARE(desk.asked.size(), 1);
        QCOMPARE(desk.asked.first().defaultName, QStringLiteral("Zolv-workspace.zolvpreset"));
        // While the file is handled the menu takes nothing new.
        QVERIFY2(desk.backend.presetSaving(), qPrintable(desk.backend.error()));
        QVERIFY(!desk.item("workspaceFilesButton")->property("enabled").toBool());
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, kEngineWaitMs);
        // Taking the entry out empties the spy, so the next wait for one entry counts the import
        // and not this export.
        QCOMPARE(finished.takeFirst(), (QVariantList{true, QString()}));
        const QJsonObject workspace = readDocument(exported);
        QCOMPARE(workspace.value("version").toInt(), 6);
        const QJsonObject routing = workspace.value("routing").toObject();
        QString routingError;
        QVERIFY2(zolv::session::validateWorkspaceRouting(routing, workspace.value("session").toObject(), routingError),
                 qPrintable(routingError));
        // The routing holds the server's devices the user chose.
        const QByteArray routingText = QJsonDocument(routing).toJson(QJsonDocument::Compact);
        // The routing may hold the device in readable or in Base64 form; either one is accepted.
        QVERIFY2(routingText.contains("speakers") || routingText.contains(endpointId("pulse:sink:speakers").toLatin1()),
                 routingText.constData());

        // The same workspace with its first channel renamed, imported through the menu.
        const QJsonObject session = preset_samples::withFirstChannelNamed(workspace.value("session").toObject(),
                                                                          QStringLiteral("导入的音乐"));
        // Only the session is replaced. The routing stays as exported, so the import leads back to
        // the same devices.
        QJsonObject changed = workspace;
        changed.insert("session", session);
        const QString imported = m_home.filePath(QStringLiteral("changed.zolvpreset"));
        QFile file(imported);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(changed).toJson(QJsonDocument::Compact));
        // Closing flushes the file, so the backend reads the whole document.
        file.close();
        desk.answer = imported;
        QTRY_VERIFY_WITH_TIMEOUT(desk.backend.audioMutationsEnabled() && !desk.backend.presetSaving(), kEngineWaitMs);
        QVERIFY(desk.trigger("importWorkspaceAction"));
        QCOMPARE(desk.asked.size(), 2);
        QCOMPARE(desk.asked.last().title, QStringLiteral("导入混合区配置"));
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, kEngineWaitMs);
        QVERIFY2(finished.first().at(0).toBool(), qPrintable(finished.first().at(1).toString()));
        // The finished signal does not prove that the new session has come back in a state, so the
        // comparison is polled.
        QTRY_COMPARE_WITH_TIMEOUT(QJsonObject::fromVariantMap(desk.backend.stateValue(QStringLiteral("session")).toMap()), session,
                                  kEngineWaitMs);

        // Exported again: the imported session, the same device routing.
        const QString again = m_home.filePath(QStringLiteral("again.zolvpreset"));
        desk.answer = again;
        // The import's result was read with first() and is still in the spy. Without clearing it,
        // the wait for one entry below would pass before the second export had finished.
        finished.clear();
        QTRY_VERIFY_WITH_TIMEOUT(desk.backend.presetReady(), kEngineWaitMs);
        QVERIFY(desk.trigger("exportWorkspaceAction"));
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, kEngineWaitMs);
        QCOMPARE(finished.takeFirst(), (QVariantList{true, QString()}));
        const QJsonObject second = readDocument(again);
        QCOMPARE(second.value("session").toObject(), session);
        QCOMPARE(second.value("routing").toObject(), routing);
    }
};

} // namespace test_preset_files_sound_server

QTEST_MAIN(test_preset_files_sound_server::TestPresetFilesSoundServer)
#include "test_preset_files_sound_server.moc"
