#include "core/session/common/compact_json_size.h"

#include <QByteArray>
#include <QCborArray>
#include <QCborMap>
#include <QCborValue>
#include <QLocale>
#include <QString>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zolv::session {

namespace {

// The writer's rules, followed byte for byte: a string is written as UTF-8 between quotes, with
// the quote, the backslash and \b \f \n \r \t as two-character escapes, every other character
// below U+0020 as \u00XX and a surrogate that is not part of a pair as \uXXXX; an integer as its
// decimal digits; a finite double in the shortest form that reads back exactly; anything that
// cannot be written as a number as null.
class SizeCounter {
public:
    // Walked as the CBOR containers that hold JSON values, whose references give each value's
    // stored kind (integer or double) without a copy.
    qsizetype map(const QCborMap &map)
    {
        // Objects at one depth mostly share their keys (every effect's members, say), so the
        // keys of the last object at each depth are remembered and compared, which costs less
        // than copying a key out to count it.
        if (m_keysByDepth.size() <= m_depth)
            m_keysByDepth.resize(m_depth + 1);
        ++m_depth;
        qsizetype bytes = 2 + separators(map.size());
        std::size_t position = 0;
        for (auto it = map.cbegin(); it != map.cend(); ++it, ++position)
            bytes += keyBytes(it.key(), position) + 1 + value(it.value());
        --m_depth;
        return bytes;
    }

    qsizetype array(const QCborArray &array)
    {
        ++m_depth;
        qsizetype bytes = 2 + separators(array.size());
        for (auto it = array.cbegin(); it != array.cend(); ++it)
            bytes += value(*it);
        --m_depth;
        return bytes;
    }

private:
    static qsizetype separators(qsizetype count) { return count > 0 ? count - 1 : 0; }

    static qsizetype text(QStringView text)
    {
        qsizetype bytes = 2;
        const qsizetype length = text.size();
        for (qsizetype i = 0; i < length; ++i) {
            const char16_t unit = text[i].unicode();
            if (unit < 0x80)
                bytes += asciiBytes(unit);
            else if (unit < 0x800)
                bytes += 2;
            else if (!QChar::isSurrogate(unit))
                bytes += 3;
            else if (QChar::isHighSurrogate(unit) && i + 1 < length && QChar::isLowSurrogate(text[i + 1].unicode())) {
                bytes += 4;
                ++i;
            } else {
                bytes += 6;
            }
        }
        return bytes;
    }

    static qsizetype asciiBytes(char16_t unit)
    {
        switch (unit) {
        case u'"':
        case u'\\':
        case u'\b':
        case u'\f':
        case u'\n':
        case u'\r':
        case u'\t':
            return 2;
        default:
            return unit < 0x20 ? 6 : 1;
        }
    }

    static qsizetype integerBytes(qint64 number)
    {
        qsizetype bytes = number < 0 ? 2 : 1;
        // Counted on the magnitude as unsigned, so that the lowest value has no overflow.
        std::uint64_t magnitude = number < 0 ? 0 - static_cast<std::uint64_t>(number) : std::uint64_t(number);
        while (magnitude >= 10) {
            magnitude /= 10;
            ++bytes;
        }
        return bytes;
    }

    qsizetype keyBytes(const QCborValue &key, std::size_t position)
    {
        std::vector<RememberedKey> &keys = m_keysByDepth[m_depth - 1];
        if (position < keys.size() && key == keys[position].key)
            return keys[position].bytes;
        const RememberedKey counted{key, text(key.toString())};
        if (position < keys.size())
            keys[position] = counted;
        else
            keys.push_back(counted);
        return counted.bytes;
    }

    // Formatting a double is the costly step, and documents repeat their numbers, so the lengths
    // of recent ones are remembered (direct-mapped on the bit pattern).
    qsizetype doubleBytes(double number)
    {
        if (!std::isfinite(number))
            return 4;
        std::uint64_t bits = 0;
        std::memcpy(&bits, &number, sizeof bits);
        Remembered &slot = m_remembered[(bits ^ (bits >> 29) ^ (bits >> 47)) % m_remembered.size()];
        if (slot.length == 0 || slot.bits != bits)
            slot = {bits, QByteArray::number(number, 'g', QLocale::FloatingPointShortest).size()};
        return slot.length;
    }

    qsizetype value(const QCborValueConstRef &value)
    {
        switch (value.type()) {
        case QCborValue::False:
            return 5;
        case QCborValue::True:
            return 4;
        case QCborValue::Integer:
            return integerBytes(value.toInteger());
        case QCborValue::Double:
            return doubleBytes(value.toDouble());
        case QCborValue::String:
            return text(value.toString());
        case QCborValue::Array:
            return array(value.toArray());
        case QCborValue::Map:
            return map(value.toMap());
        default:
            return 4; // null
        }
    }

    struct Remembered {
        std::uint64_t bits = 0;
        qsizetype length = 0;
    };
    struct RememberedKey {
        QCborValue key;
        qsizetype bytes = 0;
    };
    std::array<Remembered, 509> m_remembered{};
    std::vector<std::vector<RememberedKey>> m_keysByDepth;
    std::size_t m_depth = 0;
};

} // namespace

qsizetype compactJsonSize(const QJsonObject &object)
{
    return SizeCounter().map(QCborMap::fromJsonObject(object));
}

qsizetype compactJsonSize(const QJsonArray &array)
{
    return SizeCounter().array(QCborArray::fromJsonArray(array));
}

} // namespace zolv::session
