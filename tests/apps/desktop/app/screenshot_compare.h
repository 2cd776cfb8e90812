#pragma once

#include <QImage>
#include <QString>

// Screenshots against checked-in baselines. Antialiasing and font hinting move edges by a pixel or
// shift their shade; a layout or colour fault changes far more than the tolerance allows.
struct ScreenshotComparison
{
    qsizetype mismatched = 0;
    qsizetype total = 0;
};

inline constexpr int kScreenshotChannelTolerance = 48;
inline constexpr double kScreenshotMismatchFraction = 0.004;

ScreenshotComparison compareScreenshotPixels(const QImage &actual, const QImage &expected);

// Empty when `actual` matches the baseline file, else what differs. With ZOLV_WRITE_BASELINES=1 the
// baseline is rewritten from `actual` first.
QString screenshotMismatch(const QImage &actual, const QString &baselinePath);
