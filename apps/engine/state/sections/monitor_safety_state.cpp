/*
 * Completes the copy policy with availability, playback control and a text for the user. The text
 * is chosen from the policy's own flags, which read as false when absent, so the defaults used
 * without a policy give the plain "monitoring is on" message.
 */
#include "apps/engine/state/sections/monitor_safety_state.h"

namespace zolv::engine {

namespace {

QString monitorReason(const QJsonObject &summary)
{
    const auto flag = [&](const char *key) { return summary.value(QLatin1String(key)).toBool(false); };
    // Both original-headphone texts win over the blocked one: they also cover the blocked path.
    if (flag("additionalMonitorBlocked")) {
        // With the preview blocked too, the text says that both paths are paused; otherwise it
        // names only the original headphone path.
        if (flag("previewBlocked"))
            return QStringLiteral("本机监听及原耳机绑定均已暂停（包括这两条路径其他监听通道）：应用原播放未受 Zolv 控制。正式直播及其他输出组不变。");
        return QStringLiteral("原耳机绑定已暂停（包括该路径其他监听通道）：独立监听已移到另一端点，原耳机路径仍含复制音源。当前“允许重复监听”只适用于当前监听端点；切回原耳机后可单独选择。正式直播及其他输出组不变。");
    }
    if (flag("blocked"))
        return QStringLiteral("本机监听已暂停（包括其他本地监听通道）：当前监听包含复制采集，原应用播放未受 Zolv 控制，可能重复。正式直播输出不变。可切换到无此音源的混音、静音此发送，或明确允许重复监听。");
    if (flag("copyPresent"))
        return QStringLiteral("本机监听已开启，可通过监听卡片或快捷键关闭。");
    return QStringLiteral("本机监听已开启。");
}

} // namespace

QJsonObject monitorSafetySummary(const std::optional<QJsonObject> &copyPolicy, bool available,
                                 bool liveVirtualEndpointFound, const QString &guardedOutputId)
{
    QJsonObject summary = copyPolicy.value_or(QJsonObject{{QStringLiteral("policy"), QStringLiteral("protect")},
                                                          {QStringLiteral("blocked"), false},
                                                          {QStringLiteral("copyPresent"), false}});
    summary.insert(QStringLiteral("available"), available);
    summary.insert(QStringLiteral("originalPlaybackManaged"), liveVirtualEndpointFound);
    summary.insert(QStringLiteral("reason"), monitorReason(summary));
    // Drops any mode that came in with the copy policy, so the member is present only while an
    // output is guarded.
    summary.remove(QStringLiteral("systemPlaybackCaptureMode"));
    if (!guardedOutputId.isEmpty()) {
        // A guarded output overrides the value set above, even when no live virtual endpoint was
        // found.
        summary.insert(QStringLiteral("originalPlaybackManaged"), true);
        summary.insert(QStringLiteral("systemPlaybackCaptureMode"), QStringLiteral("isolated-physical-ingress"));
    }
    return summary;
}

} // namespace zolv::engine
