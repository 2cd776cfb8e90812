/*
 * Checks the JSON parameters of the denoise and resonance effects while writing them into an
 * EffectNodeSpec. Both validators first read their plain members through one MemberReader chain,
 * go on to the nested checks only if that passed, and answer a failure with refuse and a fixed
 * message. The spec is written to even when the result is false, so its contents count only after
 * a true result.
 */
#include "core/session/effects/effect_parameter_families.h"

#include "core/session/modules/module_parameter_defaults.h"
#include "core/session/document/session_limits.h"

#include <QJsonArray>
#include <QLatin1StringView>
#include <QStringList>

namespace zolv::session {

namespace {

// A node object holds exactly these members.
const QStringList &nodeMemberNames()
{
    static const QStringList names{QStringLiteral("enabled"), QStringLiteral("frequencyHz"), QStringLiteral("q"),
                                   QStringLiteral("sensitivityDb")};
    return names;
}

bool readResonanceNode(const QJsonValue &value, ResonanceNode &node)
{
    const QJsonObject object = value.toObject();
    // The kind is tested on the value itself, because toObject() turns anything that is no object
    // into an empty one.
    if (!value.isObject() || !checkObjectFields(object, nodeMemberNames(), nullptr, true))
        return false;
    return MemberReader(object)
        .flag("enabled", node.enabled)
        .number("frequencyHz", 20.0, 20000.0, node.frequencyHz)
        .number("sensitivityDb", -12.0, 12.0, node.sensitivityDb)
        .number("q", 0.3, 18.0, node.q)
        .passed();
}

// Every node is read, a failing one does not stop the others.
bool readResonanceNodes(const QJsonValue &value, ResonanceSettings &resonance)
{
    const QJsonArray nodes = value.toArray();
    // The size has to be checked before any write, since the loop below uses the position in the
    // array as the index into resonance.nodes.
    if (!isArrayOfSize(value, 0, kResonanceNodeCapacity))
        return false;
    resonance.nodeCount = static_cast<std::uint64_t>(nodes.size());
    bool passed = true;
    // The read stands to the left of && on purpose: with the operands swapped, the first failure
    // would skip the remaining nodes.
    for (qsizetype i = 0; i < nodes.size(); ++i)
        passed = readResonanceNode(nodes.at(i), resonance.nodes[i]) && passed;
    return passed;
}

} // namespace

bool validateDenoiseParameters(const QJsonObject &parameters, EffectNodeSpec &spec, QString &error)
{
    // The gate members are checked as an expander's parameters on a record of their own.
    EffectNodeSpec gate;
    // Only the expander's keys are copied, so the other denoise members do not reach that check.
    // Inserting the undefined value of an absent member adds no key, so a missing gate member is
    // still missing there.
    QJsonObject gateParameters;
    for (const QString &name : dynamicsParameterKeys(QStringLiteral("expander")))
        gateParameters.insert(name, parameters.value(name));

    std::int32_t mode = 0;
    bool passed = MemberReader(parameters)
                      .integer("mode", 0, 1, mode)
                      .number("strength", 0.0, 1.0, spec.denoise.strength)
                      .flag("preserveNatural", spec.denoise.preserveNatural)
                      .flag("preserveHigh", spec.denoise.preserveHigh)
                      .flag("gateEnabled", spec.gateEnabled)
                      .passed();
    // If a member read above fails, the gate check is skipped and gate keeps its initial values,
    // which then go into the spec.
    if (passed)
        passed = validateDynamicsParameters(QStringLiteral("expander"), gateParameters, gate, error);
    // The record carries the gate values that passed over fresh voice-chain defaults.
    spec.voiceChain = gate.voiceChain;
    spec.denoise.mode = mode;
    // Comes after voiceChain has been taken from gate; as nothing above returns early, it runs for
    // refused parameters too.
    destroyEffectNodeSpec(gate);
    return passed || refuse(error, QStringLiteral("降噪参数类型或范围无效"));
}

bool validateResonanceParameters(const QJsonObject &parameters, EffectNodeSpec &spec, QString &error)
{
    ResonanceSettings &resonance = spec.resonance;
    std::int32_t mode = 0;
    std::int32_t stereo = 0;
    std::int32_t quality = 0;
    bool passed = MemberReader(parameters)
                      .integer("mode", 0, 1, mode)
                      .integer("stereo", 0, 3, stereo)
                      .integer("quality", 0, 2, quality)
                      .number("strength", 0.0, 10.0, resonance.strength)
                      .number("attackMs", 0.1, 200.0, resonance.attackMs)
                      .number("releaseMs", 10.0, 2000.0, resonance.releaseMs)
                      .number("sharpness", 1.0, 10.0, resonance.sharpness)
                      .number("selectivity", 1.0, 10.0, resonance.selectivity)
                      .number("wet", 0.0, 1.0, resonance.wet)
                      .number("outputDb", -24.0, 24.0, resonance.outputDb)
                      .number("balance", -1.0, 1.0, resonance.balance)
                      .passed();
    resonance.mode = mode;
    resonance.stereo = stereo;
    resonance.quality = quality;
    // A failing plain member skips the nodes, leaving nodeCount unset by this call, and a failing
    // node skips the sidechain check.
    passed = passed && readResonanceNodes(parameters.value(QLatin1StringView("nodes")), resonance);
    // An empty id means no sidechain: hasSidechain below becomes true only for a text that is not
    // empty.
    passed = passed && isValidTextParameter(parameters, QStringLiteral("sidechainChannelId"), kIdentifierMaxLength, true);
    // Whether a channel of that id exists is the chain validation's concern.
    resonance.hasSidechain = !parameters.value(QLatin1StringView("sidechainChannelId")).toString().isEmpty();
    return passed || refuse(error, QStringLiteral("共振抑制参数、节点或侧链引用无效"));
}

} // namespace zolv::session
