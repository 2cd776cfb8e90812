#include "apps/desktop/app/hotkeys.h"

#include "apps/desktop/app/effect_shortcut_router.h"
#include "apps/desktop/backend/backend.h"
#include "apps/desktop/backend/effect_shortcut_holds.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QInputMethodQueryEvent>
#include <QKeyEvent>
#include <QKeySequence>

#include <utility>

namespace zolv::desktop {

namespace {

struct ActionDefault
{
    const char *action;
    const char *title;
    const char *sequence;
};

// Listed in the order the settings show them.
constexpr ActionDefault kActions[] = {
    {"panic", "静音 / 恢复", "F1"},
    {"micMute", "麦克风", "F2"},
    {"previewToggle", "监听", "F3"},
    {"floating", "迷你控制条", "F4"},
    {"audioToggle", "启动 / 停止音频", "F6"},
    {"show", "打开完整面板", ""},
    {"effectsStop", "停止全部音效", ""},
    {"audioStop", "停止音频", ""},
};

const ActionDefault *findAction(const QString &action)
{
    for (const ActionDefault &entry : kActions) {
        if (action == QLatin1String(entry.action))
            return &entry;
    }
    return nullptr;
}

// The first twelve sound effects start on Alt with the digits, minus and equals, the rest unbound.
constexpr const char *kEffectDefaults[] = {"Alt+1", "Alt+2", "Alt+3", "Alt+4", "Alt+5", "Alt+6",
                                           "Alt+7", "Alt+8", "Alt+9", "Alt+0", "Alt+-", "Alt+="};

QString effectAction(int index)
{
    return QStringLiteral("effect") + QString::number(index);
}

struct ActionInfo
{
    bool known = false;
    QString title;
    QString defaultSequence;
};

ActionInfo actionInfo(const QString &action)
{
    if (const ActionDefault *entry = findAction(action))
        return {true, QString::fromUtf8(entry->title), QString::fromLatin1(entry->sequence)};
    const int effect = effectShortcutIndex(action);
    if (effect < 0)
        return {};
    const qsizetype defaults = sizeof(kEffectDefaults) / sizeof(kEffectDefaults[0]);
    return {true, Hotkeys::tr("音效 %1").arg(effect + 1),
            effect < defaults ? QString::fromLatin1(kEffectDefaults[effect]) : QString()};
}

// Every key of the sequence is one Qt knows; an unknown name parses as an unknown key.
bool isValidSequence(const QKeySequence &keys)
{
    if (keys.isEmpty())
        return false;
    for (int i = 0; i < keys.count(); ++i) {
        if (keys[i].key() == Qt::Key_unknown)
            return false;
    }
    return true;
}

QString settingsKey(const QString &action)
{
    return QStringLiteral("hotkeys/") + action;
}

} // namespace

Hotkeys::Hotkeys(bool systemWide, QObject *parent) : QObject(parent), m_systemWide(systemWide) {}

QStringList Hotkeys::actions() const
{
    QStringList list;
    for (const ActionDefault &entry : kActions)
        list.append(QString::fromLatin1(entry.action));
    for (int index = 0; index < kEffectShortcutSlots; ++index)
        list.append(effectAction(index));
    return list;
}

QString Hotkeys::sequence(const QString &action) const
{
    return m_settings.value(settingsKey(action), actionInfo(action).defaultSequence).toString();
}

QVariantList Hotkeys::bindings() const
{
    QVariantList list;
    for (const QString &action : actions()) {
        const QString bound = sequence(action);
        list.append(QVariantMap{{QStringLiteral("action"), action},
                                {QStringLiteral("title"), actionInfo(action).title},
                                {QStringLiteral("sequence"), bound},
                                {QStringLiteral("displaySequence"), QKeySequence(bound).toString(QKeySequence::NativeText)}});
    }
    return list;
}

void Hotkeys::setBinding(const QString &action, const QString &sequence)
{
    const QString trimmed = sequence.trimmed();
    if (!actionInfo(action).known) {
        m_error = tr("未知的快捷键操作：%1").arg(action);
    } else if (!trimmed.isEmpty() && !isValidSequence(QKeySequence(trimmed))) {
        m_error = tr("无法识别快捷键“%1”，请重新按下按键。").arg(trimmed);
    } else {
        const QString normalised = QKeySequence(trimmed).toString(QKeySequence::PortableText);
        for (const QString &other : actions()) {
            if (other != action && !normalised.isEmpty() && this->sequence(other) == normalised) {
                m_error = tr("快捷键 %1 已用于“%2”，请选择其他按键。").arg(normalised, actionInfo(other).title);
                emit changed();
                return;
            }
        }
        m_settings.setValue(settingsKey(action), normalised);
        m_error.clear();
    }
    emit changed();
}

void Hotkeys::resetDefaults()
{
    for (const QString &action : actions())
        m_settings.remove(settingsKey(action));
    m_error.clear();
    emit changed();
}

void Hotkeys::watchApplicationKeys()
{
    QCoreApplication::instance()->installEventFilter(this);
}

QString Hotkeys::actionFor(QKeyCombination keys) const
{
    for (const QString &action : actions()) {
        const QKeySequence bound(sequence(action));
        if (bound.count() == 1 && bound[0] == keys)
            return action;
    }
    return QString();
}

namespace {

// A plain key typed into a text field is text, not a shortcut; function keys and combinations with
// Ctrl, Alt or Meta still act.
bool typedIntoTextField(QKeyCombination keys)
{
    const bool functionKey = keys.key() >= Qt::Key_F1 && keys.key() <= Qt::Key_F35;
    if (functionKey || (keys.keyboardModifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)))
        return false;
    QObject *focus = QGuiApplication::focusObject();
    if (!focus)
        return false;
    QInputMethodQueryEvent query(Qt::ImEnabled);
    QCoreApplication::sendEvent(focus, &query);
    return query.value(Qt::ImEnabled).toBool();
}

} // namespace

