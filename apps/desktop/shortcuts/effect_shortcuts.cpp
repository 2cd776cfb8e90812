/*
 * Makes plain keys trigger effects while the host window, or an editor window that belongs to it,
 * has the focus. For each bound key a QML Shortcut is created in that window, disabled at first. A
 * key press arrives at the application-wide event filter as a shortcut override, which sets the
 * key gate and runs refresh; that looks for conflicts and enables the shortcuts. The shortcut
 * event that follows leads to activated, the key's release to released. Focus, visibility and
 * setting changes also run refresh, which lets go of everything held once the shortcuts may not
 * act.
 */
#include "apps/desktop/shortcuts/effect_shortcuts.h"

#include <QApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QShortcut>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <utility>

namespace zolv::desktop {

namespace {

constexpr char kEnabledKey[] = "effects/localShortcutsEnabled";
// Key codes lie below this; modifier bits above it.
constexpr int kKeyCodeMask = 0x1FFFFFF;

// A null object and a missing property both read as false, so callers can ask for properties that
// an item may not have.
bool readsTrue(const QObject *object, const char *name)
{
    return object && object->property(name).toBool();
}

const QObject *objectProperty(const QObject *object, const char *name)
{
    return object ? object->property(name).value<QObject *>() : nullptr;
}

QString portableKeyText(int key)
{
    return QKeySequence(key).toString(QKeySequence::PortableText);
}

// The key sequences a QML Shortcut's "sequence" value stands for.
QList<QKeySequence> sequencesFrom(const QVariant &value)
{
    if (!value.isValid())
        return {};
    if (value.metaType() == QMetaType::fromType<QKeySequence>())
        return {value.value<QKeySequence>()};
    // An integer is taken as a standard key, which can stand for several sequences on one
    // platform.
    if (value.metaType().id() == QMetaType::Int)
        return QKeySequence::keyBindings(QKeySequence::StandardKey(value.toInt()));
    const QString text = value.toString();
    if (text.isEmpty())
        return {};
    // One text gives one sequence, even with several strokes: "Ctrl+K, Ctrl+S" becomes a sequence
    // of two.
    return {QKeySequence::fromString(text, QKeySequence::PortableText)};
}

// The first ancestor that is a widget, a Qt Quick item or a window.
QObject *shortcutOwner(const QObject *object)
{
    // Starts at the parent, so the object does not count as its own owner; plain objects in
    // between are skipped.
    for (QObject *ancestor = object->parent(); ancestor; ancestor = ancestor->parent()) {
        if (ancestor->isWidgetType() || ancestor->isWindowType() || qobject_cast<QQuickItem *>(ancestor))
            return ancestor;
    }
    return nullptr;
}

bool applicationPopupOrModalOpen()
{
    if (QGuiApplication::modalWindow())
        return true;
    // The widget queries are made only when the application object is a QApplication; a pure Qt
    // Quick program is judged by its modal window alone.
    if (qobject_cast<QApplication *>(QCoreApplication::instance()))
        return QApplication::activeModalWidget() || QApplication::activePopupWidget();
    return false;
}

} // namespace

// Climbs from the focus item through its visual parents, because the focus often sits on an inner
// part of a control. No item at all blocks nothing.
bool itemBlocksShortcuts(const QQuickItem *item)
{
    for (; item; item = item->parentItem()) {
        if (readsTrue(item, "effectShortcutBlock") || readsTrue(item, "recordingShortcut"))
            return true;
        // Compared by class name, which also matches derived types and needs no private Qt
        // headers. Text input blocks as long as it has the focus, since digits and signs are meant
        // for it.
        if (item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit") || item->inherits("QQuickSpinBox"))
            return true;
        // A slider blocks only while it is being moved or edited; focus alone is not enough. A
        // range slider keeps the pressed state in its two handle objects, hence "first" and
        // "second".
        if (item->inherits("QQuickSlider") || item->inherits("QQuickRangeSlider") || item->inherits("QQuickDial")) {
            if (readsTrue(item, "pressed") || readsTrue(item, "editing") || readsTrue(objectProperty(item, "first"), "pressed")
                || readsTrue(objectProperty(item, "second"), "pressed"))
                return true;
        }
        if (item->inherits("QQuickComboBox") && readsTrue(objectProperty(item, "popup"), "visible"))
            return true;
    }
    return false;
}

EffectShortcuts::EffectShortcuts(QObject *parent) : QObject(parent)
{
    m_enabled = QSettings().value(QLatin1String(kEnabledKey), true).toBool();
    if (QCoreApplication *application = QCoreApplication::instance()) {
        // Installed on the application, the filter sees the events of all objects in this thread,
        // not just those of one window.
        application->installEventFilter(this);
        if (qobject_cast<QGuiApplication *>(application)) {
            connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, &EffectShortcuts::refresh);
            connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, &EffectShortcuts::refresh);
        }
    }
}

