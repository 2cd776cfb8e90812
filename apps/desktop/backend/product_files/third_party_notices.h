#pragma once

#include <QString>
#include <QVariantMap>

namespace zolv::desktop {

// The licence files that ship beside the program: the short notices, the complete licence document
// shown in pages, and its optional summary. Every call reads the files afresh.
//
// Thread use: any thread; nothing is shared.
namespace third_party_notices {

inline constexpr qint64 kMaxNoticesBytes = 1048576;
inline constexpr qint64 kMaxDocumentBytes = 16777216;
inline constexpr qint64 kMaxSummaryBytes = 16384;
inline constexpr qsizetype kPageUnits = 65536;

// One page of the complete document, as QML gets it: {ok, text, page, pages, error}.
struct LicensePage
{
    bool ok = false;
    QString text;
    int page = -1;
    int pages = 0;
    QString error;

    QVariantMap toVariant() const;
};

// Page `page` of the complete document: the summary (when there is a sound one) is page 0 and the
// document follows in chunks of 65536 UTF-16 units that never split a surrogate pair.
LicensePage licensePage(const QString &productDirectory, int page);

// The notices text; empty with the reason in `error` when it is missing or unreadable.
QString noticesText(const QString &productDirectory, QString *error);

// The file the desktop should open: the complete document when it is there and sound, else the
// notices; empty with the reason in `error`.
QString documentToOpen(const QString &productDirectory, QString *error);

} // namespace third_party_notices

} // namespace zolv::desktop
