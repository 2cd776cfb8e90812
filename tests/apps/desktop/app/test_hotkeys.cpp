// The shortcut bindings (defaults, edits, refusals, reset, kept in the settings) and what each
// action does to the Backend.

#include "apps/desktop/app/hotkeys.h"
#include "backend_link.h"

#include <QKeyEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace test_hotkeys {

using zolv::desktop::Backend;
using zolv::desktop::Hotkeys;

namespace {

QVariantMap bindingOf(const Hotkeys &hotkeys, const QString &action)
{
    for (const QVariant &entry : hotkeys.bindings()) {
        if (entry.toMap().value(QStringLiteral("action")) == action)
            return entry.toMap();
    }
    return {};
}

} // namespace

class TestHotkeys : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_home;

private slots:
    void initTestCase()
    {
        QVERIFY(prepareBackendHome(m_home));
        QSettings::setDefaultFormat(QSettings::IniFormat);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_home.filePath(QStringLiteral("settings")));
    }

    void cleanup()
    {
        QSettings().remove(QStringLiteral("hotkeys"));
    }

    void defaultsInTheirOrder()
    {
        const Hotkeys hotkeys(false);
        QStringList actions;
        for (const QVariant &entry : hotkeys.bindings())
            actions.append(entry.toMap().value(QStringLiteral("action")).toString());
        QStringList expected{"panic", "micMute", "previewToggle", "floating", "audioToggle", "show", "effectsStop", "audioStop"};
        for (int effect = 0; effect < 32; ++effect)
            expected.append(QStringLiteral("effect%1").arg(effect));
        QCOMPARE(actions, expected);
        QCOMPARE(hotkeys.sequence(QStringLiteral("panic")), QStringLiteral("F1"));
        QCOMPARE(hotkeys.sequence(QStringLiteral("micMute")), QStringLiteral("F2"));
        QCOMPARE(hotkeys.sequence(QStringLiteral("previewToggle")), QStringLiteral("F3"));
        QCOMPARE(hotkeys.sequence(QStringLiteral("floating")), QStringLiteral("F4"));
        QCOMPARE(hotkeys.sequence(QStringLiteral("audioToggle")), QStringLiteral("F6"));
        QCOMPARE(bindingOf(hotkeys, QStringLiteral("panic")).value(QStringLiteral("title")).toString(), QStringLiteral("静音 / 恢复"));
        // The first twelve sound effects on Alt with the digits, minus and equals; the rest unbound.
        const QStringList effectKeys{"Alt+1", "Alt+2", "Alt+3", "Alt+4", "Alt+5", "Alt+6", "Alt+7", "Alt+8", "Alt+9", "Alt+0", "Alt+-", "Alt+="};
        for (int effect = 0; effect < 32; ++effect)
            QCOMPARE(hotkeys.sequence(QStringLiteral("effect%1").arg(effect)), effect < 12 ? effectKeys.at(effect) : QString());
        QCOMPARE(bindingOf(hotkeys, QStringLiteral("effect0")).value(QStringLiteral("title")).toString(), QStringLiteral("音效 1"));
        QCOMPARE(bindingOf(hotkeys, QStringLiteral("effect31")).value(QStringLiteral("title")).toString(), QStringLiteral("音效 32"));
    }

    void editsAreCheckedKeptAndReset_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("sequence");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("refused");
        QTest::newRow("new key") << "micMute" << "Alt+M" << "Alt+M" << false;
        QTest::newRow("spaces trimmed") << "show" << " Ctrl+Shift+Z " << "Ctrl+Shift+Z" << false;
        QTest::newRow("cleared") << "floating" << "" << "" << false;
        QTest::newRow("taken by another action") << "micMute" << "F1" << "F2" << true;
        QTest::newRow("not a key") << "micMute" << "Ctrl+Foo" << "F2" << true;
        QTest::newRow("unknown action") << "launchRockets" << "F9" << "" << true;
        QTest::newRow("sound effect") << "effect20" << "Alt+T" << "Alt+T" << false;
        QTest::newRow("sound effect key taken") << "effect20" << "Alt+1" << "" << true;
        QTest::newRow("no such sound effect") << "effect32" << "Alt+T" << "" << true;
    }

    void editsAreCheckedKeptAndReset()
    {
        QFETCH(QString, action);
        QFETCH(QString, sequence);
        QFETCH(QString, stored);
        QFETCH(bool, refused);
        {
            Hotkeys hotkeys(false);
            QSignalSpy changed(&hotkeys, &Hotkeys::changed);
            hotkeys.setBinding(action, sequence);
            QCOMPARE(changed.count(), 1);
            QCOMPARE(hotkeys.error().isEmpty(), !refused);
            QCOMPARE(hotkeys.sequence(action), stored);
        }
        // Kept for the next start, and gone after a reset.
        Hotkeys next(false);
        QCOMPARE(next.sequence(action), stored);
        next.resetDefaults();
        QCOMPARE(next.sequence(QStringLiteral("micMute")), QStringLiteral("F2"));
        QCOMPARE(next.sequence(QStringLiteral("floating")), QStringLiteral("F4"));
        QVERIFY(next.error().isEmpty());
    }

    void actionsReachTheBackend_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("op");
        QTest::addColumn<QJsonObject>("args");
        QTest::newRow("panic mutes the output") << "panic" << "set"
                                                << QJsonObject{{QStringLiteral("path"), QStringLiteral("outputMuted")}, {QStringLiteral("value"), true}};
        QTest::newRow("microphone") << "micMute" << "set"
                                    << QJsonObject{{QStringLiteral("path"), QStringLiteral("micMuted")}, {QStringLiteral("value"), true}};
        QTest::newRow("preview") << "previewToggle" << "previewMute" << QJsonObject{{QStringLiteral("muted"), true}};
        QTest::newRow("stop effects") << "effectsStop" << "effectsStop" << QJsonObject();
        QTest::newRow("stop audio") << "audioStop" << "stop" << QJsonObject();
        QTest::newRow("unknown") << "dance" << "" << QJsonObject();
    }

    void actionsReachTheBackend()
    {
        QFETCH(QString, action);
        QFETCH(QString, op);
        QFETCH(QJsonObject, args);
        Link link;
        QVERIFY(link.connect());
        zolv::desktop::runHotkeyAction(&link.backend, action);
        if (op.isEmpty()) {
            QVERIFY(link.peer.readLine(200).isEmpty());
            return;
        }
        const QJsonObject request = link.peer.readRequest();
        QCOMPARE(request.value(QStringLiteral("op")).toString(), op);
        QCOMPARE(request.value(QStringLiteral("args")).toObject(), args);
    }

    void windowActionsAreSignalled()
    {
        Backend backend;
        QSignalSpy shown(&backend, &Backend::showMainRequested);
        QSignalSpy floating(&backend, &Backend::toggleFloatingRequested);
        zolv::desktop::runHotkeyAction(&backend, QStringLiteral("show"));
        zolv::desktop::runHotkeyAction(&backend, QStringLiteral("floating"));
        QCOMPARE(shown.count(), 1);
        QCOMPARE(floating.count(), 1);
    }

    void windowKeysPressAndRelease_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("binding");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::newRow("function key") << "micMute" << "" << int(Qt::Key_F2) << int(Qt::NoModifier);
        QTest::newRow("combination") << "show" << "Alt+T" << int(Qt::Key_T) << int(Qt::AltModifier);
        QTest::newRow("sound effect") << "effect10" << "" << int(Qt::Key_Minus) << int(Qt::AltModifier);
        QTest::newRow("unbound key") << "" << "" << int(Qt::Key_F9) << int(Qt::NoModifier);
        QTest::newRow("modifier missing") << "" << "Alt+T" << int(Qt::Key_T) << int(Qt::NoModifier);
    }

    // A bound key pressed in a window of the program presses its action once, however long it is
    // held, and releases it when let go, even after its modifier.
    void windowKeysPressAndRelease()
    {
        QFETCH(QString, action);
        QFETCH(QString, binding);
        QFETCH(int, key);
        QFETCH(int, modifiers);
        Hotkeys hotkeys(false);
        if (!binding.isEmpty())
            hotkeys.setBinding(QStringLiteral("show"), binding);
        hotkeys.watchApplicationKeys();
        QSignalSpy pressed(&hotkeys, &Hotkeys::activated);
        QSignalSpy released(&hotkeys, &Hotkeys::released);
        QWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QKeyEvent press(QEvent::KeyPress, key, Qt::KeyboardModifiers(modifiers));
        QCoreApplication::sendEvent(&window, &press);
        QKeyEvent repeat(QEvent::KeyPress, key, Qt::KeyboardModifiers(modifiers), QString(), true);
        QCoreApplication::sendEvent(&window, &repeat);
        QKeyEvent letGo(QEvent::KeyRelease, key, Qt::NoModifier);
        QCoreApplication::sendEvent(&window, &letGo);
        if (action.isEmpty()) {
            QCOMPARE(pressed.count(), 0);
            QCOMPARE(released.count(), 0);
            return;
        }
        QCOMPARE(pressed.count(), 1);
        QCOMPARE(pressed.at(0).at(0).toString(), action);
        QCOMPARE(released.count(), 1);
        QCOMPARE(released.at(0).at(0).toString(), action);
    }

    // A plain key typed into a text field stays text; the same key elsewhere is the shortcut.
    void plainKeysTypedIntoTextStayText()
    {
        Hotkeys hotkeys(false);
        hotkeys.setBinding(QStringLiteral("show"), QStringLiteral("T"));
        hotkeys.watchApplicationKeys();
        QSignalSpy pressed(&hotkeys, &Hotkeys::activated);
        QQmlEngine engine;
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nWindow { visible: true; width: 200; height: 60\n"
                          "  property alias typed: field.text\n  TextInput { id: field; anchors.fill: parent; focus: true } }",
                          QUrl());
        std::unique_ptr<QObject> root(component.create());
        auto *window = qobject_cast<QQuickWindow *>(root.get());
        QVERIFY2(window, qPrintable(component.errorString()));
        window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window));
        QTest::keyClick(window, Qt::Key_T);
        QCOMPARE(pressed.count(), 0);
        QCOMPARE(root->property("typed").toString(), QStringLiteral("t"));
        // A function key still acts while typing.
        QTest::keyClick(window, Qt::Key_F1);
        QCOMPARE(pressed.count(), 1);
        QCOMPARE(pressed.at(0).at(0).toString(), QStringLiteral("panic"));
    }
};

} // namespace test_hotkeys

QTEST_MAIN(test_hotkeys::TestHotkeys)
#include "test_hotkeys.moc"