EffectShortcuts::~EffectShortcuts()
{
    if (QCoreApplication *application = QCoreApplication::instance())
        application->removeEventFilter(this);
    // Held effects are let go while this object can still emit. The pointers may already be null,
    // as the shortcuts are children of a window that can die first; deleting null does nothing.
    releaseAll();
    for (const QPointer<QObject> &shortcut : std::as_const(m_shortcutObjects))
        delete shortcut.data();
}

void EffectShortcuts::setEnabled(bool enabled)
{
    if (enabled == m_enabled)
        return;
    m_enabled = enabled;
    // The choice is stored at once and read back by the constructor. The blocked state is not
    // stored.
    QSettings().setValue(QLatin1String(kEnabledKey), enabled);
    // The shortcuts are brought up to date before listeners hear of the change.
    refresh();
    emit enabledChanged();
}

void EffectShortcuts::setBlocked(bool blocked)
{
    if (blocked == m_blocked)
        return;
    m_blocked = blocked;
    refresh();
    emit blockedChanged();
}

void EffectShortcuts::setHostWindow(QQuickWindow *window)
{
    m_hostWindow = window;
    attach();
}

void EffectShortcuts::setBindings(const QHash<int, int> &bindings)
{
    // Maps key code to effect id. Keys already down keep the id they were activated with, as
    // m_pressedKeys stores it separately.
    m_bindingTable = bindings;
    attach();
}

void EffectShortcuts::setStandingError(const QString &text)
{
    m_standingError = text;
    refresh();
}

QHash<int, int> EffectShortcuts::builtinBindings()
{
    // The position is the effect id: Key_1 gives 0, Key_0 gives 9 and Key_Equal gives 11.
    const int keys[] = {Qt::Key_1, Qt::Key_2, Qt::Key_3, Qt::Key_4, Qt::Key_5,     Qt::Key_6,
                        Qt::Key_7, Qt::Key_8, Qt::Key_9, Qt::Key_0, Qt::Key_Minus, Qt::Key_Equal};
    QHash<int, int> table;
    for (int id = 0; id < int(std::size(keys)); ++id)
        table.insert(keys[id], id);
    return table;
}

void EffectShortcuts::setError(const QString &text)
{
    if (text == m_error)
        return;
    m_error = text;
    emit errorChanged();
}

// Yields the focused window if it may carry shortcuts, otherwise null, also when the focus is in
// another program or no host is set.
QQuickWindow *EffectShortcuts::targetWindow() const
{
    auto *focus = qobject_cast<QQuickWindow *>(QGuiApplication::focusWindow());
    if (!m_hostWindow || !focus)
        return nullptr;
    if (focus == m_hostWindow)
        return focus;
    // An editor window of the main window: transient for it, not modal, and naming it as its host.
    if (focus->transientParent() == m_hostWindow && focus->modality() == Qt::NonModal
        && focus->property("host").value<QObject *>() == m_hostWindow.data())
        return focus;
    return nullptr;
}

// Asks every condition afresh instead of caching, so it can be called at any event. The cheap
// flags come first and the search through the window's objects last.
bool EffectShortcuts::isActive() const
{
    if (!m_enabled || m_blocked)
        return false;
    if (!m_hostWindow || !m_hostWindow->isVisible())
        return false;
    QQuickWindow *target = targetWindow();
    if (!target || !target->isVisible() || !target->isActive())
        return false;
    if (QGuiApplication::applicationState() != Qt::ApplicationActive)
        return false;
    if (applicationPopupOrModalOpen())
        return false;
    if (itemBlocksShortcuts(target->activeFocusItem()))
        return false;
    // Menus and dialogs with windows of their own: a visible popup or modal window other than the
    // target blocks.
    for (const QWindow *window : QGuiApplication::allWindows()) {
        if (window == target || !window->isVisible())
            continue;
        if (window->type() == Qt::Popup || window->modality() != Qt::NonModal)
            return false;
    }
    // Popups drawn inside the window have no window of their own, so they are searched for by
    // class name. Tooltips do not count, and other popups only if they are modal or take the
    // focus.
    for (const QObject *object : target->findChildren<QObject *>()) {
        if (!object->inherits("QQuickPopup") || object->inherits("QQuickToolTip") || !readsTrue(object, "visible"))
            continue;
        if (readsTrue(object, "modal") || readsTrue(object, "focus"))
            return false;
    }
    return true;
}

