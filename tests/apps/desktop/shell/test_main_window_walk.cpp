// The walk over the main window's controls: every button a user can press there, pressed in a
// fresh window, changes or shows something, or sends a request to the engine.

#include "apps/desktop/shell/main_window_shell.h"
#include "apps/desktop/desktop_test_homes.h"

#include <QElapsedTimer>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <utility>

namespace test_main_window_walk {

using main_window_shell::Shell;

namespace {

// The rows of the walk that this run leaves out, comma-separated: CTest runs them on their own.
constexpr char kRowsRunElsewhere[] = "ZOLV_WALK_ROWS_RUN_ELSEWHERE";

// How long a picture of the window takes to settle after the pointer or a press moved, how long a
// press may take to send its request, and how often the walk looks in between.
constexpr int kSettleMs = 250;
constexpr int kRequestWaitMs = 300;
constexpr int kReadingIntervalMs = 50;

// Where the walk of the window's controls looks: the main window, its settings dialog on each
// section, the workspace file menu, and the mini console.
enum class Place { Main, SettingsGeneral, SettingsShortcuts, SettingsHelp, FileMenu, MiniConsole, About };

// The buttons a user can press there, in the order of the item tree: shown, enabled and not the
// entry that is already current (a selected page or section).
void collectButtons(QQuickItem *item, QList<QQuickItem *> &buttons)
{
    if (!item->isVisible() || item->opacity() <= 0)
        return;
    if (item->inherits("QQuickAbstractButton") && item->width() > 0 && item->height() > 0) {
        if (item->isEnabled() && !item->property("selected").toBool() && !item->property("current").toBool())
            buttons.append(item);
        return;
    }
    for (QQuickItem *child : item->childItems())
        collectButtons(child, buttons);
}

// What the report calls a button: its object name, else its text.
QString buttonLabel(const QQuickItem *button)
{
    return button->objectName().isEmpty() ? button->property("text").toString() : button->objectName();
}

// The longest delay of the hints that resting the pointer on the button may open: its own and those
// of the items around it.
int hintDelayMs(const QQuickItem *button)
{
    int longest = 0;
    const auto consider = [&longest](const QObject *object) {
        if (object->inherits("QQuickToolTip"))
            longest = std::max(longest, object->property("delay").toInt());
    };
    for (const QObject *part : button->findChildren<QObject *>())
        consider(part);
    for (const QQuickItem *around = button->parentItem(); around; around = around->parentItem()) {
        for (const QObject *part : around->children())
            consider(part);
    }
    return longest;
}

// Scrolls the areas that hold the button so that the button is in view: a press lands where the
// user would see it.
void scrollIntoView(QQuickItem *button)
{
    for (QQuickItem *area = button->parentItem(); area; area = area->parentItem()) {
        if (!area->inherits("QQuickFlickable"))
            continue;
        auto *content = area->property("contentItem").value<QQuickItem *>();
        if (!content)
            continue;
        const QRectF place = button->mapRectToItem(content, QRectF(0, 0, button->width(), button->height()));
        const qreal highest = std::max<qreal>(0, area->property("contentHeight").toReal() - area->height());
        const qreal top = area->property("contentY").toReal();
        if (place.top() < top || place.bottom() > top + area->height())
            area->setProperty("contentY", std::clamp<qreal>(place.center().y() - area->height() / 2, 0, highest));
    }
}

// What a press can change or show: the pictures of both windows, their visibility, the stored
// preferences and the theme, the shortcut bindings and the requests that reached the engine.
struct Fingerprint
{
    QImage main;
    QImage mini;
    QString windows;
    QString settings;
    bool operator==(const Fingerprint &other) const
    {
        return main == other.main && mini == other.mini && windows == other.windows && settings == other.settings;
    }
};

} // namespace

class TestMainWindowWalk : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_settings;

private slots:
    void initTestCase()
    {
        useThrowAwaySettings(m_settings.path(), QStringLiteral("MainWindowWalk"));
    }

    void cleanup()
    {
        QSettings().remove(QStringLiteral("Workspace"));
    }

