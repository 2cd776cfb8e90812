#pragma once

// The OBS connection's surroundings as a test sets them: a password store in memory that can be
// told to fail, and a system whose processes and windows the test lists.

#include "apps/engine/streaming/obs/obs_password_store.h"
#include "apps/engine/streaming/obs/streaming_detection.h"

#include <QMap>

namespace fixture {

struct PasswordStoreRecord
{
    QMap<int, QByteArray> stored;
    QList<int> reads;
    QString readError;  // when set, a read fails with it
    QString writeError; // when set, a write fails with it
};

class MemoryPasswordStore final : public zolv::engine::ObsPasswordStore
{
public:
    explicit MemoryPasswordStore(PasswordStoreRecord &record)
        : m_record(record)
    {
    }
    bool read(int port, QByteArray &password, QString &error) override
    {
        m_record.reads.append(port);
        if (!m_record.readError.isEmpty()) {
            error = m_record.readError;
            return false;
        }
        if (m_record.stored.contains(port))
            password = m_record.stored.value(port);
        return true;
    }
    bool write(int port, const QByteArray &password, QString &error) override
    {
        if (!m_record.writeError.isEmpty()) {
            error = m_record.writeError;
            return false;
        }
        m_record.stored.insert(port, password);
        return true;
    }

private:
    PasswordStoreRecord &m_record;
};

struct SystemListing
{
    QList<zolv::engine::RunningProcess> processes;
    QList<zolv::engine::TopLevelWindow> windows;
};

class ListedSystem final : public zolv::engine::StreamingSystemView
{
public:
    explicit ListedSystem(SystemListing &listing)
        : m_listing(listing)
    {
    }
    QList<zolv::engine::RunningProcess> processes() override { return m_listing.processes; }
    QList<zolv::engine::TopLevelWindow> windows() override { return m_listing.windows; }

private:
    SystemListing &m_listing;
};

// The system's own view, narrowed to the processes a test started, so that programs elsewhere on the
// machine (another test's OBS Studio) do not count.
class OwnProcessesOnly final : public zolv::engine::StreamingSystemView
{
public:
    explicit OwnProcessesOnly(QList<qint64> &pids)
        : m_pids(pids), m_system(zolv::engine::makeSystemStreamingView())
    {
    }
    QList<zolv::engine::RunningProcess> processes() override
    {
        QList<zolv::engine::RunningProcess> own;
        for (const zolv::engine::RunningProcess &process : m_system->processes()) {
            if (m_pids.contains(process.pid))
                own.append(process);
        }
        return own;
    }
    QList<zolv::engine::TopLevelWindow> windows() override { return m_system->windows(); }

private:
    QList<qint64> &m_pids;
    std::unique_ptr<zolv::engine::StreamingSystemView> m_system;
};

} // namespace fixture
