/*
 * Builds the JSON listing of render endpoints and playback-like processes, and finds one process
 * in such a listing by its executable path. Entries and lookups normalize paths with the same
 * function, so the two can be compared as plain strings. The lookup reads the listing it is handed
 * and scans nothing itself, so its answer is as old as that listing. Anything but exactly one
 * matching, supported pid ends in 0 with a message.
 */
#include "apps/engine/external_sources/external_source_listing.h"

#include "core/audio/engine/external/source_descriptor.h"
#include "platform/adapters/application_scan.h"
#include "platform/adapters/process_identity.h"
#include "platform/host/processes/process_paths.h"

#include <QJsonArray>

#include <set>

namespace zolv::engine {

namespace {

// Upper bound on the process entries a lookup walks; a longer array is refused whole, not cut
// short.
constexpr qsizetype kLargestListing = 4096;

// The first test that applies gives the text, so their order is the order of importance. The first
// three conditions also make the entry unsupported; the last two are hints, and a quiet player
// with a known path stays supported while it carries a reason.
QString reasonOf(const platform::ProcessCandidate &candidate, bool supported, bool identityKnown)
{
    if (!candidate.foreign)
        return QStringLiteral("不能采集 Zolv 或其父进程树");
    if (!supported)
        return QStringLiteral("当前系统不支持按应用采集，可选择设备输入");
    if (!identityKnown)
        return QStringLiteral("无法核对完整应用路径，进程可能已退出或没有查询权限");
    if (!candidate.audioSession)
        return QStringLiteral("已识别运行进程，当前未枚举到音频会话；仍可按进程采集，请确认播放器已开始播放");
    if (!candidate.activeSession)
        return QStringLiteral("枚举到的音频会话暂未播放");
    return QStringLiteral("");
}

QJsonObject processEntry(const platform::ProcessCandidate &candidate, bool supported)
{
    // Both parts are needed: the path names the application, and the creation time tells this run
    // from a later process that is given the same pid.
    const bool identityKnown = !candidate.imagePath.empty() && candidate.creationTime != 0;
    // The creation time goes out as hexadecimal text, 255 as "ff", because a number held as a
    // double is exact only up to 2^53. A 32-bit pid fits a double without loss.
    return QJsonObject{
        {QStringLiteral("pid"), double(candidate.pid)},
        {QStringLiteral("name"), QString::fromStdU16String(candidate.name)},
        {QStringLiteral("app"), QString::fromStdU16String(candidate.app)},
        {QStringLiteral("identity"),
         identityKnown ? platform::host::normalizeProcessPath(QString::fromStdU16String(candidate.imagePath))
                       : QStringLiteral("")},
        {QStringLiteral("instanceId"),
         candidate.creationTime != 0 ? QString::number(candidate.creationTime, 16) : QStringLiteral("")},
        {QStringLiteral("recognized"), candidate.recognized},
        {QStringLiteral("guiApplication"), candidate.guiApplication},
        {QStringLiteral("audioSession"), candidate.audioSession},
        {QStringLiteral("activeSession"), candidate.activeSession},
        {QStringLiteral("running"), true},
        {QStringLiteral("quiet"), !candidate.activeSession},
        {QStringLiteral("helper"), candidate.helper},
        {QStringLiteral("applicationPid"), double(candidate.applicationPid != 0 ? candidate.applicationPid : candidate.pid)},
        {QStringLiteral("sessionPid"), double(candidate.sessionPid)},
        {QStringLiteral("supported"), supported && candidate.foreign && identityKnown},
        {QStringLiteral("reason"), reasonOf(candidate, supported, identityKnown)},
    };
}

} // namespace

QJsonObject listExternalSources()
{
    QJsonArray devices;
    for (const platform::RenderEndpointEntry &endpoint : platform::listRenderEndpoints())
        devices.append(QJsonObject{{QStringLiteral("id"), encodeDeviceId(endpoint.id)},
                                   {QStringLiteral("name"), QString::fromStdU16String(endpoint.friendlyName)}});
    // Asked once, so that the entries and processSupported agree within one listing.
    const bool supported = platform::processLoopbackSupported();
    QJsonArray processes;
    // Any one of the three flags is enough to be listed; a process with none of them is left out.
    for (const platform::ProcessCandidate &candidate : platform::enumerateApplicationProcesses())
        if (candidate.recognized || candidate.audioSession || candidate.guiApplication)
            processes.append(processEntry(candidate, supported));
    const bool managed = platform::cachedLiveVirtualEndpointId();
    // captureSemantics and originalPlaybackManaged both come from the one flag, so they cannot
    // contradict each other.
    return QJsonObject{
        {QStringLiteral("devices"), devices},
        {QStringLiteral("processes"), processes},
        {QStringLiteral("processSupported"), supported},
        {QStringLiteral("sessionDetection"), QStringLiteral("best-effort")},
        {QStringLiteral("captureSemantics"),
         managed ? QStringLiteral("selected-process-takeover") : QStringLiteral("copy-only")},
        {QStringLiteral("originalPlaybackManaged"), managed},
        {QStringLiteral("appInputRouted"), false},
    };
}

std::uint32_t resolveApplicationInstance(const QString &identity, const QJsonObject &listing, QString &error)
{
    error = QString();
    const QString wanted = platform::host::normalizeProcessPath(identity);
    if (!platform::host::isValidProcessPath(wanted)) {
        error = QStringLiteral("应用身份必须是完整可执行文件路径，不能使用名称或 PID");
        return 0;
    }
    // Comparing with a JSON true also refuses a listing in which the field is missing or not a
    // boolean.
    if (listing.value(QStringLiteral("processSupported")) != QJsonValue(true)) {
        error = QStringLiteral("当前系统不支持进程回环");
        return 0;
    }
    const QJsonValue processes = listing.value(QStringLiteral("processes"));
    if (!processes.isArray() || processes.toArray().size() > kLargestListing) {
        error = QStringLiteral("应用发现列表无效");
        return 0;
    }
    // Instances are counted by pid, not by entry: two entries with pid 40 are one instance, while
    // 40 and 52 are ambiguous.
    std::set<std::uint32_t> pids;
    bool allSupported = true;
    for (const QJsonValue value : processes.toArray()) {
        const QJsonObject entry = value.toObject();
        const QJsonValue entryIdentity = entry.value(QStringLiteral("identity"));
        if (!entryIdentity.isString() || platform::host::normalizeProcessPath(entryIdentity.toString()) != wanted)
            continue;
        std::uint32_t pid = 0;
        // A matching entry with an unreadable pid ends the lookup; skipping it could make two
        // instances look like one.
        if (!readProcessId(entry.value(QStringLiteral("pid")), pid)) {
            error = QStringLiteral("应用发现返回了无效进程标识");
            return 0;
        }
        pids.insert(pid);
        std::uint64_t instance = 0;
        // One unsupported match turns the flag false for good. The parsed instance is not used
        // further; what counts is that it can be read.
        allSupported = allSupported && entry.value(QStringLiteral("supported")) == QJsonValue(true)
            && readInstanceId(entry.value(QStringLiteral("instanceId")), instance);
    }
    if (pids.empty()) {
        error = QStringLiteral("所配置应用当前离线，未改用同名程序或其他进程");
        return 0;
    }
    // Ambiguity is tested before support, so two instances give this message even when one of them
    // could not be captured.
    if (pids.size() > 1) {
        error = QStringLiteral("同一路径有多个应用实例，无法确定恢复目标，请明确选择实例");
        return 0;
    }
    if (!allSupported) {
        error = QStringLiteral("所配置应用当前不可安全采集或无查询权限");
        return 0;
    }
    return *pids.begin();
}

QString normalizedProcessPathForPid(std::uint32_t pid)
{
    const std::u16string path = platform::processImagePath(pid);
    if (path.empty())
        return QString();
    return platform::host::normalizeProcessPath(QString::fromStdU16String(path));
}

} // namespace zolv::engine