    // No control of the window is a silent no-op: every button of the main window, of each section of
    // the settings dialog, of the workspace file menu and of the mini console, pressed in a fresh
    // window, changes or shows something, or sends a request to the engine.
    void everyControlDoesSomething_data()
    {
        QTest::addColumn<int>("place");
        const QList<std::pair<const char *, Place>> places{
            {"main window", Place::Main},
            {"settings general", Place::SettingsGeneral},
            {"settings shortcuts", Place::SettingsShortcuts},
            {"settings help", Place::SettingsHelp},
            {"file menu", Place::FileMenu},
            {"mini console", Place::MiniConsole},
            {"about", Place::About},
        };
        // CTest runs the longest rows in entries of their own (CMakeLists.txt) and the others in
        // one run that names them here, so that every row runs once and a new row runs too.
        const QStringList elsewhere = qEnvironmentVariable(kRowsRunElsewhere).split(u',', Qt::SkipEmptyParts);
        for (const QString &tag : elsewhere) {
            QVERIFY2(std::any_of(places.begin(), places.end(), [&](const auto &row) { return tag == QLatin1String(row.first); }),
                     qPrintable(QStringLiteral("%1 names no row: %2").arg(QLatin1String(kRowsRunElsewhere), tag)));
        }
        for (const auto &[tag, place] : places) {
            if (!elsewhere.contains(QLatin1String(tag)))
                QTest::newRow(tag) << int(place);
        }
    }

