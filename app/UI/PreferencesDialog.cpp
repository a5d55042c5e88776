/*
 * Builds a settings form from one Preferences value and reads the widgets back into a new one. The
 * constructor merges the players on the bus with those chosen before, then fills the pin box and
 * the exclusion list from that single list, keeping the service name as item data so that labels
 * stay display only. Nothing is written while the user edits: preferences() collects the state on
 * demand, and accept() stores it before the dialog closes. A new setting therefore needs a widget
 * filled from current, a form row and a line in preferences().
 */
#include "UI/PreferencesDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>

#include "UI/ImageSaving.h"

namespace {

// "VLC media player (vlc)": the Identity, and the bus name's last part when it says more.
QString player_label(const DesktopPlayers::Seen& player) {
    const QString service = QString::fromStdString(player.service);
    // For a service without a dot, lastIndexOf gives -1 and mid(0) keeps the whole name.
    const QString tail = service.mid(service.lastIndexOf(QLatin1Char('.')) + 1);
    const QString identity = QString::fromStdString(player.identity);
    if (identity.isEmpty()) return tail;
    // An identity "VLC" with the tail "vlc" stays "VLC", as the comparison ignores case. The
    // two-argument arg() fills both places in one pass, so a "%2" inside a player's own name is
    // not replaced.
    return identity.compare(tail, Qt::CaseInsensitive) == 0 ? identity : QStringLiteral("%1 (%2)").arg(identity, tail);
}

}  // namespace

// Without a list of seen players, the pin box and the exclusion list still offer the players that
// current names.
PreferencesDialog::PreferencesDialog(const Preferences& current, QWidget* parent)
    : PreferencesDialog(current, {}, parent) {}

