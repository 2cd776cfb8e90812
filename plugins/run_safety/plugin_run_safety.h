#pragma once

// The run guard of one isolated plug-in run: admits the run against the records that earlier runs
// of the same plug-in left on disk, keeps its own record locked while it runs, and settles it when
// the run ends, so that a plug-in that faulted (or whose engine died under it) stays disabled until
// a recovery admits it again. Whatever it cannot verify, lock, read or write refuses the run.
#include <QJsonObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

class QLockFile;

namespace zolv::engine {

class PluginRunSafety
{
public:
    // The identity part of an admission.
    struct Request {
        QString instanceId;
        QString modulePath;
        QString classId;            // 32 hexadecimal digits
        QString hostPath;           // the host program (ZolvPluginWorker)
        QString quarantineDirectory; // may be empty
    };
    enum class AdmissionMode : int { plain = 0, manual = 1, automatic = 2, startup = 3 };
    enum class FinishOutcome : int { completed = 0, abandoned = 1, fault = 2 };

    // The admitted run, or null with the user's error text. `cancelFlag`: bit 0 means cancelled.
    static std::shared_ptr<PluginRunSafety> acquire(const QString &root, const Request &request, bool retry,
                                                     const std::uint8_t *cancelFlag, QString &error,
                                                     AdmissionMode mode = AdmissionMode::manual,
                                                     const QString &startupToken = {},
                                                     bool *awaitingRevalidation = nullptr);

    // A guard without a record (a run that was never admitted): finishing it settles nothing.
    PluginRunSafety();
    ~PluginRunSafety();
    PluginRunSafety(const PluginRunSafety &) = delete;
    PluginRunSafety &operator=(const PluginRunSafety &) = delete;

    // Keeps the latest sanitised evidence in memory.
    void recordEvidence(const QJsonObject &evidence);
    // Vouches for a run brought back by a recovery; refused once the run faulted.
    bool markSucceeded(QString &error);
    bool finish(FinishOutcome outcome, QString &error);

    // The run faulted: no change may rely on the plug-in until a new run succeeds.
    bool held() const { return std::atomic_ref<std::uint8_t>(*faulted).load(std::memory_order_acquire) != 0; }
    // What the isolated plug-in's fault does (it writes the byte itself through `faulted`).
    void markFaulted() { std::atomic_ref<std::uint8_t>(*faulted).store(1, std::memory_order_release); }

    QString directory() const { return m_directory; }
    QString recordPath() const { return m_recordPath; }
    QString token() const { return m_token; }
    QJsonObject record() const;
    bool isFinished() const;

    // Shared with the run's isolated plug-in (its prepare options' fault flag); never cleared.
    const std::shared_ptr<std::uint8_t> faulted = std::make_shared<std::uint8_t>(0);
    std::atomic<bool> succeeded{false};

private:
    struct Admission;
    friend struct Admission;

    QString m_directory;
    QString m_recordPath;
    QString m_token;
    QString m_handoverPath;
    QString m_handoverToken;
    QJsonObject m_record;
    std::unique_ptr<QLockFile> m_recordLock;
    std::map<QString, QByteArray> m_adoptedRecords;
    bool m_finished = false;
};

} // namespace zolv::engine
