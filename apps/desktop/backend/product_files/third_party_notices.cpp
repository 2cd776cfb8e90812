/*
 * Reads the licence texts that ship with the program and turns them into pages, plain text or a
 * path to open. Files below docs must first pass isProductFile, which checks their type, size and
 * real location. licensePage then decodes the document block by block and cuts it into pages, with
 * the summary in front when it can be used. Failures come back as a message for the user, in the
 * page's `error` or through the `error` pointer.
 */
#include "apps/desktop/backend/product_files/third_party_notices.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <algorithm>

namespace zolv::desktop::third_party_notices {

namespace {

constexpr qint64 kReadBlockBytes = 262144;

QString unavailablePageText()
{
    return QStringLiteral("The requested third-party license page is unavailable.");
}
QString invalidDocumentText()
{
    return QStringLiteral("The complete third-party license document is missing or invalid. Please use the complete installer.");
}
QString unreadableDocumentText()
{
    return QStringLiteral("Unable to read the complete third-party license document. Please use the complete installer.");
}

// The other fields keep their defaults, so a failed page has `ok` false, page -1 and no pages.
LicensePage failure(const QString &error)
{
    LicensePage result;
    result.error = error;
    return result;
}

// A file of the product that may be trusted: a regular file reached without a symbolic link, of
// 1 to `maxBytes` bytes, whose canonical path is the product's own `relative` path.
bool isProductFile(const QString &productDirectory, const QString &relative, qint64 maxBytes)
{
    const QFileInfo file(productDirectory + u'/' + relative);
    if (file.isSymLink() || !file.isFile() || file.size() < 1 || file.size() > maxBytes)
        return false;
    // The product folder is made canonical first, so it may itself be reached through a link. A
    // link further down, such as docs pointing elsewhere, gives the file a different canonical
    // path and fails the comparison.
    const QString product = QFileInfo(productDirectory).canonicalFilePath();
    return !product.isEmpty() && file.canonicalFilePath() == product + u'/' + relative;
}

// Whether `bytes` stop inside a UTF-8 sequence: the decoder keeps such a tail back without calling
// it an error.
bool endsInsideASequence(const QByteArray &bytes)
{
    // Steps back to the lead byte and compares the length it announces with the bytes present. For
    // E2 82, the lead byte is found at back 2 and announces 3, so the sequence is cut short; for
    // E2 82 AC, back is 3 and it is complete.
    for (qsizetype back = 1; back <= std::min<qsizetype>(4, bytes.size()); ++back) {
        const auto byte = static_cast<unsigned char>(bytes.at(bytes.size() - back));
        if ((byte & 0xC0) == 0x80)
            continue; // a continuation byte
        const int length = byte < 0x80 ? 1 : (byte & 0xE0) == 0xC0 ? 2 : (byte & 0xF0) == 0xE0 ? 3 : 4;
        return back < length;
    }
    return false;
}

bool isDocsFolder(const QString &productDirectory)
{
    const QFileInfo docs(productDirectory + QStringLiteral("/docs"));
    return !docs.isSymLink() && docs.isDir();
}

// The summary's text when it is sound and not blank, else empty.
QString summaryText(const QString &productDirectory)
{
    const QString relative = QStringLiteral("docs/third-party-summary.txt");
    if (!isProductFile(productDirectory, relative, kMaxSummaryBytes))
        return {};
    QFile file(productDirectory + u'/' + relative);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.read(kMaxSummaryBytes + 1);
    if (file.error() != QFileDevice::NoError)
        return {};
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError() || text.size() > kMaxSummaryBytes || text.trimmed().isEmpty())
        return {};
    return text;
}

} // namespace

QVariantMap LicensePage::toVariant() const
{
    return {{QStringLiteral("ok"), ok},
            {QStringLiteral("text"), text},
            {QStringLiteral("page"), page},
            {QStringLiteral("pages"), pages},
            {QStringLiteral("error"), error}};
}

