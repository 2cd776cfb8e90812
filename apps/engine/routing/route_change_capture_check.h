#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>

namespace zolv::engine {

struct ExternalMeterSources;

// The two flags of the spare-output takeover that a change of the output bindings touches: the
// spare was given up for a route change (it is not kept while this is set), and the spare is held.
struct SpareRouteFlags {
    bool releasedForRouteChange = false;
    bool held = false;
};

// The local endpoints the output bindings make the engine play on, in binding order, then the
// preview output's when no binding is the monitor's: a binding whose mix the document lacks, a
// virtual endpoint slot and an endpoint the inventory does not know (channel count 0) play
// nothing. The monitor binding plays the preview mix and nothing without one.
using EndpointChannelCount = std::function<int(const QString &endpointId)>;
QStringList boundOutputEndpoints(const QJsonArray &outputs, const QJsonObject &preview, const QString &previewMixId,
                                 const QSet<QString> &documentMixIds, const EndpointChannelCount &channelCount);

// The inline application source, when active, must not record what the new outputs play.
bool applicationSourceAcceptsOutputs(const ExternalMeterSources &sources, const QStringList &boundEndpoints,
                                     QString &error);

// While the system route takeover's lease is held or asked for, the takeover's capture (its source
// descriptor) must not record what the new outputs play.
bool takeoverAcceptsOutputs(bool leaseHeldOrAsked, const QJsonObject &takeoverDescriptor,
                            const QStringList &boundEndpoints, QString &error);

// The system source when it is active, then every active application capture in key order, must
// not record what the new outputs play; the first refusal stops with its text.
bool capturesAcceptOutputs(const ExternalMeterSources &sources, const QStringList &boundEndpoints, QString &error);

// Whether a change of the outputs to these endpoints needs the route change check: an audio engine
// exists, the takeover keeps a spare output muted, the new outputs play on it (exact id) and it was
// not given up for a route change already.
bool needsRouteChangeCaptureCheck(bool engineExists, const QString &mutedSpareOutputId,
                                  const QStringList &boundEndpoints, const SpareRouteFlags &flags);

// The check the audio engine runs after it opened the new output paths and before it posts the new
// plan, when the new outputs take in the muted spare: the spare is given up for the route change and
// no longer held, the external captures are detached from it, and the captures must then accept
// the new outputs. A failed detach latches an audio fault while an engine exists. Its text goes
// into the caller's error, which must outlive the check.
//
// Thread use: the Runtime's main thread (the engine runs it synchronously inside the binding call).
class RouteChangeCaptureCheck
{
public:
    struct Actions {
        std::function<bool(QString &)> detachExternalCaptures;
        std::function<bool(QString &)> capturesAcceptOutputs;
        std::function<void(const QString &)> latchAudioFault;
        std::function<bool()> engineExists;
    };

    RouteChangeCaptureCheck(SpareRouteFlags &flags, Actions actions, QString &error);

    bool operator()() const;

private:
    SpareRouteFlags *m_flags;
    Actions m_actions;
    QString *m_error;
};

} // namespace zolv::engine
