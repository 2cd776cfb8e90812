#pragma once

#include "apps/engine/runtime/runtime.h"
#include "fixtures/engine_seam_fakes.h"
#include "fixtures/isolated_settings.h"

#include <QSettings>
#include <QTemporaryDir>

#include <functional>
#include <memory>

// A Runtime over the seam fakes, with its settings in a fresh folder, and timer expiries fired by
// the test instead of the wall clock.

namespace fixture {

struct RuntimeOverFakes
{
    std::unique_ptr<QTemporaryDir> settingsDirectory;
    std::unique_ptr<SeamFakes> fakes;
    std::unique_ptr<zolv::engine::Runtime> runtime;

    // Drops the previous Runtime first. setup writes the stored settings; prepare adjusts the fakes
    // before construction.
    zolv::engine::Runtime &make(const QString &parentFolder, const std::function<void(QSettings &)> &setup = {},
                                const std::function<void(SeamFakes &)> &prepare = {})
    {
        runtime.reset();
        settingsDirectory = std::make_unique<QTemporaryDir>(parentFolder + QStringLiteral("/settings-XXXXXX"));
        isolateSettingsIn(settingsDirectory->path());
        if (setup) {
            QSettings stored(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Zolv"), QStringLiteral("Engine"));
            setup(stored);
        }
        fakes = std::make_unique<SeamFakes>();
        if (prepare)
            prepare(*fakes);
        runtime = std::make_unique<zolv::engine::Runtime>(nullptr, true, fakes->take());
        runtime->setQuitHandler([](int) {});
        return *runtime;
    }

    // What the timer's expiry does: a single-shot timer stops before its timeout runs.
    bool fire(zolv::engine::RuntimeTimer which)
    {
        auto *timer = const_cast<QTimer *>(&runtime->timer(which));
        if (timer->isSingleShot())
            timer->stop();
        return QMetaObject::invokeMethod(timer, "timeout", Qt::DirectConnection);
    }

    // Stops a repeating timer: the test runs its step by hand, with nothing racing it.
    void hold(zolv::engine::RuntimeTimer which) { const_cast<QTimer *>(&runtime->timer(which))->stop(); }

    bool active(zolv::engine::RuntimeTimer which) const { return runtime->timer(which).isActive(); }
};

} // namespace fixture