    void everyControlDoesSomething()
    {
        QFETCH(int, place);
        QStringList silent;
        int pressed = 0;
        QStringList offered;
        for (int index = 0;; ++index) {
            cleanup();
            Shell shell;
            QVERIFY(shell.window);
            shell.window->resize(1280, 800);
            shell.window->show();
            QVERIFY(QTest::qWaitForWindowExposed(shell.window));
            QVERIFY(shell.connect());
            // The startup diagnostic goes to a file of the test instead of a file dialog.
            const QString diagnostic = m_settings.filePath(QStringLiteral("walk-diagnostic.json"));
            shell.backend.setDiagnosticFileChooser([diagnostic] { return diagnostic; });
            // The workspace files likewise: an export writes there, an import reads it (missing).
            const QString workspaceFile = m_settings.filePath(QStringLiteral("walk-workspace.zolvpreset"));
            shell.backend.setPresetFileChooser([workspaceFile](const auto &) { return workspaceFile; });
            QQuickWindow *where = shell.window;
            QQuickItem *root = shell.window->contentItem();
            QObject *dialog = nullptr;
            switch (Place(place)) {
            case Place::Main:
                break;
            case Place::SettingsGeneral:
            case Place::SettingsShortcuts:
            case Place::SettingsHelp:
                // One shortcut away from its default, so that restoring the defaults has work to do.
                if (Place(place) == Place::SettingsShortcuts)
                    QVERIFY(shell.hotkeys.setBinding(QStringLiteral("floating"), QStringLiteral("F8")));
                // The dialog is made when it first opens.
                QMetaObject::invokeMethod(shell.item("settingsButton"), "clicked");
                dialog = shell.item("settingsDialog");
                QVERIFY(dialog);
                QTRY_VERIFY(dialog->property("opened").toBool());
                dialog->setProperty("section", place - int(Place::SettingsGeneral));
                root = dialog->property("background").value<QQuickItem *>()->parentItem();
                break;
            case Place::FileMenu: {
                QObject *menu = shell.item("workspaceFilesMenu");
                QMetaObject::invokeMethod(menu, "open");
                QTRY_VERIFY(menu->property("opened").toBool());
                root = menu->property("background").value<QQuickItem *>()->parentItem();
                // Both entries are there and usable while no preset file is being handled.
                for (const char *entry : {"exportWorkspaceAction", "importWorkspaceAction"}) {
                    auto *item = qobject_cast<QQuickItem *>(shell.item(entry));
                    QVERIFY(item && item->isVisible() && item->isEnabled());
                }
                // The menu stays inside a window of the smallest common width.
                const QRectF frame = root->mapRectToScene(QRectF(0, 0, root->width(), root->height()));
                QVERIFY2(frame.right() <= shell.window->width() && frame.left() >= 0,
                         qPrintable(QStringLiteral("menu spans %1..%2").arg(frame.left()).arg(frame.right())));
                break;
            }
            case Place::About: {
                QObject *about = shell.item("aboutDialog");
                shell.click("aboutButton");
                QTRY_VERIFY(about->property("opened").toBool());
                root = about->property("background").value<QQuickItem *>()->parentItem();
                break;
            }
            case Place::MiniConsole:
                shell.window->setProperty("compactMode", true);
                where = qobject_cast<QQuickWindow *>(shell.item("miniConsole"));
                QVERIFY(QTest::qWaitForWindowExposed(where));
                root = where->contentItem();
                break;
            }
            QTest::qWait(200);
            QList<QQuickItem *> buttons;
            collectButtons(root, buttons);
            // The section tabs of the settings dialog: the current one is the page already shown.
            buttons.removeIf([&](QQuickItem *button) {
                const QString name = button->objectName();
                return name.startsWith(QStringLiteral("settings")) && name.endsWith(QStringLiteral("Tab"))
                    && dialog && button->property("index").toInt() == dialog->property("section").toInt();
            });
            // Every fresh window offers the same buttons, so the press of the last one ends the walk
            // without a window of its own to find no more.
            QStringList labels;
            for (const QQuickItem *button : std::as_const(buttons))
                labels.append(buttonLabel(button));
            if (index == 0)
                offered = labels;
            QCOMPARE(labels, offered);
            if (index >= buttons.size())
                break;
            QQuickItem *button = buttons.at(index);
            scrollIntoView(button);
            const QString label = labels.at(index);
            auto *mini = qobject_cast<QQuickWindow *>(shell.item("miniConsole"));
            while (!shell.peer.readLine(50).isEmpty()) {
            }
            const auto fingerprint = [&] {
                QStringList values;
                QSettings settings;
                for (const QString &key : settings.allKeys())
                    values.append(key + u'=' + settings.value(key).toString());
                values.append(shell.backend.theme());
                values.append(shell.hotkeys.property("bindings").toString());
                return Fingerprint{shell.window->grabWindow(), mini->isVisible() ? mini->grabWindow() : QImage(),
                                   QStringLiteral("%1 %2 %3 %4").arg(shell.window->isVisible()).arg(int(shell.window->visibility()))
                                       .arg(mini->isVisible()).arg(shell.window->property("compactMode").toBool()),
                                   values.join(u';')};
            };
            // Hovered and focused before the picture, as the press leaves it, with any hint the
            // pointer's rest opens: only the press's own effect counts.
            const QPoint centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint();
            QTest::mouseMove(where, centre);
            button->forceActiveFocus(Qt::MouseFocusReason);
            QTest::qWait(hintDelayMs(button) + kSettleMs);
            const Fingerprint before = fingerprint();
            QTest::mouseClick(where, Qt::LeftButton, {}, centre);
            ++pressed;
            // The press did something once a request reaches the engine or what it changed has come
            // to rest: two readings in a row alike and unlike the one before. A press that has done
            // neither within the time a request and a settled picture take is silent.
            QElapsedTimer sincePress;
            sincePress.start();
            bool requested = false;
            Fingerprint reading = before;
            for (;;) {
                if (!shell.peer.readLine(kReadingIntervalMs).isEmpty()) {
                    requested = true;
                    break;
                }
                const Fingerprint next = fingerprint();
                const bool settledChange = !(next == before) && next == reading;
                reading = next;
                if (settledChange || sincePress.elapsed() >= kRequestWaitMs + kSettleMs)
                    break;
            }
            if (!requested && reading == before)
                silent.append(label);
            if (index + 1 == buttons.size())
                break;
        }
        QVERIFY(pressed > 0);
        QVERIFY2(silent.isEmpty(), qPrintable(QStringLiteral("pressing these changes and shows nothing: ") + silent.join(u", ")));
    }
};

} // namespace test_main_window_walk

QTEST_MAIN(test_main_window_walk::TestMainWindowWalk)
#include "test_main_window_walk.moc"
