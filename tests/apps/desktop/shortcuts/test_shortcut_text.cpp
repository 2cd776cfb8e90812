// Shortcut text as hotkeys: what parses, which key a character lands on for the keyboard layouts
// "us", "fr" and "de" (compiled from their names), the built-in sound-effect keys, and the
// recording of a key press as text.

#include "apps/desktop/shortcuts/hotkeys.h"
#include "apps/desktop/shortcuts/shortcut_text.h"
#include "platform/host/hotkeys/global_hotkeys.h"
#include "platform/host/hotkeys/scripted_global_hotkeys.h"
#include "platform/host/hotkeys/xkb_keyboard_layout.h"

#include <QInputMethodEvent>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

namespace test_shortcut_text {

using namespace zolv::platform::host;
using zolv::desktop::Hotkeys;
using zolv::desktop::ParsedShortcut;

namespace {

// Follows shortcut text through its steps. parseShortcut() turns it into modifiers and a virtual
// key, layoutVirtualKey() finds the key that types the character on a given layout, and
// layoutModifiers() adds the Shift this may need. defaultEffectSequence() gives the built-in sound
// keys as text for a layout, and Hotkeys turns a key press back into text. The real layouts are
// compiled once and shared through layoutNamed(). initTestCase() checks that they exist before a
// test uses them.
constexpr int kAlt = kHotkeyModAlt;
constexpr int kCtrl = kHotkeyModControl;
constexpr int kShift = kHotkeyModShift;
constexpr int kWin = kHotkeyModWin;

// Compiles a layout on its first use and hands out the shared result afterwards, since data rows
// ask for the same three names again and again. A null result would be kept as well and not tried
// again.
std::shared_ptr<const XkbKeyboardLayout> layoutNamed(const QString &name)
{
    static QHash<QString, std::shared_ptr<const XkbKeyboardLayout>> compiled;
    if (!compiled.contains(name))
        compiled.insert(name, XkbKeyboardLayout::fromNames(name));
    // Returns a copy of the shared pointer, so the layout stays alive for as long as a caller
    // keeps it.
    return compiled.value(name);
}

} // namespace

// Mostly table-driven: each _data() slot fills the rows for the slot of the same name. The
// settings go to a temporary folder, so the Hotkeys objects made here do not touch the user's own.
class TestShortcutText : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_settings;

private slots:
    void initTestCase()
    {
        QSettings::setDefaultFormat(QSettings::IniFormat);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_settings.path());
        // Compiling all three here makes a missing layout fail once, under its name. Qt Test then
        // skips the tests instead of running them with null layouts.
        for (const char *name : {"us", "fr", "de"})
            QVERIFY2(layoutNamed(QString::fromLatin1(name)), name);
    }

    void parsing_data()
    {
        QTest::addColumn<QString>("text");
        // States whether a character key may stand without a modifier, as the sound keys of the
        // window do. The two rows for T differ in this flag alone.
        QTest::addColumn<bool>("allowBareKey");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<int>("virtualKey");
        QTest::addColumn<QString>("normalised");
        // No text is a valid result with key 0 and means "no shortcut". It must not be confused
        // with a refusal, so callers have to check for key 0 before registering.
        QTest::newRow("empty") << "" << false << true << 0 << 0 << "";
        QTest::newRow("blank") << "   " << false << true << 0 << 0 << "";
        // Blanks around the text are dropped from the normalised form. F9 is 0x70 + 8 = 0x78.
        QTest::newRow("blanks around") << " Ctrl+Shift+F9 " << false << true << (kCtrl | kShift) << 0x78 << "Ctrl+Shift+F9";
        QTest::newRow("F13 alone") << "F13" << false << true << 0 << 0x7C << "F13";
        // The last function key accepted: 0x70 + 23 = 0x87. F25 is refused in the next row even
        // with bare keys allowed.
        QTest::newRow("F24 alone") << "F24" << false << true << 0 << 0x87 << "F24";
        QTest::newRow("F25") << "F25" << true << false << 0 << 0 << "";
        // Space and Esc are refused alone even where bare keys are allowed. With Ctrl both are
        // accepted, as the rows below show.
        QTest::newRow("Space alone") << "Space" << true << false << 0 << 0 << "";
        QTest::newRow("Esc alone") << "Esc" << true << false << 0 << 0 << "";
        QTest::newRow("Ctrl+Space") << "Ctrl+Space" << false << true << kCtrl << 0x20 << "Ctrl+Space";
        QTest::newRow("Ctrl+Esc") << "Ctrl+Esc" << false << true << kCtrl << 0x1B << "Ctrl+Esc";
        QTest::newRow("T alone") << "T" << false << false << 0 << 0 << "";
        QTest::newRow("T alone, sound effect") << "T" << true << true << 0 << 0x54 << "T";
        // Keypad digits are refused under both flags instead of being taken for the digit of the
        // main row.
        QTest::newRow("keypad 1") << "Num+1" << true << false << 0 << 0 << "";
        QTest::newRow("keypad 1, no bare key") << "Num+1" << false << false << 0 << 0 << "";
        // Minus and equals have virtual keys of their own, 0xBD and 0xBB. Unlike letters and
        // digits, their character codes cannot be used as the key.
        QTest::newRow("Alt+minus") << "Alt+-" << false << true << kAlt << 0xBD << "Alt+-";
        QTest::newRow("Alt+equals") << "Alt+=" << false << true << kAlt << 0xBB << "Alt+=";
        QTest::newRow("Meta+F1") << "Meta+F1" << false << true << kWin << 0x70 << "Meta+F1";
        // A modifier is not enough: Home is a key Qt knows, but not one accepted for shortcuts.
        QTest::newRow("Ctrl+Home") << "Ctrl+Home" << false << false << 0 << 0 << "";
        QTest::newRow("two combinations") << "Ctrl+A, Ctrl+B" << true << false << 0 << 0 << "";
        QTest::newRow("bare Ctrl") << "Ctrl" << true << false << 0 << 0 << "";
        // The normalised text has a fixed modifier order, Meta, Ctrl, Alt, Shift, whatever order
        // was typed. Equal shortcuts therefore compare equal as text.
        QTest::newRow("all four") << "Ctrl+Alt+Shift+Meta+F12" << false << true << (kCtrl | kAlt | kShift | kWin) << 0x7B
                                  << "Meta+Ctrl+Alt+Shift+F12";
        QTest::newRow("not a key") << "Ctrl+Foo" << false << false << 0 << 0 << "";
    }

    void parsing()
    {
        QFETCH(QString, text);
        QFETCH(bool, allowBareKey);
        QFETCH(bool, accepted);
        QFETCH(int, modifiers);
        QFETCH(int, virtualKey);
        QFETCH(QString, normalised);
        ParsedShortcut parsed;
        // No combination of modifiers is -1, so a parser that accepts a text without setting the
        // field fails even in rows that expect 0.
        parsed.modifiers = -1;
        QCOMPARE(zolv::desktop::parseShortcut(text, allowBareKey, parsed), accepted);
        // For a refused text the remaining columns are fillers; the contents of the result are not
        // checked.
        if (!accepted)
            return;
        QCOMPARE(parsed.modifiers, modifiers);
        QCOMPARE(parsed.virtualKey, virtualKey);
        QCOMPARE(parsed.normalised, normalised);
    }

    // The key that types a character on a layout, by the key's position on a US keyboard.
    void layoutKeys_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<int>("virtualKey");
        QTest::addColumn<int>("modifiers");
        // The US position of the key that types the character with the given modifiers, or -1 if
        // they do not produce it. The last column holds the modifiers that would.
        QTest::addColumn<int>("expected");
        QTest::addColumn<int>("modifiersNeeded");
        QTest::newRow("us A") << "us" << int('A') << kAlt << int('A') << kAlt;
        QTest::newRow("us 1") << "us" << int('1') << kAlt << int('1') << kAlt;
        QTest::newRow("us minus") << "us" << 0xBD << kAlt << 0xBD << kAlt;
        QTest::newRow("us equals") << "us" << 0xBB << kAlt << 0xBB << kAlt;
        // AZERTY types digits with Shift. Alt alone gives -1, and layoutModifiers() answers
        // Alt+Shift; asking again with that answer, as in the next row, finds the key.
        QTest::newRow("fr 1 without Shift") << "fr" << int('1') << kAlt << -1 << (kAlt | kShift);
        QTest::newRow("fr 1 with Shift") << "fr" << int('1') << (kAlt | kShift) << int('1') << (kAlt | kShift);
        // On AZERTY the letter A sits where Q is on a US keyboard.
        QTest::newRow("fr A") << "fr" << int('A') << kAlt << int('Q') << kAlt;
        QTest::newRow("fr minus on the 6 key") << "fr" << 0xBD << kAlt << int('6') << kAlt;
        // The German layout has "=" on Shift+0, so the key found is '0'. Without Shift the same
        // question gives -1.
        QTest::newRow("de equals on Shift+0") << "de" << 0xBB << (kAlt | kShift) << int('0') << (kAlt | kShift);
        QTest::newRow("de equals without Shift") << "de" << 0xBB << kAlt << -1 << (kAlt | kShift);
        QTest::newRow("de Z where Y is") << "de" << int('Z') << kCtrl << int('Y') << kCtrl;
        // Function keys and Escape type no character, so they pass through unchanged on every
        // layout tried here.
        QTest::newRow("function keys stay") << "fr" << 0x70 << 0 << 0x70 << 0;
        QTest::newRow("Escape stays") << "de" << 0x1B << kCtrl << 0x1B << kCtrl;
        // Neither a character nor a key that passes through: the result is -1, and the modifiers
        // come back as they were.
        QTest::newRow("no character") << "us" << 0x24 << kAlt << -1 << kAlt;
    }

    void layoutKeys()
    {
        QFETCH(QString, layout);
        QFETCH(int, virtualKey);
        QFETCH(int, modifiers);
        QFETCH(int, expected);
        QFETCH(int, modifiersNeeded);
        const auto keys = layoutNamed(layout);
        QCOMPARE(zolv::desktop::layoutVirtualKey(virtualKey, modifiers, keys.get()), expected);
        // The two functions work separately. layoutVirtualKey() does not add Shift by itself, so a
        // caller that wants the key has to ask for the modifiers too.
        QCOMPARE(zolv::desktop::layoutModifiers(virtualKey, modifiers, keys.get()), modifiersNeeded);
    }

    // A character that needs AltGr is refused either way, and Shift is not added for it.
    void altGrCharactersAreRefused()
    {
        // On "de" the character "@" needs AltGr; no virtual key here names it, so ask the layout.
        const auto de = layoutNamed(QStringLiteral("de"));
        // The bits above the low byte hold the modifiers a character needs. A value greater than
        // kScanShift means more than Shift alone.
        QVERIFY((de->scanCharacter(U'@') & 0xFF00) > kScanShift);
        // A layout whose minus needs AltGr: neither Alt nor Alt+Shift may use it.
        ScriptedGlobalHotkeys table;
        // AltGr appears as Ctrl and Alt together. The low byte 0x34 is the key '4', so minus
        // exists on this layout but is out of reach for Alt shortcuts.
        table.setKey(U'-', kScanControl | kScanAlt | 0x34);
        const auto layout = table.keyboardLayout();
        QCOMPARE(zolv::desktop::layoutVirtualKey(0xBD, kAlt, layout.get()), -1);
        QCOMPARE(zolv::desktop::layoutVirtualKey(0xBD, kAlt | kShift, layout.get()), -1);
        // Adding Shift would not help to reach an AltGr character, so the modifiers stay at Alt.
        QCOMPARE(zolv::desktop::layoutModifiers(0xBD, kAlt, layout.get()), kAlt);
        // Without a layout character keys have no key, and nothing is added.
        QCOMPARE(zolv::desktop::layoutVirtualKey('A', kAlt, nullptr), -1);
        QCOMPARE(zolv::desktop::layoutModifiers('1', kAlt, nullptr), kAlt);
    }

    void builtinEffectKeys_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("us") << "us"
                            << QStringList{"Alt+1", "Alt+2", "Alt+3", "Alt+4", "Alt+5", "Alt+6",
                                           "Alt+7", "Alt+8", "Alt+9", "Alt+0", "Alt+-", "Alt+="};
        // Digits need Shift on AZERTY; minus and equals do not.
        QTest::newRow("fr") << "fr"
                            << QStringList{"Alt+Shift+1", "Alt+Shift+2", "Alt+Shift+3", "Alt+Shift+4", "Alt+Shift+5", "Alt+Shift+6",
                                           "Alt+Shift+7", "Alt+Shift+8", "Alt+Shift+9", "Alt+Shift+0", "Alt+-", "Alt+="};
        // Just the last entry differs from "us", because "=" needs Shift on the German layout
        // while the digits and minus do not.
        QTest::newRow("de") << "de"
                            << QStringList{"Alt+1", "Alt+2", "Alt+3", "Alt+4", "Alt+5", "Alt+6",
                                           "Alt+7", "Alt+8", "Alt+9", "Alt+0", "Alt+-", "Alt+Shift+="};
    }

    void builtinEffectKeys()
    {
        QFETCH(QString, layout);
        QFETCH(QStringList, expected);
        const auto keys = layoutNamed(layout);
        QStringList texts;
        // The texts are collected in order, so a key that slips to a neighbouring effect shows up
        // in the comparison.
        for (int index = 0; index < 12; ++index)
            texts.append(zolv::desktop::defaultEffectSequence(QStringLiteral("effect%1").arg(index), keys.get()));
        QCOMPARE(texts, expected);
        // Names that must give no key: an index past 11, a negative one, no number, another action
        // and a different letter case. The layout is valid here, so the empty result comes from
        // the name.
        for (const char *none : {"effect12", "effect-1", "effectX", "effect", "panic", "Effect0"})
            QVERIFY2(zolv::desktop::defaultEffectSequence(QString::fromLatin1(none), keys.get()).isEmpty(), none);
    }

    void keysRecordedAsText_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        // An empty text means that the key press does not make a shortcut.
        QTest::addColumn<QString>("text");
        QTest::newRow("Alt+T") << int(Qt::Key_T) << int(Qt::AltModifier) << "Alt+T";
        QTest::newRow("T alone") << int(Qt::Key_T) << 0 << "";
        // Pressing Ctrl arrives as a key event of its own, with Ctrl already among the modifiers.
        // It must give no text, or a recording would end before the second key.
        QTest::newRow("Ctrl alone") << int(Qt::Key_Control) << int(Qt::ControlModifier) << "";
        QTest::newRow("F5") << int(Qt::Key_F5) << 0 << "F5";
        QTest::newRow("Ctrl+Shift+F9") << int(Qt::Key_F9) << int(Qt::ControlModifier | Qt::ShiftModifier) << "Ctrl+Shift+F9";
        QTest::newRow("Space alone") << int(Qt::Key_Space) << 0 << "";
        QTest::newRow("Alt+Home") << int(Qt::Key_Home) << int(Qt::AltModifier) << "";
    }

    void keysRecordedAsText()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(QString, text);
        // The scripted host keeps the system's real hotkeys out of the test.
        const Hotkeys hotkeys(false, std::make_unique<ScriptedGlobalHotkeys>());
        QCOMPARE(hotkeys.sequenceFromKey(key, modifiers), text);
    }

    // Input-method text does not reach a field that records; it reaches any other.
    void recordersGetNoInputMethodText()
    {
        Hotkeys hotkeys(false, std::make_unique<ScriptedGlobalHotkeys>());
        // Counts the input-method events that reach its own event(). An event stopped by a filter
        // on the object does not get that far and is not counted.
        struct Field : QObject
        {
            int received = 0;
            bool event(QEvent *event) override
            {
                if (event->type() == QEvent::InputMethod)
                    ++received;
                return QObject::event(event);
            }
        };
        Field recording;
        recording.setProperty("recordingShortcut", true);
        Field plain;
        plain.setProperty("recordingShortcut", false);
        // Both fields are prepared in the same way, so the value of the property alone decides the
        // result. The null call after them must simply return.
        hotkeys.prepareRecorder(&recording);
        hotkeys.prepareRecorder(&plain);
        hotkeys.prepareRecorder(nullptr);
        QInputMethodEvent composing(QStringLiteral("ㄅ"), {});
        // sendEvent() delivers before it returns and does not take the event over. One event on
        // the stack can serve both fields, and the counters can be read at once.
        QCoreApplication::sendEvent(&recording, &composing);
        QCoreApplication::sendEvent(&plain, &composing);
        QCOMPARE(recording.received, 0);
        QCOMPARE(plain.received, 1);
    }
};

} // namespace test_shortcut_text

QTEST_MAIN(test_shortcut_text::TestShortcutText)
#include "test_shortcut_text.moc"
