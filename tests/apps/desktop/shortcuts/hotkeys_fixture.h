#pragma once

// One Hotkeys object over the scripted host, with settings in a folder of the test's own; presses
// go through the application's native event filters, as the X server's events do.

#include "apps/desktop/shortcuts/hotkeys.h"
#include "platform/host/hotkeys/scripted_global_hotkeys.h"

#include <QAbstractEventDispatcher>
#include <QSettings>
#include <QSignalSpy>

#include <functional>
#include <memory>

namespace hotkeys_fixture {

using zolv::desktop::Hotkeys;
using zolv::platform::host::ScriptedGlobalHotkeys;

struct HotkeysUnderTest
{
    ScriptedGlobalHotkeys *host = nullptr;
    std::unique_ptr<Hotkeys> hotkeys;

    explicit HotkeysUnderTest(bool registerGlobal = true, const std::function<void(ScriptedGlobalHotkeys &)> &prepare = {})
    {
        auto scripted = std::make_unique<ScriptedGlobalHotkeys>();
        host = scripted.get();
        if (prepare)
            prepare(*scripted);
        hotkeys = std::make_unique<Hotkeys>(registerGlobal, std::move(scripted));
    }

    QVariantMap binding(const QString &action) const
    {
        for (const QVariant &entry : hotkeys->bindings()) {
            if (entry.toMap().value(QStringLiteral("action")) == action)
                return entry.toMap();
        }
        return {};
    }
    QString sequence(const QString &action) const { return binding(action).value(QStringLiteral("sequence")).toString(); }
    bool active(const QString &action) const { return binding(action).value(QStringLiteral("active")).toBool(); }

    int hotkeyId(const QString &action) const
    {
        for (const zolv::desktop::HotkeyAction &record : hotkeys->actions()) {
            if (record.action == action)
                return record.hotkeyId;
        }
        return 0;
    }

    // Delivers a press of the registration, as the system does; true when a filter took it.
    static bool press(int id)
    {
        ScriptedGlobalHotkeys::Press message{id};
        qintptr result = 0;
        return QAbstractEventDispatcher::instance()->filterNativeEvent(ScriptedGlobalHotkeys::kScriptedEventType, &message, &result);
    }
};

inline QVariant stored(const QString &key)
{
    return QSettings().value(key);
}

inline void store(const QVariantMap &values)
{
    QSettings settings;
    for (auto value = values.cbegin(); value != values.cend(); ++value)
        settings.setValue(value.key(), value.value());
    settings.sync();
}

inline void clearStore()
{
    QSettings settings;
    settings.clear();
    settings.sync();
}

} // namespace hotkeys_fixture
