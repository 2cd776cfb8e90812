#pragma once

#include <QJsonObject>
#include <QString>

#include <cstdint>

namespace zolv::platform::host {
class OpenedProcess;
}

namespace zolv::platform::route_guardian {

// Process identities as the guardian channel and the route journal carry them: {pid, created,
// image}, all texts. "created" counts 100 ns units since 1601-01-01 UTC, so that every side turns
// the host's creation time into the same decimal text. The processes are those of the installed
// host system.

inline constexpr std::uint64_t kUnixEpochIn1601Units = 116444736000000000ULL;

// The parent id that a process snapshot lists for this process; 0 when it is not listed.
std::uint32_t parentProcessId();
// The decimal creation stamp of an opened process, "" when it cannot be read; `error` gets the
// reason's errno value then, 0 on success.
QString processCreationStamp(const host::OpenedProcess &process, int *error = nullptr);
// The cleaned image path of an opened process without a " (deleted)" suffix, "" when it cannot be
// read; `error` as above.
QString cleanProcessImagePath(const host::OpenedProcess &process, int *error = nullptr);
// This process's own identity object.
QJsonObject currentProcessIdentity();
// True when the path, cleaned, is exactly this program's own executable path.
bool isOwnExecutable(const QString &path);
// True when the path is absolute and names a file of this program's executable file name.
bool isSavedImagePathValid(const QString &path);

// Whether a recorded process is still that very process. `details` carries the "stage" of the
// outcome and what was found on the way; a doubt counts as live or ambiguous.
struct RecordedProcessCheck {
    bool matches = false;
    bool liveOrAmbiguous = true;
    QJsonObject details;
};
RecordedProcessCheck verifyRecordedProcess(const QJsonObject &identity);

} // namespace zolv::platform::route_guardian
