// The session's folder of downloaded images: its files, its lock and its cleanup.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QTemporaryDir>
#include <QtTest>
#include <string>

#include "UI/HistoryStore.h"

class HistoryStoreTest : public QObject {
    Q_OBJECT

    // The permission bits as chmod writes them: user, group, others.
    static int mode(const QString& path) {
        const QFile::Permissions p = QFileInfo(path).permissions();
        int bits = 0;
        const std::pair<QFile::Permission, int> table[] = {
            {QFile::ReadUser, 0400},  {QFile::WriteUser, 0200},  {QFile::ExeUser, 0100},
            {QFile::ReadGroup, 040},  {QFile::WriteGroup, 020},  {QFile::ExeGroup, 010},
            {QFile::ReadOther, 04},   {QFile::WriteOther, 02},   {QFile::ExeOther, 01}};
        for (const auto& [flag, bit] : table)
            if (p & flag) bits |= bit;
        return bits;
    }

    static QStringList folders(const QString& root) {
        return QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    }

private slots:
    void files_are_private_shared_and_go_with_their_holders() {
        QTemporaryDir temp;
        const QString root = temp.filePath("history");
        QString folder;
        {
            HistoryStore store(root);
            QVERIFY(folders(root).isEmpty());  // nothing made before the first image
            const QByteArray a("first image bytes"), b("second image");
            auto first = store.store(a);
            auto again = store.store(a);
            auto second = store.store(b);
            QCOMPARE(again.get(), first.get());  // equal bytes share one file
            QVERIFY(first->on_disk() && second->on_disk());
            QCOMPARE(first->read(), a);
            QCOMPARE(second->read(), b);
            QCOMPARE(store.disk_bytes(), qint64(a.size() + b.size()));
            folder = store.folder();
            QCOMPARE(QFileInfo(folder).absolutePath(), QDir(root).absolutePath());
            QCOMPARE(mode(folder), 0700);
            QCOMPARE(mode(root), 0700);
            QCOMPARE(mode(first->path()), 0600);

            const QString second_path = second->path();
            second.reset();  // its last holder let go
            QVERIFY(!QFile::exists(second_path));
            QCOMPARE(store.disk_bytes(), qint64(a.size()));
            QVERIFY(QFile::exists(folder + ".lock"));
        }
        // At exit the folder and its lock go.
        QVERIFY(!QFileInfo::exists(folder));
        QVERIFY(!QFileInfo::exists(folder + ".lock"));
    }

    // Folders of sessions that ended without cleaning up (a crash) go at the
    // next start; a folder whose lock a running process holds stays.
    void a_new_session_removes_crashed_ones_only() {
        QTemporaryDir temp;
        const QString root = temp.filePath("history");
        QVERIFY(QDir().mkpath(root + "/crashed"));
        QFile leftover(root + "/crashed/1");
        QVERIFY(leftover.open(QIODevice::WriteOnly));
        leftover.write("left behind");
        leftover.close();
        QVERIFY(QDir().mkpath(root + "/running"));
        QFile held_file(root + "/running/1");
        QVERIFY(held_file.open(QIODevice::WriteOnly));
        held_file.close();
        QLockFile running(root + "/running.lock");
        QVERIFY(running.tryLock(0));

        {
            HistoryStore store(root);
            QCOMPARE(folders(root), QStringList{"running"});
            QVERIFY(QFile::exists(root + "/running/1"));
            store.store("x");
            QCOMPARE(folders(root).size(), 2);
            // Another start while this one runs leaves both running sessions alone.
            HistoryStore other(root);
            QCOMPARE(folders(root).size(), 2);
        }
        QCOMPARE(folders(root), QStringList{"running"});
        running.unlock();
        HistoryStore later(root);
        QVERIFY(folders(root).isEmpty());
    }

    void unwritable_cache_keeps_bodies_in_memory() {
        QTemporaryDir temp;
        const QString root = temp.filePath("a-file");
        QFile blocker(root);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        HistoryStore store(root);
        auto body = store.store("bytes");
        QVERIFY(store.in_memory());
        QVERIFY(!store.failure().isEmpty());
        QVERIFY(!body->on_disk());
        QCOMPARE(body->read(), QByteArray("bytes"));
        QCOMPARE(store.disk_bytes(), qint64(0));

        // A body that only borrows its bytes is copied: the download's buffer goes soon after.
        std::string download = "downloaded bytes";
        auto borrowed = store.store(QByteArray::fromRawData(download.data(), static_cast<int>(download.size())));
        download.assign(download.size(), 'x');
        QCOMPARE(borrowed->read(), QByteArray("downloaded bytes"));
    }
};

QTEST_MAIN(HistoryStoreTest)
#include "history_store_tst.moc"