QObject *EffectShortcuts::createShortcut(QQuickWindow *window, int key)
{
    // A window that was not created from QML has no engine; one engine of this object's own then
    // serves all its shortcuts.
    QQmlEngine *engine = qmlEngine(window);
    if (!engine) {
        if (!m_ownEngine)
            m_ownEngine = std::make_unique<QQmlEngine>();
        engine = m_ownEngine.get();
    }
    QQmlComponent component(engine);
    // Created disabled so that nothing fires before refresh has judged the state. Without auto
    // repeat a held key activates once.
    component.setData("import QtQuick\nShortcut { enabled: false; context: Qt.WindowShortcut; autoRepeat: false }", QUrl());
    QObject *shortcut = component.createWithInitialProperties({{QStringLiteral("sequence"), QVariant::fromValue(QKeySequence(key))}});
    if (!shortcut)
        return nullptr;
    // The parent gives the shortcut its window for the window context and also owns it, so it goes
    // when the window goes.
    shortcut->setParent(window);
    return shortcut;
}

// Builds the shortcuts anew for the window that should have them now; without a valid focus window
// that is the host.
void EffectShortcuts::attach()
{
    for (const QPointer<QObject> &shortcut : std::as_const(m_shortcutObjects))
        delete shortcut.data();
    m_shortcutObjects.clear();
    // Ends the link to a window left behind, whose focus changes no longer matter.
    disconnect(m_focusItemConnection);
    QQuickWindow *window = targetWindow();
    if (!window)
        window = m_hostWindow;
    // Held keys are let go only on a move to another window. New bindings in the same window leave
    // them held.
    if (window != m_attachedWindow)
        releaseAll();
    // Must be set before refresh runs at the end: refresh calls attach when the target differs
    // from this pointer, and the two would call each other without end.
    m_attachedWindow = window;
    if (!window)
        return;
    if (window != m_hostWindow)
        m_focusItemConnection = connect(window, &QQuickWindow::activeFocusItemChanged, this, &EffectShortcuts::refresh);
    // Their activations reach the event filter as shortcut events.
    for (auto binding = m_bindingTable.cbegin(); binding != m_bindingTable.cend(); ++binding) {
        if (QObject *shortcut = createShortcut(window, binding.key()))
            m_shortcutObjects.insert(binding.key(), shortcut);
    }
    refresh();
}

void EffectShortcuts::refresh()
{
    QQuickWindow *target = targetWindow();
    if (target && target != m_attachedWindow) {
        // attach ends with a refresh of its own, so this call has nothing left to do.
        attach();
        return;
    }
    const bool active = isActive();
    QSet<int> conflicts;
    if (!active)
        releaseAll();
    else if (m_keyGate)
        conflicts = scanConflicts();
    const QString oldConflict = m_conflictError;
    m_conflictError = QString();
    if (!conflicts.isEmpty()) {
        QStringList keys;
        for (const int key : conflicts)
            keys.append(portableKeyText(key));
        std::sort(keys.begin(), keys.end());
        m_conflictError = tr("窗口快捷键 %1 与已有组合快捷键冲突。").arg(keys.join(QStringLiteral(", ")));
    }
    // The standing error outranks a conflict. The text is cleared only if it is the conflict shown
    // before, so a message about an ambiguous key outlives a refresh.
    if (!m_standingError.isEmpty())
        setError(m_standingError);
    else if (!m_conflictError.isEmpty())
        setError(m_conflictError);
    else if (oldConflict == m_error)
        setError(QString());
    for (auto shortcut = m_shortcutObjects.cbegin(); shortcut != m_shortcutObjects.cend(); ++shortcut) {
        // A conflicting key is switched off by itself; the other bound keys keep working.
        if (shortcut.value())
            shortcut.value()->setProperty("enabled", m_keyGate && active && !conflicts.contains(shortcut.key()));
    }
    // A key that is down when its conflict appears is let go here, since its shortcut is now off.
    for (const int key : std::as_const(conflicts)) {
        const auto pressed = m_pressedKeys.find(key);
        if (pressed == m_pressedKeys.end())
            continue;
        const int id = pressed.value();
        m_pressedKeys.erase(pressed);
        emit released(id);
    }
}

