#include "UI/PreferencesDialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "UI/ImageSaving.h"

PreferencesDialog::PreferencesDialog(const Preferences& current, QWidget* parent) : QDialog(parent) {
    setObjectName("preferences_dialog");
    setWindowTitle(QStringLiteral("Preferences"));

    save_folder_edit = new QLineEdit(current.save_folder, this);
    save_folder_edit->setObjectName("save_folder_edit");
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
    lyrics_offset_box->setRange(-Preferences::kMaxLyricsOffsetMs, Preferences::kMaxLyricsOffsetMs);
    lyrics_offset_box->setSingleStep(50);
    lyrics_offset_box->setSuffix(QStringLiteral(" ms"));
    lyrics_offset_box->setValue(current.lyrics_offset_ms);
    lyrics_offset_box->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    lyrics_offset_box->setToolTip(
        QStringLiteral("Positive: every line shows earlier; negative: later. Alt+Left and Alt+Right shift one track."));
    full_screen_lyric_box = new QCheckBox(QStringLiteral("Show the line being sung in full screen"), this);
    full_screen_lyric_box->setObjectName("full_screen_lyric_box");
    full_screen_lyric_box->setChecked(current.full_screen_lyric_line);

    // 0 is the minimum of both boxes and reads as words.
    auto count_box = [this](const char* name, int max, const QString& suffix, const QString& zero, int value) {
        auto* box = new QSpinBox(this);
        box->setObjectName(name);
        box->setRange(0, max);
        box->setSuffix(suffix);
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
    form->addRow(QStringLiteral("At most one new image every:"), image_gap_box);
    form->addRow(QStringLiteral("Stop after:"), session_limit_box);
    form->addRow(QString(), paint_while_paused_box);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->setObjectName("buttons");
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

Preferences PreferencesDialog::preferences() const {
    Preferences p;
    p.save_folder = save_folder_edit->text().trimmed();
    p.auto_save = auto_save_box->isChecked();
    p.prompt_metadata = prompt_metadata_box->isChecked();
    p.stream_folder = stream_folder_edit->text().trimmed();
    p.use_lyrics = use_lyrics_box->isChecked();
    p.lyrics_offset_ms = lyrics_offset_box->value();
    p.full_screen_lyric_line = full_screen_lyric_box->isChecked();
    p.min_image_gap_s = image_gap_box->value();
    p.session_image_limit = session_limit_box->value();
    p.paint_while_paused = paint_while_paused_box->isChecked();
    return p;
}

void PreferencesDialog::accept() {
    preferences().store();
    QDialog::accept();
}

void PreferencesDialog::browse(QLineEdit* edit, const QString& title) {
    const QString start = edit->text().isEmpty() ? image_saving::save_root(QString()) : edit->text();
    const QString chosen = QFileDialog::getExistingDirectory(this, title, start);
    if (!chosen.isEmpty()) edit->setText(chosen);
}
