#pragma once

#include <QFuture>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace zolv::engine {

// One external source as the copy warning reads it: which endpoint's playback it captures.
struct CaptureSourceFacts {
    QString key;                  // "source-system", "source-music" or an application source id
    bool active = false;          // captures into the mix
    bool captureRunning = false;  // its capture exists and reports running
    bool healthy = false;         // capturing, no error, no restart asked for
    bool processCapture = false;  // captures one process rather than one endpoint's playback
    QString endpointId;           // the captured endpoint
    bool tookOverRoute = false;   // it has taken over the application's playback route
    bool playbackIsolated = false; // the application's direct playback is isolated
};

// Everything else the warning reads, as the Runtime holds it now.
struct CopyWarningFacts {
    bool nativeEngine = false;
    bool running = false;
    bool preparedSession = false;
    bool emergency = false;
    bool outputMuted = false;
    bool silenceReasons = false; // any silence reason of the audio ownership word
    QJsonObject sessionDocument;
    QJsonObject previewSelection;
    float previewGain = 0.0f;
    bool previewMuted = false;
    QJsonArray engineOutputs;    // "audioIo"."outputs"
    QString guardedOutputId;
    std::vector<CaptureSourceFacts> sources; // system, music, then applications by key
    QString mutedSpareOutputId;
    QStringList takeoverMutedEndpoints;      // endpoints the engine itself holds muted
    QString chosenMonitorEndpointId;         // the last "monitorSelect"
    QJsonArray inventoryOutputs;
    std::uint64_t ownerGeneration = 0;
    std::uint64_t bindingRevision = 0;
    std::int64_t nowNs = 0;                  // steady clock
};

// (heard device, captured device): a mix is heard on the first endpoint and one of its sources
// captures what the second plays (empty when the capture is tied to no known endpoint).
using HeardCapturePair = std::pair<QString, QString>;

// False for a muted element or a null gain; otherwise its gain must be above -120 dB (missing: 0).
bool isAudible(const QJsonObject &element);

// Adds key -> captured endpoint for a live, healthy source; a process capture counts as tied to the
// guarded output only when it owns and isolates the application's playback there.
void addSourceCaptureEndpoint(const QString &guardedOutputId, std::map<QString, QString> &sourceDevices,
                              const CaptureSourceFacts &source);

std::vector<HeardCapturePair> collectMixSources(const QJsonObject &sessionDocument,
                                                const std::map<QString, QString> &heardDevices,
                                                const std::map<QString, QString> &sourceDevices);

// Whether a captured sound is heard twice (the engine's copy on a heard output and the system's own
// playback), and whether a just-chosen physical monitor output is muted or at zero volume in the
// system. The system is asked on the pool, at most once a second; a report counts while it is under
// 2 s old and was launched for the current devices, bindings and client.
//
// Thread use: the Runtime's main thread; only the reporter runs on Qt's global pool.
class CopyMonitorWarning
{
public:
    static constexpr std::int64_t kLaunchIntervalNs = 1'000'000'000;
    static constexpr std::int64_t kReportFreshNs = 1'999'999'999;
    static constexpr std::int64_t kPhysicalCheckNs = 12'000'000'000;

    // endpoint id -> "muted" | "zero" for the listed ids that are silent render endpoints.
    using Reporter = std::function<QJsonObject(const QStringList &endpointIds)>;

    explicit CopyMonitorWarning(Reporter reporter);

    // "monitorSelect": the chosen output is checked for the next 12 s.
    void armPhysicalCheck(std::int64_t nowNs) { m_physicalCheckDeadline = nowNs + kPhysicalCheckNs; }

    // The copy warning; may add "physicalOutputSilence" and "physicalOutputName" to `summary`.
    bool evaluate(const CopyWarningFacts &facts, QJsonObject &summary);

    bool taskRunning() const { return m_taskRunning; }

private:
    void dropReport();

    Reporter m_reporter;
    QStringList m_lastDevices;
    QJsonObject m_lastReport;
    QFuture<QJsonObject> m_task;
    std::int64_t m_launchTime = 0;
    std::int64_t m_reportTime = 0;
    std::int64_t m_physicalCheckDeadline = 0;
    std::uint64_t m_ownerGenerationAtLaunch = 0;
    std::uint64_t m_bindingRevisionAtLaunch = 0;
    bool m_launched = false;
    bool m_taskRunning = false;
    bool m_accept = false;
};

} // namespace zolv::engine