void EffectShortcuts::releaseAll()
{
    // The table is emptied before the first signal, so a slot that calls back in finds nothing
    // held and no effect is let go twice.
    const QHash<int, int> detached = std::exchange(m_pressedKeys, {});
    for (const int id : detached)
        emit released(id);
}

void EffectShortcuts::activateKey(int key)
{
    // State may have changed since the shortcut was enabled, so it is tested again. A key already
    // down is ignored until its release.
    if (!m_keyGate || !isActive() || m_pressedKeys.contains(key))
        return;
    const auto binding = m_bindingTable.constFind(key);
    if (binding == m_bindingTable.cend())
        return;
    // A successful press removes an old message about an ambiguous key and returns to the lasting
    // one, if there is one.
    setError(!m_standingError.isEmpty() ? m_standingError : m_conflictError);
    m_pressedKeys.insert(key, binding.value());
    emit activated(binding.value());
}

void EffectShortcuts::reportAmbiguous(int key)
{
    setError(tr("窗口快捷键 %1 已被其他操作使用。").arg(portableKeyText(key)));
}

// Finds bound keys that begin a longer sequence of another enabled shortcut. Such a key would fire
// before the sequence could be completed. Two shortcuts on the same single key are not looked for
// here; Qt reports those as ambiguous.
QSet<int> EffectShortcuts::scanConflicts() const
{
    // The roots overlap, since a window can also be found below another root, so each object is
    // inspected once.
    QSet<const QObject *> visited;
    QSet<int> result;
    QList<QObject *> roots{QCoreApplication::instance()};
    for (QWindow *window : QGuiApplication::allWindows())
        roots.append(window);
    if (qobject_cast<QApplication *>(QCoreApplication::instance())) {
        for (QWidget *widget : QApplication::topLevelWidgets())
            roots.append(widget);
    }
    const auto inspect = [&](const QObject *object) {
        if (!object || visited.contains(object))
            return;
        visited.insert(object);
        QList<QKeySequence> sequences;
        int context = 0;
        bool isQtShortcut = false;
        if (const auto *shortcut = qobject_cast<const QShortcut *>(object)) {
            if (!shortcut->isEnabled())
                return;
            sequences = shortcut->keys();
            context = shortcut->context();
            isQtShortcut = true;
        } else if (object->inherits("QQuickShortcut")) {
            if (!readsTrue(object, "enabled"))
                return;
            context = object->property("context").toInt();
            // A QML Shortcut can carry its keys in "sequence", in "sequences" or in both.
            sequences = sequencesFrom(object->property("sequence"));
            for (const QVariant &element : object->property("sequences").toList())
                sequences.append(sequencesFrom(element));
        } else {
            return;
        }
        const bool parentIsAttachedWindow = isQtShortcut && object->parent() && object->parent() == m_attachedWindow.data();
        bool applies = false;
        QObject *owner = shortcutOwner(object);
        // From here on the shortcut's context decides whether it could fire now. One that could
        // not, such as that of a hidden widget or another window, must not switch a key off.
        if (!owner) {
            applies = context == Qt::ApplicationShortcut || (context == Qt::WidgetWithChildrenShortcut && parentIsAttachedWindow);
        } else if (owner->isWidgetType()) {
            auto *widget = static_cast<QWidget *>(owner);
            const QWidget *focus = QApplication::focusWidget();
            if (widget->isHidden() || !widget->isEnabled())
                applies = false;
            else if (context == Qt::ApplicationShortcut)
                applies = true;
            else if (context == Qt::WidgetWithChildrenShortcut)
                applies = focus && (focus == widget || widget->isAncestorOf(focus));
            else if (context == Qt::WidgetShortcut)
                applies = focus == widget;
            else if (context == Qt::WindowShortcut)
                applies = widget->window()->windowHandle() && widget->window()->windowHandle() == m_attachedWindow.data();
        } else {
            const QWindow *window = owner->isWindowType() ? static_cast<QWindow *>(owner) : static_cast<QQuickItem *>(owner)->window();
            if (context == Qt::ApplicationShortcut)
                applies = true;
            else if (context == Qt::WindowShortcut)
                applies = window && window == m_attachedWindow.data();
            else if (context == Qt::WidgetWithChildrenShortcut)
                applies = parentIsAttachedWindow;
        }
        if (!applies)
            return;
        for (const QKeySequence &sequence : std::as_const(sequences)) {
            // This also passes over the shortcuts made by createShortcut, which have one key each.
            if (sequence.count() < 2)
                continue;
            // Only a first stroke without modifiers can clash. "1, 2" starts with 0x31 and counts;
            // "Ctrl+1, 2" starts with 0x04000031, above the mask, and does not.
            const int first = sequence[0].toCombined();
            if (first <= kKeyCodeMask && m_bindingTable.contains(first))
                result.insert(first);
        }
    };
    for (QObject *root : std::as_const(roots)) {
        if (!root)
            continue;
        inspect(root);
        for (const QObject *child : root->findChildren<QObject *>())
            inspect(child);
    }
    return result;
}

