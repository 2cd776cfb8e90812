#pragma once

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

class QFileDevice;

namespace zolv::engine {

// Decoded clips longer than fit in memory are spooled to raw interleaved float files inside one
// per-process session directory under "<cache>/effect-spool-v1", and charged to a process-wide disk
// budget of 256 MiB (128 MiB a clip).

inline constexpr std::int64_t kEffectDiskClipLimit = 134217728;
inline constexpr std::int64_t kEffectDiskTotalLimit = 268435456;

// One process's session directory; path is empty when it could not be made.
class EffectSpoolSession
{
public:
    virtual ~EffectSpoolSession() = default;
    QString path;
};

// The bytes one clip charges to the disk budget. Any thread may release it.
class EffectDiskReservation
{
public:
    EffectDiskReservation() = default;
    EffectDiskReservation(const EffectDiskReservation &) = delete;
    EffectDiskReservation &operator=(const EffectDiskReservation &) = delete;
    // Returns the bytes unless retained.
    ~EffectDiskReservation();

    // Raises this reservation to newTotal bytes when the clip limit and the process total allow;
    // never lowers it.
    bool grow(std::int64_t newTotal);
    void release();

    std::int64_t bytes = 0;
    // The clip's file could not be deleted: its bytes stay charged for the process's life.
    bool retained = false;
};

// All bytes charged by the process's reservations.
std::int64_t effectDiskTotal();

// A spooled clip: deleted, with its bytes returned, when the last holder lets go.
class EffectDiskPcm
{
public:
    EffectDiskPcm(QString path, std::int64_t frames, std::shared_ptr<EffectDiskReservation> reservation,
                  std::shared_ptr<EffectSpoolSession> session);
    EffectDiskPcm(const EffectDiskPcm &) = delete;
    EffectDiskPcm &operator=(const EffectDiskPcm &) = delete;
    ~EffectDiskPcm();

    const QString path;
    const std::int64_t frames;
    std::shared_ptr<EffectDiskReservation> reservation;
    std::shared_ptr<EffectSpoolSession> session;
};

// The file removals and writes of the spool, replaceable so that a refused deletion and a full disk
// can be tried. Set only while no spool work runs.
struct EffectSpoolFileOperations
{
    std::function<bool(const QString &path)> remove;
    std::function<std::int64_t(QFileDevice &file, const char *data, std::int64_t bytes)> write;
};
EffectSpoolFileOperations &effectSpoolFileOperations();
// The real operations back in place.
void resetEffectSpoolFileOperations();

// Cleans the sessions that dead processes left behind and makes this process's session; null with
// error set on failure (nothing that could not be recognised is deleted). Main thread.
std::shared_ptr<EffectSpoolSession> openEffectSpoolSession(const QString &cacheLocation, QString &error);

} // namespace zolv::engine
