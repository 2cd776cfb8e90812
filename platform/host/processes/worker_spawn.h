#pragma once

#include <QByteArray>
#include <QList>
#include <QtGlobal>

#include <sys/types.h>

namespace zolv::platform::host {

// What to start: the program, its arguments after the program name, and the two descriptors the
// child keeps (-1: none; every other descriptor above 2 is closed at exec; 0 to 2 are /dev/null).
struct WorkerSpawnRequest {
    QByteArray program;
    QList<QByteArray> arguments;
    int keptDescriptors[2] = {-1, -1};
};

enum class WorkerSpawnFailure {
    None,
    Confinement, // the child could not leave the session, take the parent-death signal or drop cores
    Start,       // fork, the pidfd or the exec failed
};

struct SpawnedWorker {
    pid_t pid = -1;
    int pidfd = -1; // owned by the caller
    WorkerSpawnFailure failure = WorkerSpawnFailure::None;
    int error = 0; // errno of the failed step
};

// Starts a worker process confined like a job that dies with its owner: its own session and
// process group, killed when this process ends, no core file, only the two kept descriptors, the
// working folder "/" and the environment of workerEnvironment(). A child that fails before exec is
// reaped here, so no zombie stays.
//
// The fork runs on one spawner thread that lives as long as the process, because the parent-death
// signal follows the thread that forked. Thread use: any thread; calls are served one at a time.
SpawnedWorker spawnWorker(const WorkerSpawnRequest &request);

// Spawn attempts made by this process (tests count them).
quint64 workerSpawnCount();

// The environment a worker gets, as "NAME=value" entries of this process's environment: HOME, USER,
// PATH, LANG, LC_*, DISPLAY, XAUTHORITY, XDG_*, DBUS_SESSION_BUS_ADDRESS, *SAN_OPTIONS and
// ZOLV_TEST_*; loader and other ZOLV_ settings are dropped.
QList<QByteArray> workerEnvironment();
bool isWorkerEnvironmentName(const QByteArray &name);

} // namespace zolv::platform::host
