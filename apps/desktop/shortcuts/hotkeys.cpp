/*
 * Turns system-wide key presses into activated and released signals, and lets the shortcuts be
 * changed while the program runs. The state sits in one list of records, which the constructor
 * fills before startUp binds them through setBinding. A press travels from nativeEventFilter,
 * which matches the registration id, to activateAction; a timer then polls the held keys until
 * releaseAction ends the press. Registrations are made only in setBinding, which registers and
 * stores the new shortcut before it drops the old one, so a refusal leaves the previous shortcut
 * working.
 */
#include "apps/desktop/shortcuts/hotkeys.h"

#include "apps/desktop/shortcuts/shortcut_text.h"
#include "platform/host/hotkeys/global_hotkeys.h"
#include "platform/host/hotkeys/keyboard_layout.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QKeySequence>
#include <QSettings>
#include <QWindow>

#include <algorithm>

namespace zolv::desktop {

namespace host = platform::host;

namespace {

constexpr int kReleasePollMs = 16;
// Ids count up from here and are not reused; 0 is kept free because it means "no registration" in
// the records.
constexpr int kFirstHotkeyId = 100;
constexpr int kEffectActions = 32;
constexpr char kPanic[] = "panic";

struct FixedAction
{
    const char *action;
    const char *title;
    const char *sequence;
};

// The order counts: it is the order of the action list, and so of the error lines and of the
// registrations at start-up. "panic" stands first, which resetDefaults relies on as well.
constexpr FixedAction kFixedActions[] = {
    {"panic", QT_TRANSLATE_NOOP("Hotkeys", "静音 / 恢复"), "F1"},
    {"micMute", QT_TRANSLATE_NOOP("Hotkeys", "麦克风静音"), "F2"},
    {"previewToggle", QT_TRANSLATE_NOOP("Hotkeys", "监听开关"), "F3"},
    {"floating", QT_TRANSLATE_NOOP("Hotkeys", "迷你控制条开关"), "F4"},
    {"audioToggle", QT_TRANSLATE_NOOP("Hotkeys", "启动 / 停止音频"), "F6"},
};

bool isEffectAction(const QString &action)
{
    return action.startsWith(QLatin1String("effect"));
}

QString settingsKey(const QString &action)
{
    return QStringLiteral("hotkeys/") + action;
}

// Portable text is what gets stored and compared; the native form is only for showing to the user.
QString nativeText(const QString &portable)
{
    return QKeySequence::fromString(portable, QKeySequence::PortableText).toString(QKeySequence::NativeText);
}

} // namespace

Hotkeys::Hotkeys(bool registerGlobal, QObject *parent) : Hotkeys(registerGlobal, host::makeDesktopGlobalHotkeys(), parent) {}

// The host object must not be null, since its keyboard layout is asked for at once.
Hotkeys::Hotkeys(bool registerGlobal, std::unique_ptr<host::GlobalHotkeys> globalHotkeys, QObject *parent)
    : QObject(parent), m_registerGlobal(registerGlobal), m_host(std::move(globalHotkeys))
{
    const std::shared_ptr<const host::KeyboardLayout> layout = m_host->keyboardLayout();
    for (const FixedAction &fixed : kFixedActions) {
        HotkeyAction record;
        record.action = QString::fromLatin1(fixed.action);
        record.title = tr(fixed.title);
        record.sequence = QString::fromLatin1(fixed.sequence);
        m_builtinSequences.insert(record.action, record.sequence);
        m_actions.append(record);
    }
    for (int effect = 0; effect < kEffectActions; ++effect) {
        HotkeyAction record;
        record.action = QStringLiteral("effect") + QString::number(effect);
        record.title = tr("音效 %1").arg(effect + 1);
        // The default of an effect depends on the keyboard layout, so it is worked out once and
        // kept; start-up and resetDefaults then use the same text even if the layout changes
        // later.
        record.sequence = defaultEffectSequence(record.action, layout.get());
        m_builtinSequences.insert(record.action, record.sequence);
        m_actions.append(record);
    }
    m_nextHotkeyId = kFirstHotkeyId;
    m_releaseTimer.setInterval(kReleasePollMs);
    m_releaseTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_releaseTimer, &QTimer::timeout, this, &Hotkeys::pollReleases);
    if (QCoreApplication *application = QCoreApplication::instance())
        connect(application, &QCoreApplication::aboutToQuit, this, &Hotkeys::releaseAllActions);
    // Must come last: it reads the action list and the built-in sequences filled above.
    startUp();
}

