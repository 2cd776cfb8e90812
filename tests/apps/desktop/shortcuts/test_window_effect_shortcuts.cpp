// The window's own sound keys (offscreen): bare keys fire in the main window and its editor
// windows only, stay inert while typing, dragging, in open popups or under modal dialogs, and name
// the keys that clash with other shortcuts of the program.

#include "apps/desktop/shortcuts/effect_shortcuts.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace test_window_effect_shortcuts {

using zolv::desktop::EffectShortcuts;

namespace {

// Loads a small QML window, attaches an EffectShortcuts with G, A and B bound, and sends keys to
// see which activated and released signals and which error text follow. init() builds a fresh
// window and shortcut object for each test and data row, and waits until the window is active with
// a plain button focused, because keys are inert elsewhere. Scene items are reached by objectName.
// G has a number different from those of A and B, so the signal's argument shows which binding
// fired.
constexpr int kEffectOfG = 7;

// Holds one item for each situation under test; several objectNames are also the situation names
// of the data rows. The Shortcut items start disabled, so there is no conflict until a test
// enables one.
const char kMainWindow[] = R"(
import QtQuick
import QtQuick.Controls.Basic
Window {
    id: root
    visible: true
    width: 480; height: 360
    Button { objectName: "plain"; x: 300; y: 10; text: "按钮"; focus: true }
    TextField { objectName: "field"; x: 10; y: 10; width: 120 }
    SpinBox { objectName: "spin"; x: 150; y: 10; editable: true }
    ComboBox { objectName: "combo"; x: 10; y: 60; model: ["甲", "乙"] }
    Slider { objectName: "slider"; x: 10; y: 120; width: 200 }
    Item { objectName: "blocker"; x: 300; y: 60; width: 80; height: 30; property bool effectShortcutBlock: true
        Button { objectName: "inner"; anchors.fill: parent } }
    Popup { objectName: "modalPopup"; modal: true; width: 100; height: 100 }
    Popup { objectName: "focusedPopup"; focus: true; width: 100; height: 100 }
    ToolTip { objectName: "tip"; text: "提示" }
    Shortcut { objectName: "multiKey"; enabled: false; sequence: "G,H" }
    Shortcut { objectName: "multiKeyB"; enabled: false; sequence: "B,X" }
    Shortcut { objectName: "multiKeyA"; enabled: false; sequences: ["A,Y"] }
    Shortcut { objectName: "sameKey"; enabled: false; sequence: "G" }
}
)";

} // namespace

