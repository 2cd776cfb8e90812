#pragma once

#include <QJsonArray>
#include <QJsonObject>

#include <optional>

namespace zolv::engine {

// A part of the state document made from a handful of readings and made again only when one of
// them changed: otherwise the object (or array) made last is handed out again, the same shared one, which
// the push recognises as unchanged without walking it. The object is made by a function of the
// readings alone, so that what it shows can only come from what was compared.
//
// Thread use: any one thread at a time.
template <typename Readings, typename Value = QJsonObject>
class KeptSection
{
public:
    using Make = Value (*)(const Readings &);

    explicit KeptSection(Make make) : m_make(make) {}

    const Value &section(const Readings &readings)
    {
        if (!m_readings || !(*m_readings == readings)) {
            m_object = m_make(readings);
            m_readings = readings;
            ++m_builds;
        }
        return m_object;
    }
    // How many times the object was made (not handed out again) so far.
    int builds() const { return m_builds; }

private:
    Make m_make;
    std::optional<Readings> m_readings;
    Value m_object;
    int m_builds = 0;
};

} // namespace zolv::engine
