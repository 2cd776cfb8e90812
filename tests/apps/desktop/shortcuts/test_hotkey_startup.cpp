// Start-up of the hotkeys: stored shortcuts of earlier versions brought up to the current defaults,
// the backup of the old sound keys, the user's shortcuts registered first, the reserve shortcut of
// the emergency mute, and a store that cannot be written.

#include "hotkeys_fixture.h"
#include "platform/host/hotkeys/global_hotkeys.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace test_hotkey_startup {

using namespace hotkeys_fixture;
using namespace zolv::platform::host;

// Each test seeds the settings store, builds a HotkeysUnderTest and then compares three things:
// the sequence the object reports, the text left in the store, and the registrations tried on the
// scripted host. The migration is checked straight after construction, so store() has to run
// before the fixture is built. The tests share one INI store in a temporary folder. The cleanup
// after each test and each data row points the settings back at that folder and empties it, so no
// test sees the shortcuts of the one before.
class TestHotkeyStartup : public QObject
{
    Q_OBJECT

private:
    // Removes the folder when the test object goes, so stored shortcuts do not outlive the run.
    QTemporaryDir m_home;

private slots:
    void initTestCase()
    {
        // A default-constructed QSettings picks its file from these two names. The INI default
        // format is needed too, because setPath() does not redirect the native format on every
        // platform.
        QCoreApplication::setOrganizationName(QStringLiteral("ZolvTest"));
        QCoreApplication::setApplicationName(QStringLiteral("hotkeys"));
        QSettings::setDefaultFormat(QSettings::IniFormat);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_home.path());
    }

    void cleanup()
    {
        // A test that fails halfway can leave the settings pointing at an unusable path. The path
        // is therefore restored before clearing, otherwise clearStore() would work on the wrong
        // place.
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_home.path());
        clearStore();
    }

    void migration_data()
    {
        // The column storedAfter is a QVariant rather than a text, so that a missing key (invalid
        // variant) and a key stored with empty text count as different results.
        QTest::addColumn<QVariantMap>("before");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("applied");
        QTest::addColumn<QVariant>("storedAfter");
        // Builds a store with two keys: state(0, "panic", "F9") gives hotkeys/defaultsVersion = 0
        // and hotkeys/panic = F9.
        const auto state = [](int version, const char *action, const QVariant &value) {
            return QVariantMap{{QStringLiteral("hotkeys/defaultsVersion"), version}, {QStringLiteral("hotkeys/") + QLatin1String(action), value}};
        };
        // At version 0 the shipped keys of earlier generations are recognised for each action and
        // replaced. Both F11 and F9 on previewToggle end as F3.
        QTest::newRow("v0 first-generation panic") << state(0, "panic", "Ctrl+Shift+F9") << "panic" << "F1" << QVariant("F1");
        QTest::newRow("v0 second-generation preview") << state(0, "previewToggle", "F11") << "previewToggle" << "F3" << QVariant("F3");
        QTest::newRow("v0 first-generation preview") << state(0, "previewToggle", "F9") << "previewToggle" << "F3" << QVariant("F3");
        // An empty text at version 0 counts as "never set" and gets the default, unlike the
        // cleared sound at version 4 further down, which stays empty.
        QTest::newRow("v0 empty microphone") << state(0, "micMute", "") << "micMute" << "F2" << QVariant("F2");
        // Ctrl+F7 is not an old default of this action, so it is kept as the user's choice, while
        // F12 in the next row is one and becomes F4.
        QTest::newRow("v0 user's mini bar key") << state(0, "floating", "Ctrl+F7") << "floating" << "Ctrl+F7" << QVariant("Ctrl+F7");
        QTest::newRow("v0 old mini bar key") << state(0, "floating", "F12") << "floating" << "F4" << QVariant("F4");
        QTest::newRow("v0 empty audio key") << state(0, "audioToggle", "") << "audioToggle" << "F6" << QVariant("F6");
        QTest::newRow("v0 first-generation audio key") << state(0, "audioToggle", "F10") << "audioToggle" << "F6" << QVariant("F6");
        // F9 is replaced on previewToggle at version 0 but kept on panic at version 1, so the
        // replacement depends on both the action and the stored version.
        QTest::newRow("v1 keeps F9 on panic") << state(1, "panic", "F9") << "panic" << "F9" << QVariant("F9");
        // The same F5 is moved to F6 at version 3 and left alone at version 4. Once the store is
        // at 4, F5 can only be there because somebody chose it.
        QTest::newRow("v3 F5 audio key") << state(3, "audioToggle", "F5") << "audioToggle" << "F6" << QVariant("F6");
        QTest::newRow("v4 F5 audio key stays") << state(4, "audioToggle", "F5") << "audioToggle" << "F5" << QVariant("F5");
        // Two blanks on the emergency mute are replaced by F1 even at the current version, and the
        // store is corrected as well. Sound effects have no such rule.
        QTest::newRow("v4 blank panic") << state(4, "panic", "  ") << "panic" << "F1" << QVariant("F1");
        QTest::newRow("v4 cleared sound") << state(4, "effect2", "") << "effect2" << "" << QVariant("");
        // Moving from version 2 to 3 overwrites even a sound key the user picked, which is why the
        // old keys are backed up first. From version 3 on, Alt+Q survives.
        QTest::newRow("v2 sound keys rewritten") << state(2, "effect0", "Alt+Q") << "effect0" << "Alt+1" << QVariant("Alt+1");
        QTest::newRow("v3 sound key kept") << state(3, "effect0", "Alt+Q") << "effect0" << "Alt+Q" << QVariant("Alt+Q");
    }

    void migration()
    {
        QFETCH(QVariantMap, before);
        QFETCH(QString, action);
        QFETCH(QString, applied);
        QFETCH(QVariant, storedAfter);
        store(before);
        HotkeysUnderTest under;
        QCOMPARE(under.sequence(action), applied);
        // Checked next to the reported sequence, because a replacement made in memory alone would
        // be lost at the next start.
        QCOMPARE(stored(QStringLiteral("hotkeys/") + action), storedAfter);
        // Whatever version a row starts from, the store must end at 4, or the replacements would
        // run again on the following start.
        QCOMPARE(stored(QStringLiteral("hotkeys/defaultsVersion")).toInt(), 4);
        QVERIFY2(under.hotkeys->error().isEmpty(), qPrintable(under.hotkeys->error()));
    }

    // The user's own shortcuts are registered before the defaults, whatever their place in the list.
    void customShortcutsFirst()
    {
        // Both values differ from the defaults, and their actions lie apart in the list, with
        // others before them that still have their defaults.
        store({{QStringLiteral("hotkeys/defaultsVersion"), 4}, {QStringLiteral("hotkeys/effect5"), QStringLiteral("Alt+Q")},
               {QStringLiteral("hotkeys/floating"), QStringLiteral("Ctrl+F7")}});
        HotkeysUnderTest under;
        const auto attempts = under.host->attempts();
        QVERIFY(attempts.size() >= 2);
        // Function keys count up from 0x70 for F1, so F7 is 0x70 + 6 = 0x76. The two user
        // shortcuts keep their list order between themselves: floating comes before effect5.
        QCOMPARE(attempts.at(0).virtualKey, 0x76); // Ctrl+F7, list position 4
        QCOMPARE(attempts.at(1).virtualKey, int('Q'));
        QCOMPARE(attempts.at(2).virtualKey, 0x70); // then the defaults in list order
        QCOMPARE(under.hotkeyId(QStringLiteral("floating")), 100);
    }

    // A user's shortcut on another action takes the emergency mute's key: the mute falls back to
    // the reserve shortcut, says so, and keeps its own for the next start.
    void emergencyMuteFallsBack()
    {
        // No key is stored for panic, so its default F1 meets the user's F1 on micMute. The user's
        // shortcut is registered first and wins.
        store({{QStringLiteral("hotkeys/defaultsVersion"), 4}, {QStringLiteral("hotkeys/micMute"), QStringLiteral("F1")}});
        HotkeysUnderTest under;
        QCOMPARE(under.sequence(QStringLiteral("micMute")), QStringLiteral("F1"));
        QCOMPARE(under.sequence(QStringLiteral("panic")), QStringLiteral("Ctrl+Alt+Shift+F12"));
        QCOMPARE(under.hotkeys->error(), QStringLiteral("此快捷键已用于 麦克风静音；紧急静音实际快捷键为 Ctrl+Alt+Shift+F12"));
        // The store holds F1 while sequence() reports the reserve. Code that saves what sequence()
        // returns would make the fallback permanent.
        QCOMPARE(stored(QStringLiteral("hotkeys/panic")).toString(), QStringLiteral("F1"));
        QVERIFY(under.hotkeys->emergencyAvailable());
        // The registration is looked up by id, so its place among the others does not matter. The
        // modifiers must match exactly, including the no-repeat flag; the key 0x7B is F12 (0x70 +
        // 11).
        bool reserveRegistered = false;
        for (const auto &registration : under.host->registrations())
            reserveRegistered |= registration.id == under.hotkeyId(QStringLiteral("panic")) && registration.virtualKey == 0x7B
                                 && registration.modifiers == (kHotkeyModNoRepeat | kHotkeyModAlt | kHotkeyModControl | kHotkeyModShift);
        QVERIFY(reserveRegistered);
    }

    // Takes both keys of the emergency mute away: F1, which is 0x70 without modifiers, and the
    // reserve Ctrl+Alt+Shift+F12. The callback scripts the host before the hotkeys try to
    // register.
    void emergencyMuteWithoutAnyKey()
    {
        HotkeysUnderTest under(true, [](ScriptedGlobalHotkeys &host) {
            host.takeCombination(0, 0x70);
            host.takeCombination(kHotkeyModAlt | kHotkeyModControl | kHotkeyModShift, 0x7B);
        });
        QVERIFY(!under.hotkeys->emergencyAvailable());
        // The message names the reserve, the last key tried, and not F1. Just its beginning is
        // compared, so more text may follow.
        QVERIFY(under.hotkeys->error().startsWith(QStringLiteral("快捷键 Ctrl+Alt+Shift+F12 被占用或不可用，尚未注册成功")));
        // An invalid variant means that nothing was written for panic. When the fallback succeeds,
        // as in the test above, F1 is stored.
        QCOMPARE(stored(QStringLiteral("hotkeys/panic")), QVariant());
    }

    // The backup of the old sound keys: written once, with the version it was found at.
    void backupOfTheOldSoundKeys()
    {
        // Covers the three states a sound key can have before the backup: effect0 holds a text,
        // effect11 is present but empty, and effect1 is absent.
        store({{QStringLiteral("hotkeys/defaultsVersion"), 2}, {QStringLiteral("hotkeys/effect0"), QStringLiteral("Alt+Q")},
               {QStringLiteral("hotkeys/effect11"), QString()}});
        {
            // The inner scope ends this object before the store is changed for the second start.
            HotkeysUnderTest under;
            QCOMPARE(under.sequence(QStringLiteral("effect0")), QStringLiteral("Alt+1"));
        }
        QCOMPARE(stored(QStringLiteral("hotkeys/migrationV3Backup/complete")).toBool(), true);
        // The backup keeps 2, the version found at the start, although the live version has moved
        // on to 4.
        QCOMPARE(stored(QStringLiteral("hotkeys/migrationV3Backup/defaultsVersion")).toInt(), 2);
        QCOMPARE(stored(QStringLiteral("hotkeys/migrationV3Backup/effect0")).toString(), QStringLiteral("Alt+Q"));
        // An empty text was stored, so an empty text is backed up. The absent effect1 on the next
        // line must stay absent, so a restore can tell "cleared" from "never set".
        QCOMPARE(stored(QStringLiteral("hotkeys/migrationV3Backup/effect11")), QVariant(QString()));
        QCOMPARE(stored(QStringLiteral("hotkeys/migrationV3Backup/effect1")), QVariant());
        // Back at version 2 with the backup complete: no second backup, the sound keys rewritten.
        store({{QStringLiteral("hotkeys/defaultsVersion"), 2}, {QStringLiteral("hotkeys/effect0"), QStringLiteral("Alt+W")}});
        {
            HotkeysUnderTest under;
            QCOMPARE(under.sequence(QStringLiteral("effect0")), QStringLiteral("Alt+1"));
        }
        // Still Alt+Q and not Alt+W: the complete flag keeps the second start from overwriting the
        // first backup.
        QCOMPARE(stored(QStringLiteral("hotkeys/migrationV3Backup/effect0")).toString(), QStringLiteral("Alt+Q"));
        QCOMPARE(stored(QStringLiteral("hotkeys/defaultsVersion")).toInt(), 4);
    }

    // With nothing to save, the backup still gets its complete flag and version, but no sound
    // keys. The defaults are then stored as on any other start.
    void firstStartWithAnEmptyStore()
    {
        {
            HotkeysUnderTest under;
        }
        // The keys are listed straight from the store, so an unexpected extra entry in the backup
        // fails the test too.
        QSettings settings;
        QStringList backup;
        for (const QString &key : settings.allKeys()) {
            if (key.startsWith(QLatin1String("hotkeys/migrationV3Backup/")))
                backup.append(key);
        }
        // Sorted so that the comparison does not depend on the order in which QSettings lists its
        // keys.
        backup.sort();
        QCOMPARE(backup, (QStringList{"hotkeys/migrationV3Backup/complete", "hotkeys/migrationV3Backup/defaultsVersion"}));
        // The twelve built-in sound keys run from effect0 to effect11, so effect9 has Alt+0 and
        // effect12 has no text.
        QCOMPARE(stored(QStringLiteral("hotkeys/effect9")).toString(), QStringLiteral("Alt+0"));
        QCOMPARE(stored(QStringLiteral("hotkeys/effect12")).toString(), QString());
    }

    // The backup cannot be written: nothing applied, nothing registered, the version kept; a later
    // binding still fires once the store works again.
    void unwritableStoreStopsTheStart()
    {
        // An ordinary file stands where the settings path needs a folder. Creating anything below
        // it fails whatever rights the user running the test has.
        QFile blocker(m_home.filePath(QStringLiteral("not-a-folder")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        // setPath() affects QSettings objects created later, so it has to come before the hotkeys
        // are built.
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, blocker.fileName() + QStringLiteral("/settings"));
        HotkeysUnderTest under;
        QCOMPARE(under.hotkeys->error(),
                 QStringLiteral("无法保存旧音效快捷键备份，尚未应用新设置。请检查配置目录的写入权限或磁盘空间后重启 Zolv。"));
        QVERIFY(under.host->attempts().isEmpty());
        // The default is reported although it is not registered, so sequence() alone does not tell
        // whether a key works; active() does.
        QCOMPARE(under.sequence(QStringLiteral("panic")), QStringLiteral("F1"));
        QVERIFY(!under.active(QStringLiteral("panic")));
        QCOMPARE(stored(QStringLiteral("hotkeys/defaultsVersion")), QVariant());

        // The store is usable again, but the same object goes on without a restart. Setting one
        // binding must be enough to save, register and fire it.
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_home.path());
        QVERIFY(under.hotkeys->setBinding(QStringLiteral("micMute"), QStringLiteral("Ctrl+Alt+M")));
        QSignalSpy activated(under.hotkeys.get(), &Hotkeys::activated);
        QVERIFY(HotkeysUnderTest::press(under.hotkeyId(QStringLiteral("micMute"))));
        QCOMPARE(activated.count(), 1);
    }
};

} // namespace test_hotkey_startup

// Supplies main() with the application object. The include below brings in the moc code, which a
// Q_OBJECT class declared in a .cpp file needs.
QTEST_MAIN(test_hotkey_startup::TestHotkeyStartup)
#include "test_hotkey_startup.moc"
