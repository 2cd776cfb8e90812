/*
 * Translates a job's JSON parameters and the fixed run format into the options an isolated plug-in
 * starts with, replacing unusable fields by defaults instead of reporting them.
 */
#include "apps/engine/plugin_control/jobs/plugin_prepare_options.h"

namespace zolv::engine {

plugins::PrepareOptions pluginPrepareOptions(const QJsonObject &parameters, const QString &workerPath,
                                             const QByteArray &state, const std::uint8_t *cancelFlag,
                                             std::shared_ptr<std::uint8_t> faultFlag)
{
    plugins::PrepareOptions options;
    options.workerPath = workerPath.toUtf8();
    options.modulePath = parameters.value(QStringLiteral("modulePath")).toString().toUtf8();
    options.classId = parameters.value(QStringLiteral("classId")).toString().toUtf8();
    options.state = state;
    const QJsonObject values = parameters.value(QStringLiteral("values")).toObject();
    for (auto it = values.begin(); it != values.end(); ++it) {
        bool isId = false;
        const quint32 id = it.key().toUInt(&isId, 10);
        // Key "12" with 0.5 gives {12, 0.5}; "gain" or "4294967296" does not fit a 32-bit id and
        // gives id 0, and a text value gives 0.0.
        options.initialParameters.append({isId ? id : 0u, it.value().isDouble() ? it.value().toDouble() : 0.0});
    }
    options.sampleRate = kPreparedSampleRate;
    options.maxBurstFrames = kPreparedMaxBurstFrames;
    options.quantumFrames = kPreparedQuantumFrames;
    options.controlTimeoutMs = kPreparedControlTimeoutMs;
    const QJsonValue sidechain = parameters.value(QStringLiteral("sidechainChannelId"));
    options.sidechain = sidechain.isString() && !sidechain.toString().isEmpty();
    // A raw pointer, so the flag's owner must outlive the use of these options, whereas the fault
    // flag below shares ownership.
    options.cancelFlag = cancelFlag;
    options.faultFlag = std::move(faultFlag);
    return options;
}

} // namespace zolv::engine