Hotkeys::~Hotkeys()
{
    // The released signals still reach their receivers here, because QObject drops its connections
    // only in its own destructor, which runs later. The event filter goes before the
    // registrations, so no hotkey message arrives while they are being taken down.
    for (HotkeyAction &record : m_actions)
        releaseAction(record);
    m_releaseTimer.stop();
    if (m_registerGlobal && QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
    for (const HotkeyAction &record : std::as_const(m_actions)) {
        if (record.hotkeyId != 0)
            m_host->unregisterHotkey(record.hotkeyId);
    }
}

HotkeyAction *Hotkeys::findAction(const QString &action)
{
    for (HotkeyAction &record : m_actions) {
        if (record.action == action)
            return &record;
    }
    return nullptr;
}

// Keeps one message for each action and rebuilds the joined error text in list order, so clearing
// one action's message leaves the others showing. Empty text means the action has no problem any
// more.
void Hotkeys::setActionMessage(const QString &action, const QString &text)
{
    if (text.isEmpty())
        m_messages.remove(action);
    else
        m_messages.insert(action, text);
    QStringList lines;
    for (const HotkeyAction &record : std::as_const(m_actions)) {
        const auto message = m_messages.constFind(record.action);
        if (message != m_messages.cend())
            lines.append(*message);
    }
    m_error = lines.join(u'\n');
}

// The common way out of a refused binding: it records why and notifies, but leaves the action's
// record as it was.
bool Hotkeys::refuse(const QString &action, const QString &text)
{
    setActionMessage(action, text);
    emit changed();
    return false;
}

bool Hotkeys::storeSetting(const QString &key, const QVariant &value)
{
    QSettings settings;
    const bool existed = settings.contains(key);
    const QVariant old = settings.value(key);
    settings.setValue(key, value);
    settings.sync();
    if (settings.status() == QSettings::NoError)
        return true;
    // A key that was absent is removed again rather than stored empty: start-up reads an absent
    // key as "use the default", but a present empty one as a shortcut that was cleared.
    if (existed)
        settings.setValue(key, old);
    else
        settings.remove(key);
    settings.sync();
    return false;
}

bool Hotkeys::setBinding(const QString &action, const QString &sequence)
{
    HotkeyAction *record = findAction(action);
    if (!record)
        return false;
    const bool isEffect = isEffectAction(action);
    ParsedShortcut parsed;
    if (!parseShortcut(sequence, isEffect, parsed)) {
        if (isEffect)
            return refuse(action, tr("请输入 Alt+按键，例如 Alt+T；普通字符不能单独用作全局快捷键"));
        return refuse(action, tr("请输入单个快捷键，例如 %1；字母或数字必须带修饰键").arg(nativeText(QStringLiteral("Ctrl+Shift+F9"))));
    }
    const bool plainKey = (parsed.virtualKey >= 'A' && parsed.virtualKey <= 'Z') || (parsed.virtualKey >= '0' && parsed.virtualKey <= '9')
                          || parsed.virtualKey == host::kVirtualKeySpace || parsed.virtualKey == host::kVirtualKeyOemPlus
                          || parsed.virtualKey == host::kVirtualKeyOemMinus;
    // Registered system-wide, a bare T would be taken away from typing in every program. Alt+T has
    // a modifier and passes. The test runs on the key code before the layout lookup below replaces
    // it.
    if (plainKey && parsed.modifiers == 0 && isEffect)
        return refuse(action, tr("普通字母、数字和符号不能单独注册为全局音效键；请使用 Alt+按键，例如 Alt+T。"));
    // The emergency mute must keep some shortcut, so an empty sequence is refused for it, while
    // the other actions may be cleared.
    if (action == QLatin1String(kPanic) && parsed.normalised.isEmpty())
        return refuse(action, tr("紧急静音快捷键不能清空，请先设置一个可用的替代快捷键"));
    if (!parsed.normalised.isEmpty()) {
        const std::shared_ptr<const host::KeyboardLayout> layout = m_host->keyboardLayout();
        // From here on the key code is the one the current layout gives for this combination; -1
        // means that the layout offers none.
        parsed.virtualKey = layoutVirtualKey(parsed.virtualKey, parsed.modifiers, layout.get());
        if (parsed.virtualKey == -1)
            return refuse(action, tr("当前键盘布局无法使用快捷键 %1；请显式添加所需的 Shift 或选择其他组合键，原设置保留").arg(parsed.normalised));
    }
    // While effects are switched off, an effect's new shortcut is still checked for conflicts and
    // stored, but it is not registered until they are switched on.
    const bool shouldRegister = m_registerGlobal && !parsed.normalised.isEmpty() && (!isEffect || m_effectsEnabled);

    // Nothing to do when the shortcut is already in force. An action that should be registered but
    // has no live id falls through, which is how switching the effects back on registers an
    // unchanged sequence.
    if (parsed.normalised == record->sequence && (record->hotkeyId != 0 || !shouldRegister) && record->virtualKey == parsed.virtualKey
        && record->modifiers == parsed.modifiers) {
        // An action whose registration failed at start-up has an empty applied sequence, yet the
        // settings still hold the wanted one. Clearing it therefore looks like no change, but the
        // empty value must be written and the old message removed.
        const bool notify = parsed.normalised.isEmpty() && (!record->requestedSequence.isEmpty() || m_messages.contains(action));
        if (m_registerGlobal && parsed.normalised.isEmpty() && !storeSetting(settingsKey(action), QString()))
            return refuse(action, tr("快捷键设置无法保存，原设置保留。请检查配置目录的写入权限或磁盘空间后重试。"));
        record->requestedSequence = parsed.normalised;
        if (notify) {
            setActionMessage(action, QString());
            emit changed();
        }
        return true;
    }

    if (!parsed.normalised.isEmpty()) {
        for (const HotkeyAction &other : std::as_const(m_actions)) {
            if (other.action == action)
                continue;
            // The key codes are compared besides the text because two different texts can lead to
            // the same key and modifiers on the current layout. Sequences of switched-off effects
            // count too, since they will be registered again later.
            if (other.sequence == parsed.normalised
                || (!other.sequence.isEmpty() && other.virtualKey == parsed.virtualKey && other.modifiers == parsed.modifiers))
                return refuse(action, tr("此快捷键已用于 %1").arg(other.title));
        }
    }

    int newId = 0;
    if (shouldRegister) {
        newId = m_nextHotkeyId++;
        // The no-repeat flag goes only into this call. The record keeps the plain modifiers, which
        // the conflict check and the release poll use.
        if (!m_host->registerHotkey(newId, parsed.modifiers | host::kHotkeyModNoRepeat, parsed.virtualKey)) {
            if (record->hotkeyId != 0)
                return refuse(action, tr("快捷键 %1 被占用或不可用，原设置保留").arg(parsed.normalised));
            return refuse(action, tr("快捷键 %1 被占用或不可用，尚未注册成功").arg(parsed.normalised));
        }
    }

    // Stored before it is applied, so that a shortcut that works now also works after a restart.
    if (m_registerGlobal && !storeSetting(settingsKey(action), parsed.normalised)) {
        // The new shortcut could not be saved, so its registration is taken back; the old one was
        // not touched and goes on working.
        if (newId != 0)
            m_host->unregisterHotkey(newId);
        return refuse(action, tr("快捷键设置无法保存，原设置保留。请检查配置目录的写入权限或磁盘空间后重试。"));
    }

    // Only now, with the new shortcut registered and saved, may the old registration go.
    if (record->hotkeyId != 0)
        m_host->unregisterHotkey(record->hotkeyId);
    // Ends a press that is still running while the record describes the old keys; after the next
    // lines the poll would watch the new ones.
    releaseAction(*record);
    record->hotkeyId = newId;
    record->sequence = parsed.normalised;
    record->requestedSequence = parsed.normalised;
    record->modifiers = parsed.modifiers;
    record->virtualKey = parsed.virtualKey;

    setActionMessage(action, QString());
    emit changed();
    return true;
}

bool Hotkeys::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *)
{
    if (!m_registerGlobal || !message)
        return false;
    bool consumed = false;
    // The id is 0 when the message is no hotkey press; `consumed` then tells Qt whether the
    // message still has to be kept from further handling.
    const int id = m_host->pressedHotkey(eventType, message, consumed);
    if (id == 0)
        return consumed;
    for (HotkeyAction &record : m_actions) {
        if (record.hotkeyId != 0 && record.hotkeyId == id) {
            // A press that comes before the poll has noticed the last release first ends the old
            // one, so listeners get released and then activated. Without this, activateAction
            // would ignore the new press.
            releaseAction(record);
            activateAction(record);
            return true;
        }
    }
    return consumed;
}

