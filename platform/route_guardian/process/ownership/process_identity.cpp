/*
 * Answers which process a pid stands for, and whether a recorded identity still names a running
 * copy of this program. The stamp and image readers serve both directions: one method writes them
 * as texts into an identity, and the verification reads them afresh from the opened process and
 * compares them with the record. Verification runs through early exits, from an unusable pid over
 * a missing or ended process to a reused pid, and only its last step can report a match. Proof
 * that the recorded process is gone clears liveOrAmbiguous; a failed query or a damaged record
 * leaves it set.
 */
#include "platform/route_guardian/process/ownership/process_identity.h"

#include "platform/host/host_system.h"
#include "platform/host/processes/process_system.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonValue>

#include <cerrno>
#include <cmath>

namespace zolv::platform::route_guardian {

namespace {

// Linux appends this text to the target of /proc/<pid>/exe once the executable file was unlinked,
// for instance by an update of a running program.
constexpr char16_t kDeletedSuffix[] = u" (deleted)";
constexpr std::uint64_t kLargestPid = 4294967295ULL;

const host::ProcessSystem &processes()
{
    return *host::installedHostSystem().processes;
}

// Goes through the same cleaning as the paths it is compared with. Empty when this process cannot
// be opened or its image cannot be read; callers treat that as no match.
QString ownExecutablePath()
{
    const std::unique_ptr<host::OpenedProcess> self = processes().open(processes().currentPid());
    return self ? cleanProcessImagePath(*self) : QString();
}

// The pid of a recorded identity: decimal text or an integral JSON number, 1 to 4294967295.
bool recordedPid(const QJsonValue &value, std::uint32_t &pid)
{
    std::uint64_t number = 0;
    if (value.isString()) {
        bool parsed = false;
        number = value.toString().toULongLong(&parsed, 10);
        if (!parsed)
            return false;
    } else if (value.isDouble()) {
        const double real = value.toDouble();
        // The range is tested before the cast because converting an out-of-range double to an
        // integer is undefined. 12.5 fails the floor comparison, 0 and 4294967296 fail the bounds.
        if (real != std::floor(real) || real < 1 || real > double(kLargestPid))
            return false;
        number = std::uint64_t(real);
    } else {
        return false;
    }
    // Needed for the text form, which parses as 64 bits: "4294967296" would otherwise be cut to
    // pid 0 by the cast below.
    if (number < 1 || number > kLargestPid)
        return false;
    pid = std::uint32_t(number);
    return true;
}

// The result of each early exit: it never matches, and the flag says whether the recorded owner
// must still be respected.
RecordedProcessCheck outcome(bool liveOrAmbiguous, QJsonObject details)
{
    return {false, liveOrAmbiguous, std::move(details)};
}

} // namespace

std::uint32_t parentProcessId()
{
    std::vector<host::ProcessEntry> entries;
    processes().snapshot(entries);
    const std::uint32_t self = processes().currentPid();
    for (const host::ProcessEntry &entry : entries) {
        if (entry.pid == self)
            return entry.parentPid;
    }
    return 0;
}

// A creation time of 0 counts as unreadable, and both failures report ESRCH whatever the host's
// own reason was. The host's time counts from 1970 and is shifted to 1601: one second after the
// Unix epoch, 10000000 units, becomes "116444736010000000".
QString processCreationStamp(const host::OpenedProcess &process, int *error)
{
    std::uint64_t time = 0;
    if (!process.creationTime(time) || time == 0) {
        if (error)
            *error = ESRCH;
        return {};
    }
    if (error)
        *error = 0;
    return QString::number(time + kUnixEpochIn1601Units);
}

QString cleanProcessImagePath(const host::OpenedProcess &process, int *error)
{
    std::u16string image;
    if (!process.imagePath(image) || image.empty()) {
        if (error)
            *error = ESRCH;
        return {};
    }
    QString path = QString::fromStdU16String(image);
    // The array's size includes the terminating null, so 11 - 1 = 10 characters are cut. Without
    // this a running program whose file was replaced would no longer equal its recorded path.
    if (path.endsWith(QStringView(kDeletedSuffix)))
        path.chop(qsizetype(std::size(kDeletedSuffix) - 1));
    if (error)
        *error = 0;
    return QDir::cleanPath(QDir::fromNativeSeparators(path));
}

// If this process cannot be opened, the pid is still given but "created" and "image" are empty; a
// verification of such a record cannot report a match.
QJsonObject currentProcessIdentity()
{
    const std::uint32_t pid = processes().currentPid();
    const std::unique_ptr<host::OpenedProcess> self = processes().open(pid);
    return {{QStringLiteral("pid"), QString::number(pid)},
            {QStringLiteral("created"), self ? processCreationStamp(*self) : QString()},
            {QStringLiteral("image"), self ? cleanProcessImagePath(*self) : QString()}};
}

bool isOwnExecutable(const QString &path)
{
    if (path.isEmpty())
        return false;
    const QString own = ownExecutablePath();
    // An exact text comparison: cleanPath removes "." and ".." parts but does not resolve symbolic
    // links.
    return !own.isEmpty() && QDir::cleanPath(QDir::fromNativeSeparators(path)) == own;
}

bool isSavedImagePathValid(const QString &path)
{
    if (path.isEmpty() || QDir::isRelativePath(path))
        return false;
    const QString own = ownExecutablePath();
    // Only the file names are compared, so a record made by a copy in another directory remains a
    // valid record; whether the running image is this very program is decided by isOwnExecutable.
    return !own.isEmpty() && QFileInfo(path).fileName() == QFileInfo(own).fileName();
}

RecordedProcessCheck verifyRecordedProcess(const QJsonObject &identity)
{
    std::uint32_t pid = 0;
    if (!recordedPid(identity.value(QStringLiteral("pid")), pid))
        return outcome(true, {{QStringLiteral("stage"), QStringLiteral("invalid-saved-identity")}});
    const QString pidText = QString::number(pid);

    // Cleared first and copied right after the open, so that neither an older error nor the later
    // creationTimeOf call is mistaken for the reason of the failure.
    errno = 0;
    const std::unique_ptr<host::OpenedProcess> process = processes().open(pid);
    const int openError = errno;
    if (!process) {
        // A process that is listed but could not be pinned as running has ended (a zombie).
        if (processes().creationTimeOf(pid) != 0) {
            return outcome(false, {{QStringLiteral("stage"), QStringLiteral("recorded-process-exited")},
                                   {QStringLiteral("pid"), pidText}});
        }
        // Only these two errors prove that the pid is absent. Others, such as EPERM, say nothing
        // about its life and fall through to the ambiguous outcome.
        if (openError == ESRCH || openError == ENOENT) {
            return outcome(false, {{QStringLiteral("stage"), QStringLiteral("recorded-process-not-found")},
                                   {QStringLiteral("pid"), pidText}});
        }
        return outcome(true, {{QStringLiteral("stage"), QStringLiteral("OpenProcess")},
                              {QStringLiteral("pid"), pidText},
                              {QStringLiteral("win32Error"), openError}});
    }

    std::uint32_t exitCode = 0;
    if (!process->exitCode(exitCode)) {
        return outcome(true, {{QStringLiteral("stage"), QStringLiteral("WaitForSingleObject")},
                              {QStringLiteral("waitResult"), QString::number(kLargestPid)},
                              {QStringLiteral("win32Error"), errno}});
    }
    // The process may have been opened and ended since, so a successful open alone does not prove
    // life.
    if (exitCode != host::kStillActive) {
        return outcome(false, {{QStringLiteral("stage"), QStringLiteral("recorded-process-exited")},
                               {QStringLiteral("pid"), pidText}});
    }

    const QString savedCreated = identity.value(QStringLiteral("created")).toString();
    bool createdParsed = false;
    const qulonglong created = savedCreated.toULongLong(&createdParsed, 10);
    int creationQueryError = 0;
    const QString actualCreated = processCreationStamp(*process, &creationQueryError);
    int imageQueryError = 0;
    const QString actualImage = cleanProcessImagePath(*process, &imageQueryError);

    // A pid can be given to a new process, but the stamp then differs. This comes before the check
    // of the saved image, so that a proven reuse frees the record even if its image path is
    // unusable.
    if (!actualCreated.isEmpty() && createdParsed && savedCreated != actualCreated) {
        return outcome(false, {{QStringLiteral("stage"), QStringLiteral("recorded-pid-reused")},
                               {QStringLiteral("pid"), pidText},
                               {QStringLiteral("creationMatches"), false},
                               {QStringLiteral("actualImageMatches"), isOwnExecutable(actualImage)}});
    }
    const QString savedImage = identity.value(QStringLiteral("image")).toString();
    const bool savedImageValid = isSavedImagePathValid(savedImage);
    if (!createdParsed || created == 0 || !savedImageValid) {
        return outcome(true, {{QStringLiteral("stage"), QStringLiteral("invalid-saved-identity")},
                              {QStringLiteral("pid"), pidText},
                              {QStringLiteral("creationValid"), createdParsed && created != 0},
                              {QStringLiteral("savedImageValid"), savedImageValid}});
    }
    // A readable stamp that differs from the saved one has returned above, so a non-empty stamp
    // here equals the saved one.
    const bool creationMatches = !actualCreated.isEmpty();
    const bool actualImageMatches = isOwnExecutable(actualImage);
    RecordedProcessCheck check;
    check.matches = creationMatches && actualImageMatches;
    // Stays true without a match: a process with an unreadable stamp or a foreign image is still
    // running under the recorded pid, and exec changes the image without changing the pid.
    check.liveOrAmbiguous = true;
    check.details = {{QStringLiteral("stage"), QStringLiteral("live-process")},
                     {QStringLiteral("pid"), pidText},
                     {QStringLiteral("matches"), check.matches},
                     {QStringLiteral("alive"), true},
                     {QStringLiteral("creationMatches"), creationMatches},
                     {QStringLiteral("creationQueryError"), creationQueryError},
                     {QStringLiteral("actualImageMatches"), actualImageMatches},
                     {QStringLiteral("imageQueryError"), imageQueryError},
                     {QStringLiteral("actualImageRequired"), true},
                     {QStringLiteral("savedImageMatches"), isOwnExecutable(savedImage)}};
    return check;
}

} // namespace zolv::platform::route_guardian
