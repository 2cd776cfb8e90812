#include "platform/route_guardian/native/application_render_defaults.h"

#include "platform/adapters/audio_policy_reader.h"
#include "platform/route_guardian/native/native_route_session.h"

#include <QJsonArray>

#include <array>

namespace zolv::platform::route_guardian {

using namespace platform::host;

namespace {

constexpr std::uint32_t kRenderFlow = 0;
constexpr std::array<std::uint32_t, 2> kRoles{0, 1};

bool fail(QString &error, const char *stage, HRESULT hr)
{
    error = systemDefaultRoutingError(stage, hr);
    return false;
}

} // namespace

bool clearApplicationRenderDefaults(std::uint32_t pid, QString &error, QJsonObject &result)
{
    std::unique_ptr<AudioPolicyFactory> factory;
    if (const HRESULT hr = activateAudioPolicyFactory(factory); failed(hr))
        return fail(error, "AudioPolicyConfig", hr);

    std::array<HRESULT, 2> reads{};
    std::array<std::u16string, 2> preferences;
    for (std::size_t index = 0; index < kRoles.size(); ++index) {
        std::u16string value;
        reads[index] = factory->getPreference(pid, kRenderFlow, kRoles[index], value);
        if (failed(reads[index]))
            continue;
        if (value.size() > platform::kMaximumPreferenceLength)
            return fail(error, "oversized render preference", E_INVALIDARG);
        preferences[index] = std::move(value);
    }
    if (reads[0] == E_INVALIDARG && reads[1] == E_INVALIDARG) {
        result = QJsonObject{{QStringLiteral("audioIdentityRegistered"), false},
                             {QStringLiteral("clearedRoles"), QJsonArray()}};
        return true;
    }
    if (failed(reads[0]) || failed(reads[1]))
        return fail(error, "read render preference", failed(reads[0]) ? reads[0] : reads[1]);

    QJsonArray cleared;
    for (std::size_t index = 0; index < kRoles.size(); ++index) {
        if (preferences[index].empty())
            continue;
        if (const HRESULT hr = factory->setPreference(pid, kRenderFlow, kRoles[index], nullptr); failed(hr))
            return fail(error, "clear own render preference", hr);
        cleared.append(int(kRoles[index]));
    }
    for (const std::uint32_t role : kRoles) {
        std::u16string value;
        if (const HRESULT hr = factory->getPreference(pid, kRenderFlow, role, value); failed(hr))
            return fail(error, "read back render preference", hr);
        if (!value.empty())
            return fail(error, "render preference still overridden", E_FAIL);
    }
    result = QJsonObject{{QStringLiteral("audioIdentityRegistered"), true}, {QStringLiteral("clearedRoles"), cleared}};
    return true;
}

} // namespace zolv::platform::route_guardian