void Hotkeys::releaseHeldKeys()
{
    const QHash<int, QString> held = std::exchange(m_heldKeys, {});
    for (const QString &action : held)
        emit released(action);
}

bool Hotkeys::eventFilter(QObject *object, QEvent *event)
{
    const QEvent::Type type = event->type();
    if (type == QEvent::ApplicationDeactivate) {
        releaseHeldKeys();
        return false;
    }
    // A key event reaches the window first and then its focused item; only the window's copy counts.
    if ((type != QEvent::KeyPress && type != QEvent::KeyRelease) || !object->isWindowType())
        return false;
    auto *key = static_cast<QKeyEvent *>(event);
    if (type == QEvent::KeyRelease) {
        if (key->isAutoRepeat() || !m_heldKeys.contains(key->key()))
            return false;
        emit released(m_heldKeys.take(key->key()));
        return true;
    }
    if (m_heldKeys.contains(key->key()))
        return true;
    const QKeyCombination keys(key->modifiers() & ~Qt::KeypadModifier, Qt::Key(key->key()));
    const QString action = actionFor(keys);
    if (action.isEmpty() || key->isAutoRepeat() || typedIntoTextField(keys))
        return false;
    m_heldKeys.insert(key->key(), action);
    press(action);
    return true;
}

void runHotkeyAction(Backend *backend, const QString &action)
{
    if (action == QLatin1String("panic"))
        backend->toggleOutputMute();
    else if (action == QLatin1String("show"))
        emit backend->showMainRequested();
    else if (action == QLatin1String("previewToggle"))
        backend->togglePreviewMute();
    else if (action == QLatin1String("micMute"))
        backend->toggleMicMute();
    else if (action == QLatin1String("effectsStop"))
        backend->stopEffects();
    else if (action == QLatin1String("floating"))
        emit backend->toggleFloatingRequested();
    else if (action == QLatin1String("audioStop"))
        backend->command(QStringLiteral("stop"));
}

} // namespace zolv::desktop
