/*
 * Decides from two category texts whether a class is an audio effect, walking the "|" list once
 * without copying. A single bad piece rejects the whole list, wherever it stands.
 */
#include "plugins/scan_rules/audio_effect_category.h"

namespace zolv::plugins {

namespace {

QByteArrayView trimmedOfSpaces(QByteArrayView piece)
{
    while (!piece.isEmpty() && piece.front() == ' ')
        piece = piece.sliced(1);
    while (!piece.isEmpty() && piece.back() == ' ')
        piece.chop(1);
    return piece;
}

bool isPrintableAscii(QByteArrayView piece)
{
    for (const char character : piece) {
        const auto byte = static_cast<unsigned char>(character);
        if (byte < 0x20 || byte > 0x7E)
            return false;
    }
    return true;
}

bool equalsIgnoringCase(QByteArrayView piece, QByteArrayView word)
{
    return piece.compare(word, Qt::CaseInsensitive) == 0;
}

} // namespace

bool isAudioEffectCategory(QByteArrayView classCategory, QByteArrayView subCategories)
{
    if (classCategory != QByteArrayView(kAudioModuleClassCategory))
        return false;
    if (subCategories.isEmpty() || subCategories.size() > kSubCategoriesLimit)
        return false;
    bool effect = false;
    qsizetype start = 0;
    // The bound includes the size itself so that a trailing separator yields an empty last piece:
    // for "Fx|" start becomes 3, the piece is empty and the list is refused.
    while (start <= subCategories.size()) {
        qsizetype end = subCategories.indexOf('|', start);
        if (end < 0)
            end = subCategories.size();
        const QByteArrayView piece = trimmedOfSpaces(subCategories.sliced(start, end - start));
        if (piece.isEmpty() || !isPrintableAscii(piece))
            return false;
        // Returns at once, so "Fx|Instrument" is refused although "Fx" was already seen.
        if (equalsIgnoringCase(piece, "Instrument"))
            return false;
        if (equalsIgnoringCase(piece, "Fx"))
            effect = true;
        start = end + 1;
    }
    return effect;
}

} // namespace zolv::plugins