PreferencesDialog::PreferencesDialog(const Preferences& current, const std::vector<DesktopPlayers::Seen>& seen,
                                     QWidget* parent)
    : QDialog(parent) {
    setObjectName("preferences_dialog");
    setWindowTitle(QStringLiteral("Preferences"));

    save_folder_edit = new QLineEdit(current.save_folder, this);
    save_folder_edit->setObjectName("save_folder_edit");
    // The default folder shows only as a placeholder. The text itself stays empty, so an untouched
    // field is stored as empty and not as a fixed path.
    save_folder_edit->setPlaceholderText(image_saving::save_root(QString()));
    save_folder_edit->setMinimumWidth(320);
    save_folder_button = new QPushButton(QStringLiteral("Browse…"), this);
    save_folder_button->setObjectName("save_folder_button");

    auto_save_box = new QCheckBox(QStringLiteral("Save every new image automatically"), this);
    auto_save_box->setObjectName("auto_save_box");
    auto_save_box->setChecked(current.auto_save);
    prompt_metadata_box = new QCheckBox(QStringLiteral("Write the prompt and the track into saved images"), this);
    prompt_metadata_box->setObjectName("prompt_metadata_box");
    prompt_metadata_box->setChecked(current.prompt_metadata);

    stream_folder_edit = new QLineEdit(current.stream_folder, this);
    stream_folder_edit->setObjectName("stream_folder_edit");
    stream_folder_edit->setPlaceholderText(QStringLiteral("Off"));
    stream_folder_button = new QPushButton(QStringLiteral("Browse…"), this);
    stream_folder_button->setObjectName("stream_folder_button");

    use_lyrics_box = new QCheckBox(QStringLiteral("Use lyrics from LRCLIB"), this);
    use_lyrics_box->setObjectName("use_lyrics_box");
    use_lyrics_box->setChecked(current.use_lyrics);
    lyrics_offset_box = new QSpinBox(this);
    lyrics_offset_box->setObjectName("lyrics_offset_box");
    // The range must come before setValue, which clamps to the range in force. With a spin box's
    // initial 0 to 99, a stored -300 would turn into 0 and be saved as that on OK.
    lyrics_offset_box->setRange(-Preferences::kMaxLyricsOffsetMs, Preferences::kMaxLyricsOffsetMs);
    lyrics_offset_box->setSingleStep(50);
    lyrics_offset_box->setSuffix(QStringLiteral(" ms"));
    lyrics_offset_box->setValue(current.lyrics_offset_ms);
    // Keeps the box at its own size where the form would otherwise be free to stretch it over the
    // field column.
    lyrics_offset_box->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    lyrics_offset_box->setToolTip(
        QStringLiteral("Positive: every line shows earlier; negative: later. Alt+Left and Alt+Right shift one track."));
    full_screen_lyric_box = new QCheckBox(QStringLiteral("Show the line being sung in full screen"), this);
    full_screen_lyric_box->setObjectName("full_screen_lyric_box");
    full_screen_lyric_box->setChecked(current.full_screen_lyric_line);

    // Players chosen before but not on the bus now stay listed, so that a
    // choice can be undone while its player is away.
    std::vector<DesktopPlayers::Seen> players = seen;
    // Captures players by reference, so it also sees the entries appended below. A service that is
    // both excluded and pinned is therefore added once.
    const auto listed = [&players](const std::string& service) {
        return std::any_of(players.begin(), players.end(),
                           [&service](const DesktopPlayers::Seen& p) { return p.service == service; });
    };
    // A copy, because the pinned service is appended to it; current stays as it was given. The
    // added entries carry no identity, so player_label shows them by the last part of their
    // service name.
    std::vector<std::string> chosen = current.players.excluded;
    if (!current.players.pinned.empty()) chosen.push_back(current.players.pinned);
    for (const std::string& service : chosen)
        if (!listed(service)) players.push_back({service, std::string(), false, false});

    follow_without_asking_box =
        new QCheckBox(QStringLiteral("Follow a desktop player without asking when Spotify is not connected"), this);
    follow_without_asking_box->setObjectName("follow_without_asking_box");
    follow_without_asking_box->setChecked(current.follow_without_asking);
    pinned_player_box = new QComboBox(this);
    pinned_player_box->setObjectName("pinned_player_box");
    // A long player name is cut in the box rather than widening the dialog.
    pinned_player_box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    pinned_player_box->setMinimumContentsLength(24);
    // The entry for no pin carries an empty service, which preferences() reads back as an empty
    // pinned name. It has to stay at index 0, the fallback index used below.
    pinned_player_box->addItem(QStringLiteral("Any player"), QString());
    excluded_players_list = new QListWidget(this);
    excluded_players_list->setObjectName("excluded_players_list");
    for (const DesktopPlayers::Seen& player : players) {
        const QString service = QString::fromStdString(player.service);
        pinned_player_box->addItem(player_label(player), service);
        auto* item = new QListWidgetItem(player_label(player), excluded_players_list);
        // preferences() reads the service from this role, never from the label, which can be the
        // same for two players.
        item->setData(Qt::UserRole, service);
        item->setToolTip(service);
        // Without ItemIsSelectable a row cannot be highlighted, so the check mark is the one state
        // it shows.
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        const auto& ex = current.players.excluded;
        // Set for both outcomes, since a list item draws its check box only once it has a check
        // state.
        item->setCheckState(std::find(ex.begin(), ex.end(), player.service) != ex.end() ? Qt::Checked : Qt::Unchecked);
    }
    // findData gives -1 when nothing matches, which would leave the box blank; max turns that into
    // 0, "Any player". A pinned service is found even while its player is closed, because it was
    // merged in above.
    pinned_player_box->setCurrentIndex(std::max(0, pinned_player_box->findData(QString::fromStdString(current.players.pinned))));
    if (players.empty()) {
        // This row also gives sizeHintForRow(0) below something to measure, as it returns -1 for
        // an empty list. It has no check state, so it reads as unchecked and preferences() passes
        // over it.
        auto* none = new QListWidgetItem(QStringLiteral("No desktop player is open now"),
                                         excluded_players_list);
        none->setFlags(Qt::NoItemFlags);
    }
    // Three rows show; more scroll.
    excluded_players_list->setMaximumHeight(3 * excluded_players_list->sizeHintForRow(0) +
                                            2 * excluded_players_list->frameWidth() + 2);
    // 0 is the minimum of both boxes and reads as words.
    auto count_box = [this](const char* name, int max, const QString& suffix, const QString& zero, int value) {
        auto* box = new QSpinBox(this);
        box->setObjectName(name);
        // Set before the value, so that a stored number above max is cut to max and not to the
        // spin box's initial limit of 99.
        box->setRange(0, max);
        box->setSuffix(suffix);
        // Replaces number and suffix together at the minimum: a session limit of 0 reads "no
        // limit", while 5 reads "5 images this session".
        box->setSpecialValueText(zero);
        box->setValue(value);
        box->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        return box;
    };
    image_gap_box = count_box("image_gap_box", Preferences::kMaxImageGapS, QStringLiteral(" s"),
                              QStringLiteral("as the service allows"), current.min_image_gap_s);
    session_limit_box = count_box("session_limit_box", Preferences::kMaxSessionImages,
                                  QStringLiteral(" images this session"), QStringLiteral("no limit"),
                                  current.session_image_limit);
    paint_while_paused_box = new QCheckBox(QStringLiteral("Keep painting while paused"), this);
    paint_while_paused_box->setObjectName("paint_while_paused_box");
    paint_while_paused_box->setChecked(current.paint_while_paused);
    paint_while_paused_box->setToolTip(
        QStringLiteral("Off: a track paused for a minute gets no new prompts or images until it plays on."));

    // A form row takes one field widget, so the edit and its button share a container, which
    // becomes their parent. Zero margins keep it in line with the plain rows, and the stretch of 1
    // gives spare width to the edit.
    auto row = [this](QLineEdit* edit, QPushButton* button) {
        auto* w = new QWidget(this);
        auto* l = new QHBoxLayout(w);
        l->setContentsMargins(0, 0, 0, 0);
        l->addWidget(edit, 1);
        l->addWidget(button);
        return w;
    };

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Save images to:"), row(save_folder_edit, save_folder_button));
    form->addRow(QString(), auto_save_box);
    form->addRow(QString(), prompt_metadata_box);
    form->addRow(QStringLiteral("Stream folder:"), row(stream_folder_edit, stream_folder_button));
    auto* stream_note = new QLabel(
        QStringLiteral("When set, every new image writes current.png, track.txt, prompt.txt and, last, now.json "
                       "there; now.json names a numbered copy of its image, for readers that need a matching set."),
        this);
    stream_note->setWordWrap(true);
    form->addRow(QString(), stream_note);
    form->addRow(QStringLiteral("Lyrics:"), use_lyrics_box);
    form->addRow(QStringLiteral("Show lyric lines earlier by:"), lyrics_offset_box);
    form->addRow(QString(), full_screen_lyric_box);
    auto* lyrics_note = new QLabel(
        QStringLiteral("Lyrics are asked of lrclib.net by the track's title, artist, album and length; the lines "
                       "sung around each moment go with the prompt requests."),
        this);
    lyrics_note->setWordWrap(true);
    form->addRow(QString(), lyrics_note);
    form->addRow(QStringLiteral("Desktop player:"), pinned_player_box);
    form->addRow(QStringLiteral("Never follow:"), excluded_players_list);
    form->addRow(QString(), follow_without_asking_box);
    form->addRow(QStringLiteral("At most one new image every:"), image_gap_box);
    form->addRow(QStringLiteral("Stop after:"), session_limit_box);
    form->addRow(QString(), paint_while_paused_box);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->setObjectName("buttons");
    // accepted leads to the override below, so the choices are stored before the dialog closes;
    // rejected closes it without storing.
    connect(buttons, &QDialogButtonBox::accepted, this, &PreferencesDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &PreferencesDialog::reject);
    connect(save_folder_button, &QPushButton::clicked, this,
            [this] { browse(save_folder_edit, QStringLiteral("Save images to")); });
    connect(stream_folder_button, &QPushButton::clicked, this,
            [this] { browse(stream_folder_edit, QStringLiteral("Stream folder")); });

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);
}

