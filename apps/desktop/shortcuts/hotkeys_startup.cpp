// Start-up of the hotkeys: the stored shortcuts, settings of earlier versions brought up to the
// current defaults, and the first registrations (the user's own shortcuts ahead of the defaults).

#include "apps/desktop/shortcuts/hotkeys.h"

#include "apps/desktop/shortcuts/shortcut_text.h"
#include "platform/host/hotkeys/global_hotkeys.h"

#include <QCoreApplication>
#include <QSettings>

#include <algorithm>

namespace zolv::desktop {

namespace {

// A store without a version number counts as 0 and runs through every migration step in startUp.
constexpr int kCurrentDefaultsVersion = 4;
constexpr int kLastVersionWithoutBackup = 2;
constexpr int kBuiltinEffectShortcuts = 12;
constexpr char kReserveEmergencyShortcut[] = "Ctrl+Alt+Shift+F12";
constexpr char kBackupPrefix[] = "hotkeys/migrationV3Backup/";

// Defaults of earlier versions. Null: the action was not in that generation; "" it had no shortcut.
struct EarlierDefaults
{
    const char *action;
    const char *firstGeneration;
    const char *secondGeneration;
};

// The lookup goes by action because the same key served different actions: in a version 0 store,
// F9 becomes F1 for "panic" but F3 for "previewToggle".
constexpr EarlierDefaults kEarlierDefaults[] = {
    {"panic", "Ctrl+Shift+F9", "F9"}, {"previewToggle", "F9", "F11"}, {"audioToggle", "F10", nullptr},
    {"micMute", "", "F10"},           {"floating", "", "F12"},
};

const EarlierDefaults *earlierDefaultsOf(const QString &action)
{
    for (const EarlierDefaults &entry : kEarlierDefaults) {
        if (action == QLatin1String(entry.action))
            return &entry;
    }
    return nullptr;
}

} // namespace

bool Hotkeys::backUpEffectShortcuts(int version)
{
    QSettings settings;
    const QString prefix = QLatin1String(kBackupPrefix);
    // The "complete" mark is written last and checked first. An interrupted backup is made again,
    // while a finished one is not overwritten by the new defaults that startUp stores afterwards.
    if (!settings.value(prefix + QStringLiteral("complete")).toBool()) {
        settings.setValue(prefix + QStringLiteral("defaultsVersion"), version);
        for (int effect = 0; effect < kBuiltinEffectShortcuts; ++effect) {
            const QString key = QStringLiteral("hotkeys/effect") + QString::number(effect);
            if (settings.contains(key))
                settings.setValue(prefix + QStringLiteral("effect") + QString::number(effect), settings.value(key));
        }
        settings.setValue(prefix + QStringLiteral("complete"), true);
        settings.sync();
    }
    return settings.status() == QSettings::NoError;
}

void Hotkeys::startUp()
{
    // The filter goes in whenever hotkeys are registered at all: bindings made after a failed
    // start must fire too.
    if (m_registerGlobal && QCoreApplication::instance())
        QCoreApplication::instance()->installNativeEventFilter(this);

    QSettings settings;
    m_effectsEnabled = settings.value(QStringLiteral("hotkeys/effectsEnabled"), true).toBool();
    const int version = settings.value(QStringLiteral("hotkeys/defaultsVersion"), 0).toInt();

    if (version <= kLastVersionWithoutBackup) {
        if (!backUpEffectShortcuts(version)) {
            m_error = tr("无法保存旧音效快捷键备份，尚未应用新设置。请检查配置目录的写入权限或磁盘空间后重启 Zolv。");
            // The version number is not raised, so the next start tries the backup and the
            // migration again. Until then nothing is registered.
            return;
        }
        // Effects 0 to 11 lose their stored shortcuts to the current defaults, which is why the
        // backup must succeed first. Effects 12 to 31 keep theirs.
        for (int effect = 0; effect < kBuiltinEffectShortcuts; ++effect) {
            const QString action = QStringLiteral("effect") + QString::number(effect);
            settings.setValue(QStringLiteral("hotkeys/") + action, builtinSequence(action));
        }
    }

    QList<PendingBinding> pending;
    for (qsizetype position = 0; position < m_actions.size(); ++position) {
        HotkeyAction &record = m_actions[position];
        const QString key = QStringLiteral("hotkeys/") + record.action;
        const bool present = settings.contains(key);
        const QString builtin = builtinSequence(record.action);
        QString value = present ? settings.value(key).toString() : builtin;
        const EarlierDefaults *earlier = earlierDefaultsOf(record.action);
        if (version <= 0 && earlier && present) {
            QString migrated = value;
            // Only a value equal to an old default moves to the new one; any other stored shortcut
            // is the user's own choice and stays. A null entry skips its comparison, so for
            // "audioToggle" an empty value is left to the step below.
            if (earlier->firstGeneration && value == QLatin1String(earlier->firstGeneration))
                migrated = builtin;
            else if (earlier->secondGeneration && (value == QLatin1String(earlier->secondGeneration) || value.isEmpty()))
                migrated = builtin;
            if (migrated != value) {
                value = migrated;
                settings.setValue(key, value);
            }
        }
        if (record.action == QLatin1String("audioToggle")) {
            if (version <= 1 && value.isEmpty()) {
                value = builtin;
                settings.setValue(key, value);
            }
            // A store of version 3 with F5 here, for example, ends up with F6.
            if (version <= 3 && value == QLatin1String("F5")) {
                value = builtin;
                settings.setValue(key, value);
            }
        }
        if (record.action == QLatin1String("panic") && value.trimmed().isEmpty())
            value = builtin;
        // A stored value equal to the default does not count as the user's own, since setBinding
        // also stores defaults once they are applied.
        const bool custom = present && !value.isEmpty() && value != builtin;
        pending.append({int(position), value, custom});
        record.requestedSequence = value;
        // The constructor put the defaults here. Left in place, a default that is not bound yet
        // would make setBinding refuse a user's shortcut on the same key.
        record.sequence.clear();
    }
    // If the user put "floating" on F2, it is bound before "micMute" asks for its default F2, and
    // the default is the one refused. The stable sort keeps the list order within both groups.
    std::stable_sort(pending.begin(), pending.end(),
                     [](const PendingBinding &left, const PendingBinding &right) { return left.custom && !right.custom; });

    const QString reserve = QLatin1String(kReserveEmergencyShortcut);
    for (const PendingBinding &entry : std::as_const(pending)) {
        const QString action = m_actions.at(entry.position).action;
        // Only a failed emergency mute goes on to the fallback below, and only when hotkeys are
        // registered at all and the reserve is not the very shortcut that just failed.
        if (setBinding(action, entry.sequence) || action != QLatin1String("panic") || !m_registerGlobal || entry.sequence == reserve)
            continue;
        // Taken now because a successful binding clears the action's message.
        const QString firstMessage = m_messages.value(action);
        if (setBinding(action, reserve)) {
            // The next start tries the user's own shortcut again.
            settings.setValue(QStringLiteral("hotkeys/") + action, entry.sequence);
            setActionMessage(action, tr("%1；紧急静音实际快捷键为 %2").arg(firstMessage, reserve));
        }
    }
    // Written at the end, after the migration steps, so that a start cut short before this point
    // repeats them.
    settings.setValue(QStringLiteral("hotkeys/defaultsVersion"), kCurrentDefaultsVersion);
}

} // namespace zolv::desktop
