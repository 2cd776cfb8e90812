#pragma once

#include <QJsonObject>
#include <QString>

// Templates of the named scenes: complete session documents from which a scene without a stored
// document starts. Callers normalise them before use. Pure functions; any thread.
namespace zolv::session {

// The factory template of "singing", "chat", "gaming", "sales" or "radio" (exact names): the
// scene's sources and channels of the default document, a ready microphone chain built from the
// factory presets, the scene's mixes and ducks, and the default sends of the kept channels, every
// level at the template level. An empty object for any other name.
QJsonObject buildFactorySceneTemplate(const QString &name);

// The plain template of "chat" or "singing" (both give the same document): microphone, system and
// sound-effect channels with empty chains, the monitor and live mixes with their ducks off and
// untriggered, and plain sends of the microphone and the sound effects into both. An empty object
// for any other name.
QJsonObject buildSceneTemplate(const QString &name);

} // namespace zolv::session