void Hotkeys::activateAction(HotkeyAction &record)
{
    // A focused shortcut field that records takes the shortcut as text, even a registered one.
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        QWindow *focusWindow = QGuiApplication::focusWindow();
        QObject *focusObject = QGuiApplication::focusObject();
        if (QGuiApplication::applicationState() == Qt::ApplicationActive && focusWindow && focusWindow->isActive() && focusObject
            && focusObject->property("activeFocus").toBool() && focusObject->property("recordingShortcut").toBool()) {
            // The action itself does not start: the record is not marked as pressed, so no
            // released signal follows either.
            focusObject->setProperty("text", record.sequence);
            return;
        }
    }
    if (record.pressed)
        return;
    // Set before the signal goes out, so that a listener which ends the press straight away finds
    // it marked.
    record.pressed = true;
    if (m_registerGlobal)
        m_releaseTimer.start();
    emit activated(record.action);
}

void Hotkeys::releaseAction(HotkeyAction &record)
{
    if (!record.pressed)
        return;
    record.pressed = false;
    emit released(record.action);
    // One timer serves all presses. With two shortcuts held, letting go of the first leaves it
    // running; it stops when the last one ends.
    for (const HotkeyAction &other : std::as_const(m_actions)) {
        if (other.pressed)
            return;
    }
    m_releaseTimer.stop();
}

