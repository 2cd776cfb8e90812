#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>

#include <array>
#include <cstddef>

namespace zolv::engine {

// The compact texts of the last large objects written, handed out again for an equal object: the
// state holds some of the engine's report objects in more than one place (its microphone entry is
// its "input", one of its "inputs" and the microphone source's status; its monitor and live entries
// are also among its "outputs"), and one writing of each is enough. An object is taken for one kept
// only when it equals it (QJsonObject's own comparison), so a text is never that of other readings.
//
// Thread use: any one thread at a time.
class JsonObjectTexts
{
public:
    // Objects with fewer members are written every time: comparing would cost about as much.
    static constexpr qsizetype kMinimumMembers = 16;
    static constexpr std::size_t kKeptObjects = 8;

    static bool worthKeeping(const QJsonObject &object) { return object.size() >= kMinimumMembers; }
    // Appends the kept text of an object equal to `object`; false (and nothing appended) when none is.
    bool appendKept(QByteArray &out, const QJsonObject &object);
    // Keeps `text` as the text of `object`, in place of the one kept longest.
    void keep(const QJsonObject &object, QByteArrayView text);
    // Forgets every kept text (the buffers stay for the next ones).
    void clear();
    // How many objects were written from a kept text so far.
    int reuses() const { return m_reuses; }

private:
    struct Kept {
        QJsonObject object;
        QByteArray text;
    };
    std::array<Kept, kKeptObjects> m_kept;
    std::size_t m_next = 0;
    std::size_t m_count = 0;
    int m_reuses = 0;
};

} // namespace zolv::engine
