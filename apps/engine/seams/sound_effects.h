#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

namespace zolv::engine {

// Sound-effect playback, as far as the dispatcher reaches it. Main thread only.
class SoundEffects
{
public:
    virtual ~SoundEffects() = default;
    // The argument-key check for names beginning with "effect" that reach it; a reply ends the dispatch.
    virtual std::optional<QJsonObject> checkArgumentKeys(const QString &op, const QJsonObject &args) = 0;
};

} // namespace zolv::engine
