#pragma once

#include "apps/engine/session_graph/hosted_plugin.h"

#include <QMetaType>

#include <functional>

// A change made to a hosted plug-in instance, a column of the data-driven tests. Declared once here:
// tests compiled together in one unit cannot each declare the same metatype.
Q_DECLARE_METATYPE(std::function<void(zolv::engine::PluginInstance &)>)
