#pragma once

#include <QByteArray>
#include <QLockFile>
#include <QString>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <memory>

// One downloaded file of the history, as it came: in the session's folder on
// disk, or in memory when the disk refused it. Immutable; read from any thread.
// The file goes when the last holder (history entry, decode or save job) lets go.
class StoredBody {
public:
    ~StoredBody();
    StoredBody(const StoredBody&) = delete;
    StoredBody& operator=(const StoredBody&) = delete;

    // The bytes as downloaded; empty when the file can no longer be read.
    QByteArray read() const;
    const QString& path() const { return path_; }  // empty for a body kept in memory
    bool on_disk() const { return !path_.isEmpty(); }
    qint64 bytes() const { return bytes_; }

private:
    friend class HistoryStore;
    StoredBody() = default;

    QString path_;
    QByteArray memory_;
    qint64 bytes_ = 0;
    std::shared_ptr<std::atomic<qint64>> disk_total_;  // the store's count of bytes on disk
};

// The session's folder of downloaded images under the user's cache
// (<cache>/orlune/history/<session>/, 0700, files 0600), held by a lock file
// beside it so that a later start can tell a crashed session's folder, which it
// removes, from a running one's. The folder goes when the store does.
class HistoryStore {
public:
    static constexpr qint64 kDefaultByteCap = 2LL * 1024 * 1024 * 1024;
    // Kept when the disk fails: the history then lives in memory, this long.
    static constexpr int kMemoryImages = 20;

    // <cache>/orlune/history ($XDG_CACHE_HOME, else ~/.cache).
    static QString default_root();

    // Removes the folders of sessions that ended without cleaning up; the own
    // folder is made at the first store.
    explicit HistoryStore(QString root = default_root(), qint64 byte_cap = kDefaultByteCap);
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    // The body on disk (equal bodies share one file); in memory when the disk
    // fails, which turns the store to memory for the rest of the session.
    // Safe to call from any thread (downloads store what they fetched). The
    // body may borrow its bytes: nothing keeps a reference to them.
    std::shared_ptr<const StoredBody> store(const QByteArray& body);

    // Bytes of the files on disk now.
    qint64 disk_bytes() const { return disk_total_->load(); }
    qint64 byte_cap() const { return byte_cap_; }
    // True once the disk failed; the reason of that failure.
    bool in_memory() const;
    QString failure() const;
    QString folder() const;

    // Writes a file whole; tests swap in one that fails (called under the store's lock).
    std::function<bool(const QString& path, const QByteArray& bytes, QString* error)> write_file;

    // Removes every folder under `root` whose lock no running process holds.
    static void remove_stale_sessions(const QString& root);

private:
    bool open_folder();
    void fail(const QString& reason);

    mutable std::mutex mutex_;  // guards everything below
    QString root_;
    qint64 byte_cap_;
    QString folder_;
    std::unique_ptr<QLockFile> lock_;
    bool in_memory_ = false;
    QString failure_;
    quint64 next_file_ = 0;
    std::shared_ptr<std::atomic<qint64>> disk_total_ = std::make_shared<std::atomic<qint64>>(0);
    // By content hash, while some holder keeps them.
    std::map<QByteArray, std::weak_ptr<const StoredBody>> by_hash_;
};
