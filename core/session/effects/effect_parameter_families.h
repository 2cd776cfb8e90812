#pragma once

#include "core/session/common/field_checks.h"
#include "core/session/effects/effect_node_spec.h"
#include "core/session/effects/effect_parameter_readers.h"

#include <QJsonObject>
#include <QString>

#include <cstdint>

// The per-family rules behind validateEffectParameters. Each runs on the validation's working
// object, after the kind is set and the member set is confirmed, writes every value that passes
// straight into the record, and on refusal replaces error with its family's message. Internal
// to the effect parameter validation.

namespace zolv::session {

// "expander", "equalizer", "compressor", "deesser" and "reverb".
bool validateDynamicsParameters(const QString &type, const QJsonObject &parameters, EffectNodeSpec &spec,
                                QString &error);
bool validateDenoiseParameters(const QJsonObject &parameters, EffectNodeSpec &spec, QString &error);
bool validateResonanceParameters(const QJsonObject &parameters, EffectNodeSpec &spec, QString &error);
bool validateTransformParameters(const QJsonObject &parameters, EffectNodeSpec &spec, QString &error);
bool validatePitchParameters(const QJsonObject &parameters, EffectNodeSpec &spec, QString &error);
bool validateStereoParameters(const QJsonObject &parameters, EffectNodeSpec &spec, QString &error);
bool validateSoftClipParameters(const QJsonObject &parameters, EffectNodeSpec &spec, QString &error);
bool validateAdaptiveEqParameters(const QJsonObject &parameters, EffectNodeSpec &spec, QString &error);
bool validatePluginParameters(const QJsonObject &parameters, EffectNodeSpec &spec, QString &error);

// Reads members of one parameter object in a fixed order, storing each value as it passes and
// reading nothing more after the first failure.
class MemberReader {
public:
    explicit MemberReader(const QJsonObject &parameters) : m_parameters(parameters) {}

    MemberReader &number(const char *name, double minimum, double maximum, float &target)
    {
        m_passed = m_passed && readNumberParameter(value(name), minimum, maximum, target);
        return *this;
    }

    MemberReader &integer(const char *name, std::int32_t minimum, std::int32_t maximum, std::int32_t &target)
    {
        m_passed = m_passed && readIntegerParameter(value(name), minimum, maximum, target);
        return *this;
    }

    MemberReader &flag(const char *name, bool &target)
    {
        m_passed = m_passed && readBoolParameter(value(name), target);
        return *this;
    }

    MemberReader &text(const char *name, qsizetype maxLength, bool allowEmpty)
    {
        m_passed = m_passed && isValidTextParameter(m_parameters, QString::fromLatin1(name), maxLength, allowEmpty);
        return *this;
    }

    // A further rule of the same running verdict.
    MemberReader &require(bool condition)
    {
        m_passed = m_passed && condition;
        return *this;
    }

    bool passed() const { return m_passed; }

private:
    QJsonValue value(const char *name) const { return m_parameters.value(QLatin1StringView(name)); }

    const QJsonObject &m_parameters;
    bool m_passed = true;
};

} // namespace zolv::session
