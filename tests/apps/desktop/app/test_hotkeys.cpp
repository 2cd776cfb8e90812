// What each hotkey action does to the Backend, and the entry point's wiring of sound-effect
// actions to the effect shortcut router.

#include "apps/desktop/app/hotkey_actions.h"
#include "apps/desktop/shortcuts/effect_shortcut_router.h"
#include "apps/desktop/shortcuts/hotkeys.h"
#include "backend_link.h"

#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace test_hotkeys {

using zolv::desktop::Backend;
using zolv::desktop::EffectShortcutRouter;
using zolv::desktop::Hotkeys;

// Drives the hotkey functions directly, without real key presses. Requests to the engine are read
// back from the peer end of a Link, while signals of the Backend and the router are counted with
// spies.
class TestHotkeys : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_home;

private slots:
    void initTestCase()
    {
        QVERIFY(prepareBackendHome(m_home));
        // setPath() below covers the INI format only, so that format also has to be the default
        // for plainly constructed QSettings to land in the temporary home.
        QSettings::setDefaultFormat(QSettings::IniFormat);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_home.filePath(QStringLiteral("settings")));
    }

    void actionsReachTheBackend_data()
    {
        QTest::addColumn<QString>("action");
        // An empty "op" marks an action that must send no request; its "args" are then not looked
        // at.
        QTest::addColumn<QString>("op");
        QTest::addColumn<QJsonObject>("args");
        QTest::newRow("panic mutes the output") << "panic" << "set"
                                                << QJsonObject{{QStringLiteral("path"), QStringLiteral("outputMuted")}, {QStringLiteral("value"), true}};
        QTest::newRow("microphone") << "micMute" << "set"
                                    << QJsonObject{{QStringLiteral("path"), QStringLiteral("micMuted")}, {QStringLiteral("value"), true}};
        QTest::newRow("preview") << "previewToggle" << "previewMute" << QJsonObject{{QStringLiteral("muted"), true}};
        // Not hotkey actions of this program: they send nothing.
        QTest::newRow("stop effects") << "effectsStop" << "" << QJsonObject();
        QTest::newRow("stop audio") << "audioStop" << "" << QJsonObject();
        QTest::newRow("audio toggle is the window's") << "audioToggle" << "" << QJsonObject();
        QTest::newRow("unknown") << "dance" << "" << QJsonObject();
    }

    void actionsReachTheBackend()
    {
        QFETCH(QString, action);
        QFETCH(QString, op);
        QFETCH(QJsonObject, args);
        // A fresh link for each row keeps a mute set by one action from changing what the next row
        // sends.
        Link link;
        QVERIFY(link.connect());
        zolv::desktop::runHotkeyAction(&link.backend, action);
        if (op.isEmpty()) {
            // No request shows as an empty read, and the row ends here because there is nothing to
            // parse.
            QVERIFY(link.peer.readLine(200).isEmpty());
            return;
        }
        const QJsonObject request = link.peer.readRequest();
        QCOMPARE(request.value(QStringLiteral("op")).toString(), op);
        // The whole object is compared, so a surplus argument fails as well as a wrong value.
        QCOMPARE(request.value(QStringLiteral("args")).toObject(), args);
    }

    void windowActionsAreSignalled()
    {
        // No link is needed, since these actions are observed as signals of the Backend. "show"
        // must leave its spy at 0, while "floating" raises exactly one request.
        Backend backend;
        QSignalSpy shown(&backend, &Backend::showMainRequested);
        QSignalSpy floating(&backend, &Backend::toggleFloatingRequested);
        zolv::desktop::runHotkeyAction(&backend, QStringLiteral("show"));
        zolv::desktop::runHotkeyAction(&backend, QStringLiteral("floating"));
        QCOMPARE(shown.count(), 0);
        QCOMPARE(floating.count(), 1);
    }

    // Sound-effect actions press and release the router's global source; the rest go to the
    // Backend's handlers.
    void soundActionsReachTheRouter()
    {
        Backend backend;
        Hotkeys hotkeys(false);
        EffectShortcutRouter router;
        // Only ids 3 and 31 are known to the router, so a press of another index would start
        // nothing.
        router.rebuildFromEffects({QVariantMap{{QStringLiteral("id"), 3}}, QVariantMap{{QStringLiteral("id"), 31}}});
        zolv::desktop::connectHotkeys(&hotkeys, &backend, &router);
        QSignalSpy pressed(&router, &EffectShortcutRouter::activated);
        QSignalSpy released(&router, &EffectShortcutRouter::released);
        QSignalSpy floating(&backend, &Backend::toggleFloatingRequested);
        // Of the six names only "effect3" and "effect31" give a usable index: 32 is past the last,
        // "03" has a leading zero, and "effects" and "Effect3" do not fit the pattern. That makes
        // two activations, in the order sent.
        for (const char *action : {"effect3", "effect31", "effect32", "effect03", "effects", "Effect3"})
            emit hotkeys.activated(QString::fromLatin1(action));
        QCOMPARE(pressed.count(), 2);
        QCOMPARE(pressed.at(0).at(0).toInt(), 3);
        QCOMPARE(pressed.at(1).at(0).toInt(), 31);
        QCOMPARE(floating.count(), 0);
        emit hotkeys.released(QStringLiteral("effect3"));
        // Letting go of an action that is not a sound effect must not reach the router: id 31 is
        // still held, and the count stays at 1.
        emit hotkeys.released(QStringLiteral("floating"));
        QCOMPARE(released.count(), 1);
        QCOMPARE(released.at(0).at(0).toInt(), 3);
        emit hotkeys.activated(QStringLiteral("floating"));
        // A count of 1 also shows that the earlier release of "floating" did not toggle anything;
        // only the activation does.
        QCOMPARE(floating.count(), 1);
    }
};

} // namespace test_hotkeys

QTEST_MAIN(test_hotkeys::TestHotkeys)
#include "test_hotkeys.moc"
