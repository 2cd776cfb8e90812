#pragma once

#include "core/session/packages/smart_voice_settings.h"

#include <QMetaType>

#include <functional>

// A change to the Smart Voice settings, a column of the data-driven tests. Declared once here: tests
// compiled together in one unit cannot each declare the same metatype.
Q_DECLARE_METATYPE(std::function<void(zolv::session::SmartVoiceSettings &)>)
