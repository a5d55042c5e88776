/*
 * Keeps byte bodies in files in a folder private to this session, or in memory once the disk has
 * failed. Equal bodies are found by their SHA-256 and share one StoredBody while somebody still
 * holds it. The store itself keeps only weak references, so the last holder's release deletes the
 * file and lowers the disk total. A lock file beside each session folder tells other processes
 * whether its owner still runs, and construction sweeps the folders whose lock can be taken.
 */
#include "UI/HistoryStore.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>
#include <openssl/evp.h>

namespace {

const QFileDevice::Permissions kOwnerOnlyFolder =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
const QFileDevice::Permissions kOwnerOnlyFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
const QString kLockSuffix = QStringLiteral(".lock");

bool write_whole(const QString& path, const QByteArray& bytes, QString* error) {
    QFile file(path);
    // Created owner-only: the images may say what the user listens to.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) || !file.setPermissions(kOwnerOnlyFile) ||
        file.write(bytes) != bytes.size() || !file.flush()) {
        // Read the error text before close() and remove(), which can replace it.
        if (error) *error = file.errorString();
        file.close();
        file.remove();
        return false;
    }
    file.close();
    // Closing can still report a failed write, so success is decided only afterwards and an
    // incomplete file is removed.
    if (file.error() != QFileDevice::NoError) {
        if (error) *error = file.errorString();
        file.remove();
        return false;
    }
    return true;
}

// The lock of a folder whose staleness is decided by its process alone: a
// session may run for days, so the lock's age says nothing.
std::unique_ptr<QLockFile> lock_for(const QString& folder) {
    auto lock = std::make_unique<QLockFile>(folder + kLockSuffix);
    lock->setStaleLockTime(0);
    return lock;
}

}  // namespace

// An empty path marks a body held in memory, which was never added to the disk total.
StoredBody::~StoredBody() {
    if (path_.isEmpty()) return;
    QFile::remove(path_);
    if (disk_total_) disk_total_->fetch_sub(bytes_);
}

// Takes no store lock. A file that cannot be opened yields an empty array.
QByteArray StoredBody::read() const {
    if (path_.isEmpty()) return memory_;
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

QString HistoryStore::default_root() {
    QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (cache.isEmpty()) cache = QDir::homePath() + QStringLiteral("/.cache");
    return QDir(cache).filePath(QStringLiteral("orlune/history"));
}

HistoryStore::HistoryStore(QString root, qint64 byte_cap) : root_(std::move(root)), byte_cap_(byte_cap) {
    write_file = &write_whole;
    remove_stale_sessions(root_);
}

bool HistoryStore::in_memory() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return in_memory_;
}

QString HistoryStore::failure() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
}

QString HistoryStore::folder() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return folder_;
}

// The folder goes before the lock is released, so no other process can claim it half deleted.
HistoryStore::~HistoryStore() {
    if (!folder_.isEmpty()) QDir(folder_).removeRecursively();
    if (lock_) lock_->unlock();
}

void HistoryStore::remove_stale_sessions(const QString& root) {
    const QDir dir(root);
    if (!dir.exists()) return;
    for (const QString& name : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
        const QString folder = dir.filePath(name);
        // For a folder "12-345" the lock is the sibling file "12-345.lock"; listing directories
        // only keeps such files out of this loop.
        auto lock = lock_for(folder);
        // Held by a running Orlune: its session, not ours to touch.
        if (!lock->tryLock(0)) continue;
        QDir(folder).removeRecursively();
        lock->unlock();
    }
}

// Runs on the first body that needs the disk, so a session that stores nothing creates no folder.
// The caller holds mutex_.
bool HistoryStore::open_folder() {
    if (!folder_.isEmpty()) return true;
    if (!QDir().mkpath(root_)) {
        fail(QStringLiteral("cannot create ") + QDir::toNativeSeparators(root_));
        return false;
    }
    QFile::setPermissions(root_, kOwnerOnlyFolder);
    const QString name = QStringLiteral("%1-%2")
                             .arg(QCoreApplication::applicationPid())
                             .arg(QDateTime::currentMSecsSinceEpoch());
    const QString folder = QDir(root_).filePath(name);
    // The lock comes before the folder exists; otherwise another instance's sweep could find the
    // folder unlocked and delete it.
    auto lock = lock_for(folder);
    if (!lock->tryLock(0)) {
        fail(QStringLiteral("cannot lock ") + QDir::toNativeSeparators(folder));
        return false;
    }
    if (!QDir().mkpath(folder) || !QFile::setPermissions(folder, kOwnerOnlyFolder)) {
        lock->unlock();
        fail(QStringLiteral("cannot create ") + QDir::toNativeSeparators(folder));
        return false;
    }
    lock_ = std::move(lock);
    folder_ = folder;
    return true;
}

// Called with mutex_ held, so it must not lock again. Later bodies stay in memory, while those
// already written keep their files.
void HistoryStore::fail(const QString& reason) {
    in_memory_ = true;
    failure_ = reason;
}

std::shared_ptr<const StoredBody> HistoryStore::store(const QByteArray& body) {
    // OpenSSL's digest uses the CPU's SHA instructions: several times faster than Qt's on megabyte bodies.
    QByteArray hash(EVP_MAX_MD_SIZE, Qt::Uninitialized);
    // Receives the real digest length: the buffer is cut to 32 bytes, so keys from OpenSSL and
    // from the Qt fallback compare equal.
    unsigned int hash_size = 0;
    if (EVP_Digest(body.constData(), static_cast<size_t>(body.size()), reinterpret_cast<unsigned char*>(hash.data()),
                   &hash_size, EVP_sha256(), nullptr) == 1)
        hash.resize(static_cast<int>(hash_size));
    else
        hash = QCryptographicHash::hash(body, QCryptographicHash::Sha256);
    // Hashing is done by now, outside the lock. The lock then spans lookup, write and insertion,
    // so two threads with equal bodies cannot both write a file.
    std::lock_guard<std::mutex> lock(mutex_);
    auto known = by_hash_.find(hash);
    if (known != by_hash_.end()) {
        // An expired entry means the last holder let go, so the body is stored anew under a fresh
        // number.
        if (auto alive = known->second.lock()) return alive;
    }
    std::shared_ptr<StoredBody> stored(new StoredBody);
    stored->bytes_ = body.size();
    if (!in_memory_ && open_folder()) {
        // The number rises even when the write fails, so names run "1", "2", "3" without reuse, as
        // the create-only open requires.
        const QString path = QDir(folder_).filePath(QString::number(++next_file_));
        QString error;
        if (write_file && write_file(path, body, &error)) {
            stored->path_ = path;
            stored->disk_total_ = disk_total_;
            disk_total_->fetch_add(stored->bytes_);
        } else {
            fail(error.isEmpty() ? QStringLiteral("cannot write ") + QDir::toNativeSeparators(path) : error);
        }
    }
    // A deep copy: the body may only borrow its bytes (QByteArray::fromRawData).
    if (stored->path_.isEmpty()) stored->memory_ = QByteArray(body.constData(), body.size());
    // Forget bodies no holder keeps any more, so the map stays as small as the history.
    for (auto it = by_hash_.begin(); it != by_hash_.end();)
        it = it->second.expired() ? by_hash_.erase(it) : std::next(it);
    by_hash_[hash] = stored;
    return stored;
}