void Hotkeys::pollReleases()
{
    // The host reports only presses as messages, so a release is found by asking whether the keys
    // are still held.
    for (HotkeyAction &record : m_actions) {
        if (record.pressed && !m_host->isHeld(record.modifiers, record.virtualKey))
            releaseAction(record);
    }
}

void Hotkeys::releaseAllActions()
{
    for (HotkeyAction &record : m_actions)
        releaseAction(record);
    m_releaseTimer.stop();
}

void Hotkeys::setEffectsEnabled(bool enabled)
{
    if (enabled == m_effectsEnabled)
        return;
    if (m_registerGlobal && !storeSetting(QStringLiteral("hotkeys/effectsEnabled"), enabled)) {
        // Not kept: the switch stays where the next start would find it.
        m_error = tr("快捷键设置无法保存，原设置保留。请检查配置目录的写入权限或磁盘空间后重试。");
        emit changed();
        return;
    }
    // Must be set before the loop, because setBinding reads it to decide whether an effect is
    // registered.
    m_effectsEnabled = enabled;
    if (enabled) {
        // Each setBinding would emit changed; blocking the signals leaves the single one at the
        // end.
        const bool wasBlocked = blockSignals(true);
        for (qsizetype index = 0; index < m_actions.size(); ++index) {
            const HotkeyAction &record = m_actions.at(index);
            // The requested sequence is used, not the applied one, so a shortcut that was refused
            // earlier gets another try.
            if (isEffectAction(record.action) && !record.requestedSequence.isEmpty())
                setBinding(record.action, record.requestedSequence);
        }
        blockSignals(wasBlocked);
    } else {
        for (HotkeyAction &record : m_actions) {
            if (!isEffectAction(record.action))
                continue;
            if (record.hotkeyId != 0)
                m_host->unregisterHotkey(record.hotkeyId);
            releaseAction(record);
            // The sequence stays in the record, so switching the effects on again brings the same
            // shortcut back.
            record.hotkeyId = 0;
        }
    }
    emit changed();
}

