#include "Services/MprisSnapshot.h"

#include <QUrl>
#include <algorithm>
#include <cstdio>

#include "Core/PlayPosition.h"

std::optional<long long> MprisSnapshot::position_at_time(TimePoint now) const {
    if (!position_ms) return std::nullopt;
    // A length of 0 is one the player did not give.
    const std::optional<long long> length = length_ms > 0 ? std::optional<long long>(length_ms) : std::nullopt;
    return std::max(0LL, play_position::advanced(*position_ms, position_at, playing(), now, length));
}

bool MprisSnapshot::real_trackid(const std::string& trackid) { return !trackid.empty() && trackid != kNoTrack; }

std::string MprisSnapshot::title_of(const std::string& title, const std::string& url) {
    if (!title.empty() || url.empty()) return title;
    const QUrl parsed(QString::fromStdString(url));
    QString name = parsed.isValid() ? parsed.fileName(QUrl::FullyDecoded) : QString();
    if (name.isEmpty()) {
        // Not a URL Qt takes: its last part, decoded by hand.
        const std::string last = url.substr(url.find_last_of('/') + 1);
        name = QUrl::fromPercentEncoding(QByteArray::fromStdString(last));
    }
    return name.toStdString();
}

std::string MprisSnapshot::track_key(const std::string& trackid, const std::string& title,
                                     const std::vector<std::string>& artists, const std::string& album,
                                     long long length_ms) {
    if (real_trackid(trackid) && length_ms > 0) return trackid;
    // FNV-1a, 64 bits: the same in every run and on every machine.
    std::uint64_t h = 1469598103934665603ULL;
    const auto add = [&h](const std::string& part) {
        for (unsigned char c : part) {
            h ^= c;
            h *= 1099511628211ULL;
        }
        h ^= 0x1f;  // a separator, so that "ab","c" and "a","bc" differ
        h *= 1099511628211ULL;
    };
    add(real_trackid(trackid) ? trackid : std::string());
    add(title);
    for (const std::string& a : artists) add(a);
    add(album);
    add(std::to_string(std::max(0LL, length_ms)));
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return std::string("desktop:") + hex;
}
