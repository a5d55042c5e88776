#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <chrono>
#include <cstdint>
#include <string>

class QTimer;

namespace devstack {

class FakeSpotify;

// Publishes the stand-in Spotify's simulated player on a D-Bus connection the
// way the Spotify desktop client does: org.mpris.MediaPlayer2 and
// org.mpris.MediaPlayer2.Player at /org/mpris/MediaPlayer2 under the name
// org.mpris.MediaPlayer2.spotify, with PropertiesChanged for Metadata and
// PlaybackStatus and Seeked after a jump within the track. Next, Previous,
// Play, Pause, PlayPause, Stop, Seek and SetPosition act on that same player,
// so the Web API stand-in and the bus always tell one story. Lives on the
// thread whose event loop runs it.
class FakeMprisPlayer : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kService = "org.mpris.MediaPlayer2.spotify";

    enum class TrackIdForm {
        ObjectPath,  // "/com/spotify/track/<id>", as current clients send
        SpotifyUri,  // "spotify:track:<id>", as older clients sent
    };
    struct Options {
        TrackIdForm trackid_form = TrackIdForm::ObjectPath;
        // Off: Position stays 0, as in many desktop client versions.
        bool position_moves = true;
        // How often the player is looked at for changes to announce.
        std::chrono::milliseconds watch_every{100};
        QString service = kService;
    };

    FakeMprisPlayer(FakeSpotify* spotify, QDBusConnection bus, Options options);
    FakeMprisPlayer(FakeSpotify* spotify, QDBusConnection bus);
    ~FakeMprisPlayer() override;

    // Registers the object and takes the name; false with the reason when the
    // bus refuses (another player holds the name).
    bool publish(std::string* why = nullptr);
    // Gives the name and the object up, as a client that quits.
    void withdraw();
    bool published() const { return published_; }

    // Looks at the player now and sends the signals its changes call for.
    void sync();

    std::uint64_t properties_changed_sent() const { return properties_changed_sent_; }
    std::uint64_t seeked_sent() const { return seeked_sent_; }
    std::uint64_t position_reads() const { return position_reads_; }

    // --- what the adaptors serve ---
    QString playback_status();
    QVariantMap metadata();
    qlonglong position_us();
    void next();
    void previous();
    void play();
    void pause();
    void play_pause();
    void stop_playing();
    void seek_by(qlonglong offset_us);
    void set_position(const QString& trackid, qlonglong position_us);

signals:
    void Seeked(qlonglong position);

private:
    struct Seen {
        bool known = false;
        QString trackid;
        QVariantMap metadata;
        QString metadata_key;
        QString status;
        long long progress_ms = 0;
        std::uint64_t jumps = 0;
    };
    Seen look();
    QString trackid_of(const std::string& type, const std::string& id) const;

    FakeSpotify* spotify_;
    QDBusConnection bus_;
    Options options_;
    QTimer* timer_ = nullptr;
    bool published_ = false;
    Seen last_;
    std::uint64_t properties_changed_sent_ = 0;
    std::uint64_t seeked_sent_ = 0;
    std::uint64_t position_reads_ = 0;
};

}  // namespace devstack
