/*
 * Counts the pixels that differ clearly between a screenshot and its baseline image, and turns too
 * large a share into a message.
 */
#include "screenshot_compare.h"

#include <QtGlobal>

#include <algorithm>
#include <cstdlib>

// Both images must have the same size: the loops run over actual and index expected with the same
// coordinates, which screenshotMismatch ensures beforehand.
ScreenshotComparison compareScreenshotPixels(const QImage &actual, const QImage &expected)
{
    const QImage a = actual.convertToFormat(QImage::Format_RGB32);
    const QImage b = expected.convertToFormat(QImage::Format_RGB32);
    ScreenshotComparison result;
    result.total = qsizetype(a.width()) * a.height();
    for (int y = 0; y < a.height(); ++y) {
        const auto *rowA = reinterpret_cast<const QRgb *>(a.constScanLine(y));
        const auto *rowB = reinterpret_cast<const QRgb *>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = rowA[x];
            const QRgb q = rowB[x];
            const int difference = std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q))});
            // The largest of the three channel differences decides: 48 still matches, 49 counts as
            // one mismatched pixel.
            if (difference > kScreenshotChannelTolerance)
                ++result.mismatched;
        }
    }
    return result;
}

QString screenshotMismatch(const QImage &actual, const QString &baselinePath)
{
    if (actual.isNull())
        return QStringLiteral("no screenshot");
    // A baseline just written is read back below and compared like any other.
    if (qEnvironmentVariableIntValue("ZOLV_WRITE_BASELINES") == 1 && !actual.save(baselinePath))
        return QStringLiteral("cannot write ") + baselinePath;
    const QImage expected(baselinePath);
    if (expected.isNull())
        return QStringLiteral("no baseline ") + baselinePath;
    if (actual.size() != expected.size())
        return QStringLiteral("size differs from ") + baselinePath;
    const ScreenshotComparison comparison = compareScreenshotPixels(actual, expected);
    // At 1000 by 500 pixels, about 2000 may differ.
    if (double(comparison.mismatched) <= kScreenshotMismatchFraction * double(comparison.total))
        return QString();
    return QStringLiteral("%1 of %2 pixels differ from %3").arg(comparison.mismatched).arg(comparison.total).arg(baselinePath);
}
