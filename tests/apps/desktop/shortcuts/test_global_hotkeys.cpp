// The global hotkeys over the scripted host: registrations and their refusals, the stored
// shortcuts, presses and releases, the effects switch, the defaults, and a store that cannot be
// written.

#include "hotkeys_fixture.h"
#include "platform/host/hotkeys/global_hotkeys.h"
#include "recording_window.h"
#include "platform/host/hotkeys/xkb_keyboard_layout.h"

#include <QFile>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

namespace test_global_hotkeys {

using namespace hotkeys_fixture;
using namespace zolv::platform::host;

// The tests share one settings store through the process-wide defaults of QSettings. Each builds
// its own Hotkeys with a new scripted host, so ids start at 100 again, and cleanup() empties the
// store in between.
class TestGlobalHotkeys : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_home;

    // setPath() affects only QSettings objects created afterwards. The test of the unwritable
    // store relies on Hotkeys opening its settings anew when it saves.
    void useStore(const QString &folder)
    {
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder);
    }

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("ZolvTest"));
        QCoreApplication::setApplicationName(QStringLiteral("hotkeys"));
        // The helpers use QSettings() without arguments, which takes its names and format from
        // these defaults. The format has to be the INI one, since useStore() redirects only that
        // format.
        QSettings::setDefaultFormat(QSettings::IniFormat);
        useStore(m_home.path());
    }

    void cleanup()
    {
        // The path comes first: unwritableStoreRefusesTheChange() leaves it pointing at a place
        // that cannot be written, and clearing before the switch would miss the store the next
        // test reads. This runs after each data row as well, also after a failed one.
        useStore(m_home.path());
        clearStore();
    }

    // A first start registers the five fixed actions and the first twelve sound effects, in list
    // order from id 100, each without repeats; the rest have no shortcut.
    void firstStartRegistersTheDefaults()
    {
        HotkeysUnderTest under;
        const QList<ScriptedGlobalHotkeys::Registration> attempts = under.host->attempts();
        // 5 fixed actions plus 12 sounds. They use the ids 100 to 116, so the next attempt in any
        // test gets 117.
        QCOMPARE(attempts.size(), 17);
        const QStringList fixed{"F1", "F2", "F3", "F4", "F6"};
        // Windows virtual key codes: F1 is 0x70 and F6 is 0x75. F5, 0x74, is left out because no
        // default uses it.
        const int functionKeys[] = {0x70, 0x71, 0x72, 0x73, 0x75};
        for (int index = 0; index < 5; ++index) {
            QCOMPARE(attempts.at(index).id, 100 + index);
            QCOMPARE(attempts.at(index).modifiers, kHotkeyModNoRepeat);
            QCOMPARE(attempts.at(index).virtualKey, functionKeys[index]);
        }
        // Digits have their character code as key code; 0xBD is the minus key and 0xBB the key of
        // "=", which belongs to effect11.
        const int effectKeys[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9', '0', 0xBD, 0xBB};
        for (int index = 0; index < 12; ++index) {
            // The id of a default sound is 105 plus its number: effect0 has 105, effect11 has 116.
            QCOMPARE(attempts.at(5 + index).id, 105 + index);
            QCOMPARE(attempts.at(5 + index).modifiers, kHotkeyModAlt | kHotkeyModNoRepeat);
            QCOMPARE(attempts.at(5 + index).virtualKey, effectKeys[index]);
        }
        QCOMPARE(under.sequence(QStringLiteral("effect11")), QStringLiteral("Alt+="));
        QCOMPARE(under.sequence(QStringLiteral("effect12")), QString());
        QVERIFY(under.active(QStringLiteral("panic")));
        QVERIFY(!under.active(QStringLiteral("effect12")));
        QVERIFY(under.hotkeys->emergencyAvailable());
        QVERIFY(under.hotkeys->error().isEmpty());
        const QVariantMap panic = under.binding(QStringLiteral("panic"));
        QCOMPARE(panic.value(QStringLiteral("title")).toString(), QStringLiteral("静音 / 恢复"));
        QCOMPARE(panic.value(QStringLiteral("scope")).toString(), QStringLiteral("global"));
        // Action names count from 0 and titles from 1, so effect31 is titled 32.
        QCOMPARE(under.binding(QStringLiteral("effect31")).value(QStringLiteral("title")).toString(), QStringLiteral("音效 32"));
        // 5 fixed actions and 32 sounds, effect0 to effect31. Actions without a shortcut are
        // listed too.
        QCOMPARE(under.hotkeys->bindings().size(), 37);
    }

    void bindingRegistersAndStores()
    {
        HotkeysUnderTest under;
        // Taken before the change, because the action gets a new id with its new registration.
        const int oldId = under.hotkeyId(QStringLiteral("micMute"));
        QSignalSpy changed(under.hotkeys.get(), &Hotkeys::changed);
        QVERIFY(under.hotkeys->setBinding(QStringLiteral("micMute"), QStringLiteral("Ctrl+Alt+M")));
        const ScriptedGlobalHotkeys::Registration last = under.host->attempts().constLast();
        // The first id after the 17 defaults; the id of the replaced registration is not used
        // again.
        QCOMPARE(last.id, 117);
        QCOMPARE(last.modifiers, kHotkeyModControl | kHotkeyModAlt | kHotkeyModNoRepeat);
        QCOMPARE(last.virtualKey, 0x4D);
        QVERIFY(!under.host->isLive(oldId));
        QVERIFY(under.host->isLive(117));
        QCOMPARE(stored(QStringLiteral("hotkeys/micMute")).toString(), QStringLiteral("Ctrl+Alt+M"));
        QCOMPARE(changed.count(), 1);
        // The same again: accepted, nothing registered, nothing emitted.
        const qsizetype attempts = under.host->attempts().size();
        // The spaces around the text are dropped before the comparison, so this counts as the
        // binding already in force.
        QVERIFY(under.hotkeys->setBinding(QStringLiteral("micMute"), QStringLiteral(" Ctrl+Alt+M ")));
        QCOMPARE(under.host->attempts().size(), attempts);
        QCOMPARE(changed.count(), 1);
        // An action outside the table: false, no message, no signal.
        QVERIFY(!under.hotkeys->setBinding(QStringLiteral("show"), QStringLiteral("F9")));
        // The count stays at 1 here, whereas a refusal for a known action emits the signal, as
        // refusals() checks.
        QCOMPARE(changed.count(), 1);
        QVERIFY(under.hotkeys->error().isEmpty());
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("message");
        QTest::newRow("clearing the emergency mute") << "panic" << "" << "紧急静音快捷键不能清空，请先设置一个可用的替代快捷键";
        // Blank text is treated like empty text, that is as a request to clear the shortcut.
        QTest::newRow("blank emergency mute") << "panic" << "  " << "紧急静音快捷键不能清空，请先设置一个可用的替代快捷键";
        QTest::newRow("taken by another action") << "previewToggle" << "F1" << "此快捷键已用于 静音 / 恢复";
        // Alt+1 is the default of effect0, and the message names its holder by title, hence sound
        // 1.
        QTest::newRow("taken by a sound") << "effect20" << "Alt+1" << "此快捷键已用于 音效 1";
        QTest::newRow("letter alone, fixed action") << "micMute" << "T" << "请输入单个快捷键，例如 Ctrl+Shift+F9；字母或数字必须带修饰键";
        QTest::newRow("no such key") << "micMute" << "Ctrl+Home" << "请输入单个快捷键，例如 Ctrl+Shift+F9；字母或数字必须带修饰键";
        // The same mistake gets another message for a sound than for a fixed action: the sounds
        // are told to add Alt.
        QTest::newRow("letter alone, sound") << "effect20" << "T" << "普通字母、数字和符号不能单独注册为全局音效键；请使用 Alt+按键，例如 Alt+T。";
        QTest::newRow("digit alone, sound") << "effect20" << "7" << "普通字母、数字和符号不能单独注册为全局音效键；请使用 Alt+按键，例如 Alt+T。";
        // A comma separates several combinations in one key sequence; a shortcut may hold only
        // one.
        QTest::newRow("two combinations, sound") << "effect20" << "Ctrl+A, Ctrl+B" << "请输入 Alt+按键，例如 Alt+T；普通字符不能单独用作全局快捷键";
        QTest::newRow("Space alone, sound") << "effect20" << "Space" << "请输入 Alt+按键，例如 Alt+T；普通字符不能单独用作全局快捷键";
    }

    // A refusal names its reason, emits once and leaves the record as it was.
    void refusals()
    {
        QFETCH(QString, action);
        QFETCH(QString, text);
        QFETCH(QString, message);
        HotkeysUnderTest under;
        // The whole record is kept, so the comparison below covers the shortcut text and the
        // active flag alike.
        const QVariantMap before = under.binding(action);
        const qsizetype attempts = under.host->attempts().size();
        QSignalSpy changed(under.hotkeys.get(), &Hotkeys::changed);
        QVERIFY(!under.hotkeys->setBinding(action, text));
        QCOMPARE(under.hotkeys->error(), message);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(under.binding(action), before);
        // These refusals are decided before the host is asked: no attempt is made and no id is
        // used up.
        QCOMPARE(under.host->attempts().size(), attempts);
        // A later success removes the message.
        QVERIFY(under.hotkeys->setBinding(action, QStringLiteral("Ctrl+Alt+F11")));
        // The success above holds for the emergency mute as well: it may move to another shortcut,
        // only clearing it is refused.
        QVERIFY(under.hotkeys->error().isEmpty());
    }

    // Held by another program: refused; a working shortcut stays working; every attempt uses an id.
    void combinationsHeldElsewhere()
    {
        // The preparation runs before Hotkeys is constructed. No default uses Alt+T, so the start
        // itself meets no conflict.
        HotkeysUnderTest under(true, [](ScriptedGlobalHotkeys &host) { host.takeCombination(kHotkeyModAlt, 'T'); });
        QVERIFY(!under.hotkeys->setBinding(QStringLiteral("effect20"), QStringLiteral("Alt+T")));
        // The action had no shortcut before, so the message says that nothing is registered yet.
        // Further down, with Alt+Y in place, it says that the old setting is kept.
        QCOMPARE(under.hotkeys->error(), QStringLiteral("快捷键 Alt+T 被占用或不可用，尚未注册成功"));
        QCOMPARE(under.host->attempts().constLast().id, 117);
        QVERIFY(under.hotkeys->setBinding(QStringLiteral("effect20"), QStringLiteral("Alt+Y")));
        // The failed attempt used up 117, so the successful one has 118. The next failure takes
        // another id and leaves 118 registered.
        QCOMPARE(under.hotkeyId(QStringLiteral("effect20")), 118);
        QVERIFY(!under.hotkeys->setBinding(QStringLiteral("effect20"), QStringLiteral("Alt+T")));
        QCOMPARE(under.hotkeys->error(), QStringLiteral("快捷键 Alt+T 被占用或不可用，原设置保留"));
        QCOMPARE(under.sequence(QStringLiteral("effect20")), QStringLiteral("Alt+Y"));
        QCOMPARE(stored(QStringLiteral("hotkeys/effect20")).toString(), QStringLiteral("Alt+Y"));
        QSignalSpy activated(under.hotkeys.get(), &Hotkeys::activated);
        // Pressing the old id shows that the registration still works, not only that its text is
        // still listed.
        QVERIFY(HotkeysUnderTest::press(118));
        QCOMPARE(activated.count(), 1);
        QCOMPARE(activated.at(0).at(0).toString(), QStringLiteral("effect20"));
        // Two messages at once: one line each, in list order.
        QVERIFY(!under.hotkeys->setBinding(QStringLiteral("micMute"), QStringLiteral("T")));
        // Messages are kept per action: the refusal for micMute does not replace the one still
        // standing for effect20, and the fixed action comes first in the list.
        QCOMPARE(under.hotkeys->error(), QStringLiteral("请输入单个快捷键，例如 Ctrl+Shift+F9；字母或数字必须带修饰键\n"
                                                        "快捷键 Alt+T 被占用或不可用，原设置保留"));
    }

    // The layout decides the defaults and refuses what it cannot type.
    void keyboardLayouts_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QString>("firstDefault");
        QTest::newRow("us") << "us" << "Alt+1";
        // On the French layout the digits need Shift, so the default for the same digit includes
        // it.
        QTest::newRow("fr") << "fr" << "Alt+Shift+1";
        QTest::newRow("de") << "de" << "Alt+1";
    }

    void keyboardLayouts()
    {
        QFETCH(QString, layout);
        QFETCH(QString, firstDefault);
        const auto keys = XkbKeyboardLayout::fromNames(layout);
        QVERIFY(keys);
        // Capturing by reference is fine because the constructor calls the function before it
        // returns. The layout has to be set by then, since the defaults are worked out from it.
        HotkeysUnderTest under(true, [&keys](ScriptedGlobalHotkeys &host) { host.setLayout(keys); });
        QCOMPARE(under.sequence(QStringLiteral("effect0")), firstDefault);
        QVERIFY(under.hotkeys->error().isEmpty());
        if (layout == QLatin1String("fr")) {
            // Without Shift that key types another character on this layout, so the text is
            // refused and not quietly changed.
            QVERIFY(!under.hotkeys->setBinding(QStringLiteral("effect20"), QStringLiteral("Alt+1")));
            QCOMPARE(under.hotkeys->error(),
                     QStringLiteral("当前键盘布局无法使用快捷键 Alt+1；请显式添加所需的 Shift 或选择其他组合键，原设置保留"));
        }
        if (layout == QLatin1String("de")) {
            // "=" is Shift+0 there: both texts name one key.
            QCOMPARE(under.sequence(QStringLiteral("effect11")), QStringLiteral("Alt+Shift+="));
            // Conflicts are found by key and modifiers, not by text: "=" and "0" share a key here,
            // so this meets the default of effect11, titled sound 12.
            QVERIFY(!under.hotkeys->setBinding(QStringLiteral("effect20"), QStringLiteral("Alt+Shift+0")));
            QCOMPARE(under.hotkeys->error(), QStringLiteral("此快捷键已用于 音效 12"));
        }
    }

    // One press, one activation; the release follows the keys within a poll; a second press of a
    // pressed action releases it first.
    void pressesAndReleases()
    {
        HotkeysUnderTest under;
        QSignalSpy activated(under.hotkeys.get(), &Hotkeys::activated);
        QSignalSpy released(under.hotkeys.get(), &Hotkeys::released);
        const int id = under.hotkeyId(QStringLiteral("effect0"));
        // The keys must count as held before the press arrives; otherwise the next poll would find
        // them up and report a release.
        under.host->holdKeys(kHotkeyModAlt, '1');
        QVERIFY(HotkeysUnderTest::press(id));
        QCOMPARE(activated.count(), 1);
        QCOMPARE(activated.at(0).at(0).toString(), QStringLiteral("effect0"));
        QTest::qWait(80);
        // With Alt and the key still held, the polls during the 80 ms must not report a release.
        QCOMPARE(released.count(), 0);
        // Alt let go first: the key alone is not the hotkey.
        under.host->holdKeys(0, '1');
        // The release comes from polling, not from an event, so the test has to wait for it with
        // the event loop running.
        QTRY_COMPARE_WITH_TIMEOUT(released.count(), 1, 1000);
        QCOMPARE(released.at(0).at(0).toString(), QStringLiteral("effect0"));

        under.host->holdKeys(kHotkeyModAlt, '1');
        QVERIFY(HotkeysUnderTest::press(id));
        // A second press without a release between them. The totals become 3 activations (1 + 2)
        // and 2 releases (1 + 1), since the action is released before it is activated again.
        QVERIFY(HotkeysUnderTest::press(id));
        QCOMPARE(activated.count(), 3);
        QCOMPARE(released.count(), 2);
        under.host->letGo();
        QTRY_COMPARE_WITH_TIMEOUT(released.count(), 3, 1000);
        // An id without a registration presses nothing.
        HotkeysUnderTest::press(99);
        // The result of the press with id 99 is not checked, only that it activates nothing.
        QCOMPARE(activated.count(), 3);
    }

    // With a shortcut field recording in the active window, a hotkey gives its text to the field.
    void recorderTakesTheShortcut()
    {
        HotkeysUnderTest under;
        recording_window::RecordingWindow recording;
        // The field gets the shortcut only if its window is active and it has the focus, so open()
        // must have succeeded before the press.
        QVERIFY(recording.open());
        QObject *field = recording.field;
        QSignalSpy activated(under.hotkeys.get(), &Hotkeys::activated);
        // The press is reported as taken although no action runs: the filter used it up for the
        // field.
        QVERIFY(HotkeysUnderTest::press(under.hotkeyId(QStringLiteral("effect1"))));
        QCOMPARE(field->property("text").toString(), QStringLiteral("Alt+2"));
        QCOMPARE(activated.count(), 0);
        // The field no longer records: the hotkey acts.
        field->setProperty("recordingShortcut", false);
        // The window is still active and the field still focused; only its recordingShortcut
        // property has changed, so that property decides.
        QVERIFY(HotkeysUnderTest::press(under.hotkeyId(QStringLiteral("effect1"))));
        QCOMPARE(activated.count(), 1);
    }

    void soundsSwitchedOff()
    {
        HotkeysUnderTest under;
        QSignalSpy changed(under.hotkeys.get(), &Hotkeys::changed);
        under.hotkeys->setEffectsEnabled(false);
        // One signal for the whole switch, not one for each of the twelve sounds that lose their
        // registration.
        QCOMPARE(changed.count(), 1);
        QCOMPARE(stored(QStringLiteral("hotkeys/effectsEnabled")).toBool(), false);
        QVERIFY(!under.active(QStringLiteral("effect0")));
        // Switching off takes away the registrations but keeps the shortcut texts, so they can be
        // registered again later.
        QCOMPARE(under.sequence(QStringLiteral("effect0")), QStringLiteral("Alt+1"));
        QVERIFY(under.active(QStringLiteral("panic")));
        // Among the defaults only the sounds use Alt as their sole modifier, so the absence of
        // this combination means that none of them is registered.
        for (const auto &registration : under.host->registrations())
            QVERIFY(registration.modifiers != (kHotkeyModAlt | kHotkeyModNoRepeat));
        // Bound while off: kept and stored, not registered; still a conflict for others.
        QVERIFY(under.hotkeys->setBinding(QStringLiteral("effect20"), QStringLiteral("Alt+T")));
        QVERIFY(!under.active(QStringLiteral("effect20")));
        QCOMPARE(stored(QStringLiteral("hotkeys/effect20")).toString(), QStringLiteral("Alt+T"));
        // This refusal emits the signal as well, which is why the count used further down is read
        // only after it.
        QVERIFY(!under.hotkeys->setBinding(QStringLiteral("micMute"), QStringLiteral("Alt+T")));
        under.hotkeys->setEffectsEnabled(false);
        const qsizetype changes = changed.count();
        under.hotkeys->setEffectsEnabled(true);
        QCOMPARE(changed.count(), changes + 1);
        // The shortcut bound while the sounds were off gets its first registration now, together
        // with the defaults.
        QVERIFY(under.active(QStringLiteral("effect20")));
        QVERIFY(under.active(QStringLiteral("effect0")));
    }

    // The defaults come back; the emergency mute is never cleared on the way; a default held
    // elsewhere fails once, with its message once.
    void resetToDefaults()
    {
        {
            // The inner block destroys this object before the store is cleared and the next one
            // starts.
            HotkeysUnderTest under;
            QVERIFY(under.hotkeys->setBinding(QStringLiteral("micMute"), QStringLiteral("F5")));
            QVERIFY(under.hotkeys->setBinding(QStringLiteral("effect3"), QStringLiteral("Alt+Q")));
            QVERIFY(under.hotkeys->resetDefaults());
            QCOMPARE(under.sequence(QStringLiteral("micMute")), QStringLiteral("F2"));
            QCOMPARE(under.sequence(QStringLiteral("effect3")), QStringLiteral("Alt+4"));
            QVERIFY(under.hotkeys->error().isEmpty());
        }
        // Removes what the first half stored, so the second object starts from the defaults and
        // asks for F4.
        clearStore();
        // 0x73 is F4 without modifiers, the default of one of the fixed actions.
        HotkeysUnderTest held(true, [](ScriptedGlobalHotkeys &host) { host.takeCombination(0, 0x73); });
        QCOMPARE(held.hotkeys->error(), QStringLiteral("快捷键 F4 被占用或不可用，尚未注册成功"));
        // The reset reports failure when any default cannot be registered. The new message takes
        // the place of the one from the start, so the text is unchanged and not doubled.
        QVERIFY(!held.hotkeys->resetDefaults());
        QCOMPARE(held.hotkeys->error(), QStringLiteral("快捷键 F4 被占用或不可用，尚未注册成功"));
    }

    // Smoke runs and isolated settings: nothing registered and no setting written.
    void withoutRegistration()
    {
        HotkeysUnderTest under(false);
        QVERIFY(under.host->attempts().isEmpty());
        // The emergency mute has a default shortcut here too, but it counts as available only when
        // registered.
        QVERIFY(!under.hotkeys->emergencyAvailable());
        for (const QVariant &entry : under.hotkeys->bindings())
            QVERIFY(!entry.toMap().value(QStringLiteral("active")).toBool());
        // The change is accepted for this run, though nothing is registered or stored.
        QVERIFY(under.hotkeys->setBinding(QStringLiteral("micMute"), QStringLiteral("Ctrl+Alt+M")));
        under.hotkeys->setEffectsEnabled(false);
        // An invalid QVariant means that the key is missing, which differs from a stored empty
        // text or false.
        QCOMPARE(stored(QStringLiteral("hotkeys/micMute")), QVariant());
        QCOMPARE(stored(QStringLiteral("hotkeys/effectsEnabled")), QVariant());
        // 100 would be the id of the first default after a normal start; here no filter takes it.
        QVERIFY(!HotkeysUnderTest::press(100));
    }

    // A store that cannot be written: the change is refused, its registration dropped, the old one
    // kept; the next start would not lose what the user sees.
    void unwritableStoreRefusesTheChange()
    {
        HotkeysUnderTest under;
        const int oldId = under.hotkeyId(QStringLiteral("micMute"));
        // A plain file stands where a folder is needed, so the settings folder cannot be created
        // below it. Unlike removed write permission, this also works for a privileged user.
        QFile blocker(m_home.filePath(QStringLiteral("not-a-folder")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        // Switched only after the object has started, so the start reads and registers normally
        // and just the saving fails.
        useStore(blocker.fileName() + QStringLiteral("/settings"));
        QVERIFY(!under.hotkeys->setBinding(QStringLiteral("micMute"), QStringLiteral("Ctrl+Alt+M")));
        QCOMPARE(under.hotkeys->error(), QStringLiteral("快捷键设置无法保存，原设置保留。请检查配置目录的写入权限或磁盘空间后重试。"));
        QCOMPARE(under.sequence(QStringLiteral("micMute")), QStringLiteral("F2"));
        QCOMPARE(under.hotkeyId(QStringLiteral("micMute")), oldId);
        QVERIFY(under.host->isLive(oldId));
        // The last attempt is the one for Ctrl+Alt+M: the new shortcut is registered first and
        // withdrawn when saving fails. Had no attempt been made, the last one would be a default
        // that is still live and the check would fail.
        QVERIFY(!under.host->isLive(under.host->attempts().constLast().id));
        under.hotkeys->setEffectsEnabled(false);
        // The switch obeys the same rule: if the new value cannot be saved, the sounds stay on and
        // registered.
        QVERIFY(under.hotkeys->effectsEnabled());
        QVERIFY(under.active(QStringLiteral("effect0")));
    }
};

} // namespace test_global_hotkeys

// The macro also creates the application object, whose event dispatcher press() needs to send its
// messages through the native event filters.
QTEST_MAIN(test_global_hotkeys::TestGlobalHotkeys)
#include "test_global_hotkeys.moc"