// Starts from a default Preferences, not from the one the dialog was opened with. A field that is
// not read here would be stored with its default on OK.
Preferences PreferencesDialog::preferences() const {
    Preferences p;
    // A field holding only spaces counts as empty.
    p.save_folder = save_folder_edit->text().trimmed();
    p.auto_save = auto_save_box->isChecked();
    p.prompt_metadata = prompt_metadata_box->isChecked();
    p.stream_folder = stream_folder_edit->text().trimmed();
    p.use_lyrics = use_lyrics_box->isChecked();
    p.lyrics_offset_ms = lyrics_offset_box->value();
    p.full_screen_lyric_line = full_screen_lyric_box->isChecked();
    p.follow_without_asking = follow_without_asking_box->isChecked();
    p.players.pinned = pinned_player_box->currentData().toString().toStdString();
    // Rebuilds the exclusions from the check marks, in the order of the rows. Unchecking a player
    // that is away drops it from the stored list.
    for (int i = 0; i < excluded_players_list->count(); ++i) {
        const QListWidgetItem* item = excluded_players_list->item(i);
        if (item->checkState() == Qt::Checked) p.players.excluded.push_back(item->data(Qt::UserRole).toString().toStdString());
    }
    p.min_image_gap_s = image_gap_box->value();
    p.session_image_limit = session_limit_box->value();
    p.paint_while_paused = paint_while_paused_box->isChecked();
    return p;
}

void PreferencesDialog::accept() {
    // Stored before QDialog::accept(), which emits accepted: SaveCoordinator then reads
    // preferences() again and announces the change, by which time store() has already run.
    preferences().store();
    QDialog::accept();
}

void PreferencesDialog::browse(QLineEdit* edit, const QString& title) {
    // Both folder fields come through here, so an empty stream folder also starts browsing at the
    // default save folder.
    const QString start = edit->text().isEmpty() ? image_saving::save_root(QString()) : edit->text();
    const QString chosen = QFileDialog::getExistingDirectory(this, title, start);
    // Cancelling returns an empty path and leaves the field alone. A chosen folder only changes
    // the text; it is stored on OK.
    if (!chosen.isEmpty()) edit->setText(chosen);
}