bool Hotkeys::resetDefaults()
{
    m_messages.clear();
    m_error.clear();
    int failures = 0;
    // All shortcuts but the emergency mute are cleared first, so that defaults held by another
    // action become free. If the microphone mute sits on F1, for example, the emergency mute could
    // not otherwise return to F1.
    for (qsizetype index = 0; index < m_actions.size(); ++index) {
        const QString action = m_actions.at(index).action;
        if (action != QLatin1String(kPanic) && !setBinding(action, QString()))
            ++failures;
    }
    // The emergency mute comes first in the list and so gives up its old key before the others ask
    // for theirs: moved to F2 by the user, it goes back to F1 before the microphone mute takes F2.
    for (qsizetype index = 0; index < m_actions.size(); ++index) {
        const QString action = m_actions.at(index).action;
        if (!setBinding(action, builtinSequence(action)))
            ++failures;
    }
    emit changed();
    return failures == 0;
}

QVariantList Hotkeys::bindings() const
{
    // Compares just what the built list shows. A press or a new id for the same shortcut does not
    // force a rebuild.
    const auto shownAlike = [](const HotkeyAction &a, const HotkeyAction &b) {
        return a.action == b.action && a.title == b.title && a.sequence == b.sequence && (a.hotkeyId != 0) == (b.hotkeyId != 0);
    };
    if (m_bindingsBuiltFrom.size() == m_actions.size()
        && std::equal(m_actions.cbegin(), m_actions.cend(), m_bindingsBuiltFrom.cbegin(), shownAlike))
        return m_bindings;
    QVariantList list;
    for (const HotkeyAction &record : m_actions) {
        list.append(QVariantMap{{QStringLiteral("action"), record.action},
                                {QStringLiteral("title"), record.title},
                                {QStringLiteral("sequence"), record.sequence},
                                {QStringLiteral("displaySequence"), nativeText(record.sequence)},
                                {QStringLiteral("scope"), QStringLiteral("global")},
                                {QStringLiteral("active"), record.hotkeyId != 0}});
    }
    m_bindings = list;
    m_bindingsBuiltFrom = m_actions;
    return list;
}

bool Hotkeys::emergencyAvailable() const
{
    if (!m_registerGlobal)
        return false;
    for (const HotkeyAction &record : m_actions) {
        if (record.action == QLatin1String(kPanic))
            return record.hotkeyId != 0;
    }
    return false;
}

QString Hotkeys::sequenceFromKey(int key, int modifiers) const
{
    // Key and modifiers share one integer in Qt, so the two are joined with a bitwise or.
    const QKeyCombination combination = QKeyCombination::fromCombined(key | modifiers);
    const QString text = QKeySequence(combination).toString(QKeySequence::PortableText);
    ParsedShortcut parsed;
    // Parsed by the rules for the fixed actions; setBinding parses the text again with those of
    // the action it is meant for.
    if (!parseShortcut(text, false, parsed))
        return QString();
    return parsed.normalised;
}

// Calling this again for the same field is harmless, as Qt does not install a filter on an object
// twice.
void Hotkeys::prepareRecorder(QObject *recorder)
{
    if (recorder && recorder->property("recordingShortcut").toBool())
        recorder->installEventFilter(this);
}

// The filter stays on the field after recording ends, so the property is read at each event;
// otherwise the field would lose input-method text for good.
bool Hotkeys::eventFilter(QObject *watched, QEvent *event)
{
    // While a field records, input-method composition must not turn key presses into text.
    if (event->type() == QEvent::InputMethod && watched->property("recordingShortcut").toBool())
        return true;
    return QObject::eventFilter(watched, event);
}

} // namespace zolv::desktop