// Reads the whole document whichever page is asked for, because the page count and the validity of
// the text are known only at the end. A decoding error near the end therefore fails page 0 too.
LicensePage licensePage(const QString &productDirectory, int page)
{
    if (page < 0)
        return failure(unavailablePageText());
    const QString relative = QStringLiteral("docs/third-party-licenses.txt");
    if (!isDocsFolder(productDirectory) || !isProductFile(productDirectory, relative, kMaxDocumentBytes))
        return failure(invalidDocumentText());
    QFile file(productDirectory + u'/' + relative);
    if (!file.open(QIODevice::ReadOnly) || file.size() < 1 || file.size() > kMaxDocumentBytes)
        return failure(unreadableDocumentText());

    LicensePage result;
    int count = 0;
    const QString summary = summaryText(productDirectory);
    if (!summary.isEmpty()) {
        if (page == 0)
            result.text = summary;
        // The document's own pages now start at 1. Without a usable summary they start at 0, and
        // that is not an error.
        count = 1;
    }

    // Decoded text not yet given to a page starts at `offset` in `pending`.
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString pending;
    qsizetype offset = 0;
    bool atEnd = false;
    QByteArray lastBlock;
    while (true) {
        // Reads on until a full page is waiting or the file ends, so only the last page can be
        // notably short.
        while (!atEnd && pending.size() - offset < kPageUnits) {
            const QByteArray block = file.read(kReadBlockBytes);
            if (file.error() != QFileDevice::NoError)
                return failure(unreadableDocumentText());
            if (block.isEmpty()) {
                // A sequence split between two blocks is normal, as the decoder carries it over.
                // Only at the end of the file does an unfinished one mean a damaged document.
                if (endsInsideASequence(lastBlock))
                    return failure(unreadableDocumentText());
                atEnd = true;
                break;
            }
            lastBlock = block;
            // Removes the text already given to pages before more is added, so memory use does not
            // grow with the document.
            if (offset > 0) {
                pending.remove(0, offset);
                offset = 0;
            }
            pending += decoder.decode(block);
        }
        qsizetype length = std::min(kPageUnits, pending.size() - offset);
        // A surrogate pair is never split: its first half opens the next page.
        if (length == kPageUnits && QChar::isHighSurrogate(pending.at(offset + length - 1).unicode()))
            --length;
        // Nothing is left here when the text ended exactly at a page boundary; skipping it avoids
        // counting an empty last page.
        if (length > 0) {
            if (count == page)
                result.text = pending.mid(offset, length);
            ++count;
            offset += length;
        }
        // Checked again each round because the file may grow while it is being read, and decoding
        // errors show up only as blocks are decoded.
        if (file.pos() > kMaxDocumentBytes || file.size() > kMaxDocumentBytes || file.error() != QFileDevice::NoError
            || decoder.hasError())
            return failure(unreadableDocumentText());
        if (atEnd && offset >= pending.size())
            break;
    }
    // Whether the page exists can be told only now that all pages are counted.
    if (page >= count)
        return failure(unavailablePageText());
    result.ok = true;
    result.page = page;
    result.pages = count;
    return result;
}

// `error` must point to a string; it is written only on failure, so an earlier message stays after
// a success.
QString noticesText(const QString &productDirectory, QString *error)
{
    QFile file(productDirectory + QStringLiteral("/THIRD-PARTY-NOTICES.md"));
    if (!file.open(QIODevice::ReadOnly) || file.size() < 1 || file.size() > kMaxNoticesBytes) {
        *error = QStringLiteral("Third-party license information is missing or incomplete. Please use the complete installer.");
        return {};
    }
    const QByteArray bytes = file.read(kMaxNoticesBytes + 1);
    if (file.error() != QFileDevice::NoError || bytes.isEmpty() || bytes.size() > kMaxNoticesBytes) {
        *error = QStringLiteral("Unable to read third-party license information. Please use the complete installer.");
        return {};
    }
    // Invalid UTF-8 becomes replacement characters here instead of an error, unlike in
    // licensePage.
    return QString::fromUtf8(bytes);
}

// Falls back to the notices only when the complete document is absent. One that is present but
// fails the checks is reported as an error.
QString documentToOpen(const QString &productDirectory, QString *error)
{
    QString target = productDirectory + QStringLiteral("/THIRD-PARTY-NOTICES.md");
    const QString relative = QStringLiteral("docs/third-party-licenses.txt");
    const QFileInfo document(productDirectory + u'/' + relative);
    // exists() follows links and is false for a broken one, so isSymLink is asked as well to keep
    // such a link from passing as absent.
    if (document.exists() || document.isSymLink()) {
        if (!isDocsFolder(productDirectory) || !isProductFile(productDirectory, relative, kMaxDocumentBytes)) {
            *error = QStringLiteral("The complete third-party license document is invalid. Please use the complete installer.");
            return {};
        }
        target = document.filePath();
    }
    const QFileInfo chosen(target);
    if (chosen.isSymLink() || !chosen.isFile()) {
        *error = QStringLiteral("Third-party license information is missing from this development build. Please use the complete installer.");
        return {};
    }
    return target;
}

} // namespace zolv::desktop::third_party_notices