bool EffectShortcuts::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::KeyRelease: {
        const auto *key = static_cast<QKeyEvent *>(event);
        // Auto repeat sends releases while the key is still down. Keypad digits share their key
        // codes with the main row, so without this test keypad 1 would let go of a held 1.
        if (key->isAutoRepeat() || (key->modifiers() & Qt::KeypadModifier))
            break;
        const auto pressed = m_pressedKeys.find(key->key());
        if (pressed != m_pressedKeys.end()) {
            const int id = pressed.value();
            // Erased before the signal, so a slot that calls back in no longer finds the key held.
            m_pressedKeys.erase(pressed);
            emit released(id);
        }
        break;
    }
    case QEvent::Hide:
    case QEvent::WindowDeactivate:
    case QEvent::WindowBlocked:
        // Once the window is hidden, deactivated or blocked, the key's release may go elsewhere,
        // so held effects are let go without waiting for it.
        if (watched && (watched == m_hostWindow.data() || watched == m_attachedWindow.data()))
            releaseAll();
        Q_FALLTHROUGH();
    case QEvent::FocusIn:
    case QEvent::FocusOut:
    case QEvent::Show:
        refresh();
        // The filter runs before the receiver handles the event, so focus and visibility may still
        // be the old ones. The second refresh comes from the event loop, when they have settled.
        QTimer::singleShot(0, this, &EffectShortcuts::refresh);
        break;
    // Qt sends this before it looks for a matching shortcut, so the shortcuts can still be
    // switched for this very key press.
    case QEvent::ShortcutOverride: {
        const auto *key = static_cast<QKeyEvent *>(event);
        const auto *item = qobject_cast<QQuickItem *>(watched);
        const bool inAttachedWindow
            = m_attachedWindow && (watched == m_attachedWindow.data() || (item && item->window() == m_attachedWindow.data()));
        // Opens the gate for a first press without modifiers. Auto repeat, modifiers, the keypad
        // or another window close it.
        if (inAttachedWindow && key->modifiers() == Qt::NoModifier)
            m_keyGate = !key->isAutoRepeat();
        else
            m_keyGate = false;
        refresh();
        break;
    }
    case QEvent::Shortcut: {
        const auto *shortcut = static_cast<QShortcutEvent *>(event);
        const QKeySequence sequence = shortcut->key();
        // Longer sequences get 0, which matches no binding.
        const int key = sequence.count() == 1 ? sequence[0].toCombined() : 0;
        const auto own = m_shortcutObjects.constFind(key);
        // The event must be addressed to the shortcut made for this key; the same key on another
        // object does not activate an effect.
        if (own != m_shortcutObjects.cend() && own.value() && own.value().data() == watched) {
            if (shortcut->isAmbiguous())
                reportAmbiguous(key);
            else
                activateKey(key);
        } else if (shortcut->isAmbiguous() && isActive() && m_keyGate && key != 0 && key <= kKeyCodeMask && m_bindingTable.contains(key)) {
            // The ambiguous event may be delivered to the other party's shortcut, so a clash on a
            // bound key is reported from here as well.
            reportAmbiguous(key);
        }
        break;
    }
    default:
        break;
    }
    // Nothing is consumed: the watched object still gets its event after the filter has seen it.
    return QObject::eventFilter(watched, event);
}

} // namespace zolv::desktop
