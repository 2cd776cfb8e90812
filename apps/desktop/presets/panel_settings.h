#pragma once

#include <QJsonObject>
#include <QVariantMap>

// The settings of one legacy mixer panel (the headphone monitor mix or the live mix) as legacy
// presets and the engine's state carry them: 22 members, among them `voice`, the 65 members of the
// panel's voice chain. The members and their ranges come from the session model's member lists.
// Pure functions; any thread.

namespace zolv::desktop {

// A new default panel: `voice` a nested map, band members lists of six values.
QVariantMap defaultVoiceChainParameters();

// Checks one panel (isVoice false) or one voice chain (isVoice true). exact: every member of the
// default form is present; lenient: members may be missing. Unknown members, wrong types, values
// out of range and dynamic bands on a cut or notch shape fail.
bool checkPanelSettings(const QJsonObject &object, bool isVoice, bool exact);

// The panel members of one panel of the engine state (`monitor` or `live`), converted to JSON;
// members the default panel does not know are dropped, `voice` is copied whole.
QJsonObject panelSettingsFromState(const QVariantMap &state);

} // namespace zolv::desktop