// The members are rebuilt by init() and dropped by cleanup(); the engine alone lasts for the whole
// run.
class TestWindowEffectShortcuts : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_settings;
    // Owned by the test object as its parent, so it outlives the scenes created from it.
    QQmlEngine *m_engine = nullptr;
    std::unique_ptr<QObject> m_root;
    // A plain view of the object that m_root owns, valid from init() to cleanup().
    QQuickWindow *m_window = nullptr;
    std::unique_ptr<EffectShortcuts> m_shortcuts;

    // Searches the whole object tree of the window and gives null for an unknown name. The callers
    // use the result without a check, so a renamed item in the scene has to be renamed in the
    // tests too.
    QObject *item(const char *name) const { return m_root->findChild<QObject *>(QString::fromLatin1(name)); }

    void focusPlain()
    {
        // A button takes focus but no text, which makes it the neutral place from which bare keys
        // fire.
        qobject_cast<QQuickItem *>(item("plain"))->forceActiveFocus();
    }

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("ZolvTest"));
        QCoreApplication::setApplicationName(QStringLiteral("window-shortcuts"));
        QSettings::setDefaultFormat(QSettings::IniFormat);
        // setEnabled() saves its switch, so the settings have to lie in the temporary folder
        // before the first shortcut object exists.
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_settings.path());
        m_engine = new QQmlEngine(this);
    }

    void init()
    {
        QQmlComponent component(m_engine);
        component.setData(kMainWindow, QUrl());
        m_root.reset(component.create());
        m_window = qobject_cast<QQuickWindow *>(m_root.get());
        // If the QML does not load, the cast gives null. The test then stops here with the QML
        // error instead of crashing further down.
        QVERIFY2(m_window, qPrintable(component.errorString()));
        m_window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(m_window));
        // Built after the window, since setHostWindow() needs it.
        m_shortcuts = std::make_unique<EffectShortcuts>();
        m_shortcuts->setHostWindow(m_window);
        m_shortcuts->setBindings({{Qt::Key_G, kEffectOfG}, {Qt::Key_A, 1}, {Qt::Key_B, 2}});
        focusPlain();
        // Waits until the focus has really reached the button. A key sent earlier could go to
        // another item, and a test for inert keys would then pass for the wrong reason.
        QTRY_VERIFY(m_window->activeFocusItem() == item("plain"));
    }

    void cleanup()
    {
        // The shortcut object goes first because it was given the window, which is destroyed on
        // the next line.
        m_shortcuts.reset();
        m_root.reset();
        // Some tests save the switch as off. Without this, a later test could start with its keys
        // disabled.
        QSettings().clear();
    }

    // Held: one activation, and one release when let go.
    void bareKeyPlaysOnce()
    {
        QSignalSpy activated(m_shortcuts.get(), &EffectShortcuts::activated);
        QSignalSpy released(m_shortcuts.get(), &EffectShortcuts::released);
        QTest::keyPress(m_window, Qt::Key_G);
        // QTest::keyPress() cannot mark an event as auto-repeat, so the repeats of a held key are
        // sent through this lower-level call, whose last argument is the repeat flag.
        qt_handleKeyEvent(m_window, QEvent::KeyPress, Qt::Key_G, Qt::NoModifier, QStringLiteral("g"), true);
        qt_handleKeyEvent(m_window, QEvent::KeyPress, Qt::Key_G, Qt::NoModifier, QStringLiteral("g"), true);
        QCOMPARE(activated.count(), 1);
        QCOMPARE(activated.at(0).at(0).toInt(), kEffectOfG);
        // Auto-repeat must not look like letting go, so there is no release until the key comes
        // up.
        QCOMPARE(released.count(), 0);
        QTest::keyRelease(m_window, Qt::Key_G);
        QCOMPARE(released.count(), 1);
        QCOMPARE(released.at(0).at(0).toInt(), kEffectOfG);
        QVERIFY(m_shortcuts->error().isEmpty());
    }

    void inertSituations_data()
    {
        // Names either an item of the scene or a condition; the test slot turns it into the
        // matching set-up before it sends G.
        QTest::addColumn<QString>("situation");
        QTest::newRow("text field") << "field";
        QTest::newRow("spin box") << "spin";
        QTest::newRow("declared blocker") << "blocker";
        QTest::newRow("open combo box") << "combo";
        QTest::newRow("pressed slider") << "slider";
        QTest::newRow("modal popup") << "modalPopup";
        QTest::newRow("focused non-modal popup") << "focusedPopup";
        QTest::newRow("with Ctrl") << "ctrl";
        QTest::newRow("with Shift") << "shift";
        QTest::newRow("keypad") << "keypad";
        QTest::newRow("auto-repeat only") << "repeat";
        QTest::newRow("blocked by the window") << "blocked";
        QTest::newRow("switched off") << "disabled";
    }

    void inertSituations()
    {
        QFETCH(QString, situation);
        QSignalSpy activated(m_shortcuts.get(), &EffectShortcuts::activated);
        Qt::KeyboardModifiers modifiers = Qt::NoModifier;
        const QByteArray name = situation.toLatin1();
        if (situation == QLatin1String("field") || situation == QLatin1String("spin")) {
            qobject_cast<QQuickItem *>(item(name.constData()))->forceActiveFocus();
        } else if (situation == QLatin1String("blocker")) {
            // The focus goes to the inner button, while effectShortcutBlock is set on its parent.
            // The block must therefore be found by looking up through the parents of the focused
            // item.
            qobject_cast<QQuickItem *>(item("inner"))->forceActiveFocus();
        } else if (situation == QLatin1String("combo")) {
            qobject_cast<QQuickItem *>(item("combo"))->forceActiveFocus();
            // A ComboBox keeps its list in a separate popup object. The "opened" property turns
            // true once the popup is fully open, so the key is not sent during the opening.
            QObject *popup = item("combo")->property("popup").value<QObject *>();
            QMetaObject::invokeMethod(popup, "open");
            QTRY_VERIFY(popup->property("opened").toBool());
        } else if (situation == QLatin1String("slider")) {
            auto *slider = qobject_cast<QQuickItem *>(item("slider"));
            const QPoint centre = slider->mapToScene(QPointF(slider->width() / 2, slider->height() / 2)).toPoint();
            // The mouse button stays down while the key is sent, which is how a drag looks to the
            // shortcuts.
            QTest::mousePress(m_window, Qt::LeftButton, {}, centre);
            QTRY_VERIFY(slider->property("pressed").toBool());
        } else if (situation.endsWith(QLatin1String("Popup"))) {
            // Covers both modalPopup and focusedPopup, whose row names are also their objectNames.
            QMetaObject::invokeMethod(item(name.constData()), "open");
            QTRY_VERIFY(item(name.constData())->property("opened").toBool());
        } else if (situation == QLatin1String("ctrl")) {
            modifiers = Qt::ControlModifier;
        } else if (situation == QLatin1String("shift")) {
            modifiers = Qt::ShiftModifier;
        } else if (situation == QLatin1String("keypad")) {
            modifiers = Qt::KeypadModifier;
        } else if (situation == QLatin1String("blocked")) {
            // Blocking and switching off are two separate states, and either one alone must
            // silence the keys.
            m_shortcuts->setBlocked(true);
        } else if (situation == QLatin1String("disabled")) {
            m_shortcuts->setEnabled(false);
        }
        // A repeat without a first press must not fire, for example when the key was already down
        // before the window got the keyboard.
        if (situation == QLatin1String("repeat"))
            qt_handleKeyEvent(m_window, QEvent::KeyPress, Qt::Key_G, Qt::NoModifier, QStringLiteral("g"), true);
        else
            QTest::keyPress(m_window, Qt::Key_G, modifiers);
        QCOMPARE(activated.count(), 0);
        QTest::keyRelease(m_window, Qt::Key_G, modifiers);
        // Lets go of the mouse, so the button does not count as pressed in the next data row.
        if (situation == QLatin1String("slider")) {
            auto *slider = qobject_cast<QQuickItem *>(item("slider"));
            QTest::mouseRelease(m_window, Qt::LeftButton, {}, slider->mapToScene(QPointF(slider->width() / 2, slider->height() / 2)).toPoint());
        }
    }

    // A visible tooltip does not stop the keys.
    void toolTipLeavesTheKeys()
    {
        QSignalSpy activated(m_shortcuts.get(), &EffectShortcuts::activated);
        // A ToolTip is a Popup as well, so a rule that stopped the keys for every visible popup
        // would fail here.
        QMetaObject::invokeMethod(item("tip"), "open");
        QTRY_VERIFY(item("tip")->property("visible").toBool());
        QTest::keyClick(m_window, Qt::Key_G);
        QCOMPARE(activated.count(), 1);
    }

    // A key held when the focus moves into a text field, or when the program loses the keyboard,
    // is let go there and then.
    void heldKeysLetGo()
    {
        // One spy counts through all three parts, so the expected total rises from 1 to 2 to 3.
        QSignalSpy released(m_shortcuts.get(), &EffectShortcuts::released);
        QTest::keyPress(m_window, Qt::Key_G);
        qobject_cast<QQuickItem *>(item("field"))->forceActiveFocus();
        QTRY_COMPARE(released.count(), 1);
        QTest::keyRelease(m_window, Qt::Key_G);
        // The release was reported when the focus moved. The real key release must not report it a
        // second time.
        QCOMPARE(released.count(), 1);

        focusPlain();
        QTest::keyPress(m_window, Qt::Key_G);
        // An ordinary window without any link to the host window, so activating it takes the
        // keyboard away from the shortcuts.
        QWindow other;
        other.show();
        other.requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(&other));
        QTRY_COMPARE(released.count(), 2);

        m_window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(m_window));
        focusPlain();
        // No key release was sent for the second part. That a third release follows shows the key
        // was forgotten when the focus left, so it can be pressed anew.
        QTest::keyPress(m_window, Qt::Key_G);
        m_shortcuts->setEnabled(false);
        // Compared without waiting: switching off has to let go of the key before setEnabled()
        // returns.
        QCOMPARE(released.count(), 3);
        QCOMPARE(QSettings().value(QStringLiteral("effects/localShortcutsEnabled")).toBool(), false);
        QTest::keyRelease(m_window, Qt::Key_G);
        QCOMPARE(released.count(), 3);
        QSignalSpy blockedChanged(m_shortcuts.get(), &EffectShortcuts::blockedChanged);
        // The state was already unblocked, so setting it again must stay silent. Bindings that
        // listen to the signal are not woken for nothing.
        m_shortcuts->setBlocked(false);
        QCOMPARE(blockedChanged.count(), 0);
    }

    // A bound key that begins a multi-key shortcut of the window is named and stays inert until
    // that shortcut goes.
    void conflictsWithMultiKeyShortcuts()
    {
        QSignalSpy activated(m_shortcuts.get(), &EffectShortcuts::activated);
        // "G,H" begins with the bound key G. If G fired at once, the two-key shortcut could not be
        // started without also playing the effect.
        item("multiKey")->setProperty("enabled", true);
        // This one press both brings the conflict up to date and is held back by it: the error is
        // set and nothing fires.
        QTest::keyClick(m_window, Qt::Key_G);
        QCOMPARE(m_shortcuts->error(), QStringLiteral("窗口快捷键 G 与已有组合快捷键冲突。"));
        QCOMPARE(activated.count(), 0);
        QTest::keyClick(m_window, Qt::Key_Escape); // ends the started sequence
        item("multiKey")->setProperty("enabled", false);
        QTest::keyClick(m_window, Qt::Key_F9); // any key refreshes before it is matched
        QVERIFY(m_shortcuts->error().isEmpty());
        QTest::keyClick(m_window, Qt::Key_G);
        QCOMPARE(activated.count(), 1);

        // B is enabled before A, yet the message below lists "A, B", so the order in the text does
        // not follow the order of enabling.
        item("multiKeyB")->setProperty("enabled", true);
        item("multiKeyA")->setProperty("enabled", true);
        QTest::keyClick(m_window, Qt::Key_F9);
        QCOMPARE(m_shortcuts->error(), QStringLiteral("窗口快捷键 A, B 与已有组合快捷键冲突。"));
    }

    // Another window shortcut on the same key: Qt finds two, neither fires, the key is named.
    void sameKeyTakenElsewhere()
    {
        QSignalSpy activated(m_shortcuts.get(), &EffectShortcuts::activated);
        // A single-key clash has a message of its own, different from the one for multi-key
        // shortcuts. It is checked after the key was pressed.
        item("sameKey")->setProperty("enabled", true);
        QTest::keyClick(m_window, Qt::Key_G);
        QCOMPARE(activated.count(), 0);
        QCOMPARE(m_shortcuts->error(), QStringLiteral("窗口快捷键 G 已被其他操作使用。"));
        item("sameKey")->setProperty("enabled", false);
        // No other key is needed in between: this press finds G free again, fires it and clears
        // the error.
        QTest::keyClick(m_window, Qt::Key_G);
        QCOMPARE(activated.count(), 1);
        QVERIFY(m_shortcuts->error().isEmpty());
    }

    void editorWindows_data()
    {
        // QML text placed into the window's body, so the rows differ in nothing else.
        QTest::addColumn<QString>("properties");
        QTest::addColumn<bool>("fires");
        QTest::newRow("non-modal editor of the main window") << "property var host: main" << true;
        QTest::newRow("modal editor") << "property var host: main; modality: Qt.ApplicationModal" << false;
        // This window still has the main window as its transient parent, like the other two. It is
        // refused because it lacks the "host" property, so that property is what counts.
        QTest::newRow("window without a host") << "" << false;
    }

    void editorWindows()
    {
        QFETCH(QString, properties);
        QFETCH(bool, fires);
        QQmlComponent component(m_engine);
        // The focused Item takes no text, so the result depends on the window and not on what has
        // the focus inside it. The %1 is replaced by the row's properties.
        component.setData(QStringLiteral("import QtQuick\nWindow { property var main; transientParent: main; visible: true; width: 200; "
                                         "height: 100; %1\n Item { focus: true } }")
                              .arg(properties)
                              .toUtf8(),
                          QUrl());
        // "main" has to be set while the window is being created, because transientParent and host
        // are bound to it from the start.
        QVariantMap initial{{QStringLiteral("main"), QVariant::fromValue<QObject *>(m_window)}};
        // Owned locally, so the editor is destroyed at the end of this slot, before cleanup()
        // destroys the main window it refers to.
        std::unique_ptr<QObject> editor(component.createWithInitialProperties(initial));
        auto *window = qobject_cast<QQuickWindow *>(editor.get());
        QVERIFY2(window, qPrintable(component.errorString()));
        window->requestActivate();
        // A transient window reads as active while its parent is: wait for the focus itself.
        QTRY_COMPARE(QGuiApplication::focusWindow(), window);
        QSignalSpy activated(m_shortcuts.get(), &EffectShortcuts::activated);
        // The key goes to the editor, although setHostWindow() was given the main window alone.
        // The shortcuts must work out by themselves that the editor belongs to it.
        QTest::keyClick(window, Qt::Key_G);
        QCOMPARE(activated.count(), fires ? 1 : 0);
    }
};

} // namespace test_window_effect_shortcuts

QTEST_MAIN(test_window_effect_shortcuts::TestWindowEffectShortcuts)
#include "test_window_effect_shortcuts.moc"
