// The shortcut bindings (defaults, edits, refusals, reset, kept in the settings) and what each
// action does to the Backend.

#include "apps/desktop/app/hotkeys.h"
#include "backend_link.h"

#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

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
        QCOMPARE(actions, (QStringList{"panic", "micMute", "previewToggle", "floating", "audioToggle", "show", "effectsStop", "audioStop"}));
        QCOMPARE(hotkeys.sequence(QStringLiteral("panic")), QStringLiteral("F1"));
        QCOMPARE(hotkeys.sequence(QStringLiteral("micMute")), QStringLiteral("F2"));
        QCOMPARE(hotkeys.sequence(QStringLiteral("previewToggle")), QStringLiteral("F3"));
        QCOMPARE(hotkeys.sequence(QStringLiteral("floating")), QStringLiteral("F4"));
        QCOMPARE(hotkeys.sequence(QStringLiteral("audioToggle")), QStringLiteral("F6"));
        QCOMPARE(bindingOf(hotkeys, QStringLiteral("panic")).value(QStringLiteral("title")).toString(), QStringLiteral("静音 / 恢复"));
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
};

QTEST_GUILESS_MAIN(TestHotkeys)
#include "test_hotkeys.moc"
