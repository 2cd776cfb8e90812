#pragma once

#include "core/session/settings/voice_chain_settings.h"

#include <QJsonValue>
#include <QString>

namespace zolv::session {

// Checks the parameter object of a "voice" effect (also the "voice" object of a stored mix
// target) and decodes it into settings: exactly the 65 members of the voice chain's JSON form,
// each checked as a single edit in ascending key order, then the rules that span members (cut-off
// order, dynamic bands only on bell and shelf shapes). A refusal replaces error and may leave
// settings partly written, so callers discard it; success leaves error alone. Any thread.
bool validateVoiceChainParameters(const QJsonValue &parameters, VoiceChainSettings &settings,
                                  QString &error);

} // namespace zolv::session
