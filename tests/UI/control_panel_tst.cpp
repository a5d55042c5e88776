// The control panel: its widgets, its signals and the playback slot.
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QProxyStyle>
#include <QPushButton>
#include <QSignalSpy>
#include <QVBoxLayout>
#include <QtTest>
#include <sys/stat.h>

#include <fstream>

#include "TestSupport.h"
#include "UI/ControlPanel.h"

namespace {

// The order is part of the fixture, because some tests go by row number: row 0 is "AI", two steps
// down is "Psychedelic" (row 2), then "Anime" (row 3), and row 12 is "Comic". Moving an entry
// means updating those tests.
const QStringList kStyles{"AI",    "Cartoon",  "Psychedelic", "Anime",    "Realistic",  "Sad",
                          "Happy", "Dreamy",   "Fantasy",     "Surreal",  "Minimalist", "Vintage",
                          "Comic", "Outdoors", "Love",        "Nightmare"};

// Clicks the one row whose text is exactly `text`. The window must already be shown, since the
// click is aimed at a place on screen. A failed QVERIFY here returns from this helper alone; the
// calling test goes on with the failure recorded.
void click_item(QListWidget* list, const QString& text) {
    const auto items = list->findItems(text, Qt::MatchExactly);
    QVERIFY(items.size() == 1);
    // Scrolling comes before measuring, because visualItemRect gives viewport coordinates that
    // change as the list scrolls. A low row such as "Nightmare" could otherwise lie outside the
    // visible part.
    list->scrollToItem(items.front());
    const QPoint centre = list->visualItemRect(items.front()).center();
    // An item view takes its mouse events on the viewport, so the click goes there and not to the
    // list widget itself.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, centre);
}

}  // namespace

// Qt Test runs the private slots as separate tests. Each builds its own panel on the stack, so no
// widget state passes from one to the next. Signals are counted with QSignalSpy objects attached
// before the input is sent, and their counts add up over the whole test.
class ControlPanelTest : public QObject {
    Q_OBJECT

private slots:
    void starts_as_described() {
        ControlPanel panel(kStyles);
        QCOMPARE(panel.findChild<QLabel*>("song_info_label")->text(), QString("Current Song Info: None"));
        QCOMPARE(panel.findChild<QLabel*>("artist_bio_label")->text(), QString("Artist Bio: None"));
        // These pairs hold an object name and the caption it must carry. The lookup goes through
        // findChild, so renaming a button's object breaks this test even when the panel looks the
        // same.
        const std::pair<const char*, const char*> buttons[] = {{"start_button", "Start"},
                                                               {"stop_button", "Stop"},
                                                               {"settings_button", "Settings"},
                                                               {"preferences_button", "Preferences"},
                                                               {"change_font_button", "Change Prompt Font"}};
        for (const auto& [name, text] : buttons) {
            auto* button = panel.findChild<QPushButton*>(name);
            // Checked before the pointer is used; the name is passed as the message, so a failure
            // says which button was not found.
            QVERIFY2(button, name);
            QCOMPARE(button->text(), QString(text));
            // The expected state is false for "stop_button" and true for the other four. Wrapping
            // the name in QString compares the text, not two char pointers.
            QCOMPARE(button->isEnabled(), QString(name) != "stop_button");
        }
        auto* list = panel.findChild<QListWidget*>("prompt_list");
        // The child found by name and the public member must be the same object, as other tests
        // reach the list through the member.
        QCOMPARE(list, panel.prompt_list);
        QCOMPARE(list->count(), 16);
        // The count check above keeps `i` inside kStyles, which also has 16 entries.
        for (int i = 0; i < list->count(); ++i) QCOMPARE(list->item(i)->text(), kStyles[i]);
        QVERIFY(list->selectedItems().isEmpty());
        QCOMPARE(list->font().family(), QString("Arial"));
        QCOMPARE(list->font().pointSize(), 14);
        QCOMPARE(panel.controls_layout->count(), 0);
        // Where each control sits is the window's test of every control in view.
        QCOMPARE(panel.song_info_box->title(), QString("Song Info"));
        // The cast gives null if the list's parent is not a group box, so it is checked before the
        // title is read.
        auto* prompts_box = qobject_cast<QGroupBox*>(panel.prompt_list->parentWidget());
        QVERIFY(prompts_box);
        QCOMPARE(prompts_box->title(), QString("Prompts"));
    }

    void buttons_emit_their_signals() {
        ControlPanel panel(kStyles);
        QSignalSpy start(&panel, &ControlPanel::start_clicked);
        QSignalSpy stop(&panel, &ControlPanel::stop_clicked);
        QSignalSpy settings(&panel, &ControlPanel::settings_clicked);
        QSignalSpy preferences(&panel, &ControlPanel::preferences_clicked);
        QTest::mouseClick(panel.start_button, Qt::LeftButton);
        QTest::mouseClick(panel.stop_button, Qt::LeftButton);  // disabled: nothing
        QTest::mouseClick(panel.settings_button, Qt::LeftButton);
        QTest::mouseClick(panel.preferences_button, Qt::LeftButton);
        QCOMPARE(start.count(), 1);
        QCOMPARE(stop.count(), 0);
        QCOMPARE(settings.count(), 1);
        QCOMPARE(preferences.count(), 1);

        // The first argument governs Start and the second Stop. The spies are not cleared, so
        // after the next two clicks Start stays at 1, being disabled now, while Stop goes from 0
        // to 1.
        panel.enable_start_stop(false, true);
        QVERIFY(!panel.start_button->isEnabled());
        QVERIFY(panel.stop_button->isEnabled());
        QTest::mouseClick(panel.start_button, Qt::LeftButton);
        QTest::mouseClick(panel.stop_button, Qt::LeftButton);
        QCOMPARE(start.count(), 1);
        QCOMPARE(stop.count(), 1);
        panel.enable_start_stop(true, false);
        QVERIFY(panel.start_button->isEnabled());
        QVERIFY(!panel.stop_button->isEnabled());
    }

    void clicking_a_style_emits_its_name_each_time() {
        ControlPanel panel(kStyles);
        panel.resize(300, 900);
        panel.show();
        // The clicks below depend on the laid-out position of rows, so the test waits until the
        // window is really on screen.
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        QSignalSpy selected(&panel, &ControlPanel::prompt_selected);
        click_item(panel.prompt_list, "Comic");
        QCOMPARE(selected.count(), 1);
        // The first index picks the emission and the second its argument, so at(0).at(0) is the
        // name sent by the first click.
        QCOMPARE(selected.at(0).at(0).toString(), QString("Comic"));
        click_item(panel.prompt_list, "Comic");  // already selected: emits again
        QCOMPARE(selected.count(), 2);
        click_item(panel.prompt_list, "Nightmare");
        QCOMPARE(selected.count(), 3);
        QCOMPARE(selected.at(2).at(0).toString(), QString("Nightmare"));
    }

    // Moving through the styles with the keyboard picks nothing; Enter (or
    // Return) on the one reached picks it, as a click does.
    void keyboard_moves_pick_nothing_and_enter_picks() {
        ControlPanel panel(kStyles);
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        QSignalSpy selected(&panel, &ControlPanel::prompt_selected);
        panel.prompt_list->setFocus();
        // The spy is already attached, so the zero count below also proves that setting the
        // current row from code picks nothing.
        panel.prompt_list->setCurrentRow(0);
        QTest::keyClick(panel.prompt_list, Qt::Key_Down);
        QTest::keyClick(panel.prompt_list, Qt::Key_Down);
        QCOMPARE(panel.prompt_list->currentItem()->text(), QString("Psychedelic"));
        QCOMPARE(selected.count(), 0);
        // Key_Return is the main key and Key_Enter the keypad one. Qt gives them different codes,
        // so both are pressed in this test.
        QTest::keyClick(panel.prompt_list, Qt::Key_Return);
        QCOMPARE(selected.count(), 1);
        QCOMPARE(selected.at(0).at(0).toString(), QString("Psychedelic"));
        QTest::keyClick(panel.prompt_list, Qt::Key_Down);
        QTest::keyClick(panel.prompt_list, Qt::Key_Enter, Qt::KeypadModifier);
        QCOMPARE(selected.count(), 2);
        QCOMPARE(selected.at(1).at(0).toString(), QString("Anime"));
        // An activation that comes from elsewhere (an assistive tool) picks too.
        emit panel.prompt_list->itemActivated(panel.prompt_list->item(12));
        QCOMPARE(selected.count(), 3);
        // The current row is still "Anime" here, so getting "Comic" shows that the name comes from
        // the activated item, not from the current one.
        QCOMPARE(selected.at(2).at(0).toString(), QString("Comic"));
    }

    // Where one click also activates the item, that click picks once.
    void single_click_activation_picks_once() {
        // Changes one style hint and passes the rest to the base style, which makes the list
        // activate an item on a single click whatever the platform's own style does.
        class ActivateOnClick : public QProxyStyle {
        public:
            int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                          QStyleHintReturn* data) const override {
                if (hint == QStyle::SH_ItemView_ActivateItemOnSingleClick) return 1;
                return QProxyStyle::styleHint(hint, option, widget, data);
            }
        };
        ControlPanel panel(kStyles);
        ActivateOnClick style;
        panel.prompt_list->setStyle(&style);
        panel.resize(300, 900);
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        QSignalSpy selected(&panel, &ControlPanel::prompt_selected);
        QSignalSpy activated(panel.prompt_list, &QListWidget::itemActivated);
        click_item(panel.prompt_list, "Comic");
        QCOMPARE(activated.count(), 1);  // the style does activate on the click
        // The click produced both a click and an activation. A panel that emitted once for each
        // would give 2 here.
        QCOMPARE(selected.count(), 1);
        // Events still queued from the first click run now, so the second click on the same row
        // counts as a new pick and not as part of the first.
        QCoreApplication::processEvents();  // the click has been handled
        click_item(panel.prompt_list, "Comic");
        QCOMPARE(selected.count(), 2);
        // setStyle does not take ownership, and `style` is declared after `panel`, so it is
        // destroyed first. The list must let go of it before that.
        panel.prompt_list->setStyle(nullptr);
    }

    void song_info_shows_links_as_rich_text() {
        ControlPanel panel(kStyles);
        panel.set_song_info("<a href=\"https://open.spotify.com/track/1\">Song</a>",
                            "<a href=\"https://open.spotify.com/artist/2\">Band</a>");
        QCOMPARE(panel.song_info_label->text(),
                 QString("<a href=\"https://open.spotify.com/track/1\">Song</a>"));
        QCOMPARE(panel.artist_bio_label->text(),
                 QString("<a href=\"https://open.spotify.com/artist/2\">Band</a>"));
        // The format must be RichText itself; a label left on Qt's default AutoText would fail
        // here even if it drew the link.
        QCOMPARE(panel.song_info_label->textFormat(), Qt::RichText);
        QCOMPARE(panel.artist_bio_label->textFormat(), Qt::RichText);
    }

    // A followed link starts the browser with none of our keys; only web
    // addresses are followed.
    void links_open_through_the_launcher_without_keys() {
        testing_support::TempDir dir;
        testing_support::EnvGuard env;
        const std::string script = dir.file("browser.sh");
        std::ofstream(script) << "#!/bin/sh\nenv > '" << dir.file("env.tmp") << "'\nprintf '%s' \"$1\" >> '"
                              << dir.file("opened") << "'\nmv '" << dir.file("env.tmp") << "' '" << dir.file("env")
                              << "'\n";
        ::chmod(script.c_str(), 0700);
        env.set("BROWSER", script);
        // The three values share the text "secret-", so one search of the dumped environment
        // covers them all.
        env.set("Chat_Gpt_Key", "sk-secret-1");
        env.set("STABLE_DIFF_KEY_A", "sd-secret-2");
        env.set("SPOTIFY_CLIENT_SECRET", "cs-secret-3");
        ControlPanel panel(kStyles);
        // With openExternalLinks on, QLabel would open the address itself and not emit
        // linkActivated, passing the panel's handler by.
        QVERIFY(!panel.song_info_label->openExternalLinks());
        QVERIFY(!panel.artist_bio_label->openExternalLinks());
        emit panel.artist_bio_label->linkActivated("file:///etc/passwd");
        // The query holds an `&`, which an unquoted shell command would cut at; the address must
        // arrive whole as one argument.
        emit panel.song_info_label->linkActivated("https://open.spotify.com/track/1?a=1&b=2");
        // The script runs in another process, so its result is polled for, up to 10 seconds.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(QString::fromStdString(dir.file("env"))), 10000);
        QFile opened(QString::fromStdString(dir.file("opened")));
        QVERIFY(opened.open(QIODevice::ReadOnly));
        // The script appends without a newline, so a second launch, such as one for the file
        // address, would run on after this text and break the exact match.
        QCOMPARE(QString::fromUtf8(opened.readAll()), QString("https://open.spotify.com/track/1?a=1&b=2"));
        QFile seen(QString::fromStdString(dir.file("env")));
        QVERIFY(seen.open(QIODevice::ReadOnly));
        const QByteArray environment = seen.readAll();
        // Shows that the dump really holds an environment; an empty file would pass the next check
        // for no reason.
        QVERIFY(environment.contains("PATH="));
        QVERIFY(!environment.contains("secret-"));
    }

    void playback_slot_takes_a_widget_at_its_end() {
        ControlPanel panel(kStyles);
        auto* first = new QWidget;
        auto* second = new QWidget;
        panel.insert_playback_controls(first);
        panel.insert_playback_controls(second);
        QCOMPARE(panel.controls_layout->count(), 2);
        QCOMPARE(panel.controls_layout->itemAt(1)->widget(), second);
        // The panel has become the parent of `first`, so it deletes that widget and the test must
        // not.
        QCOMPARE(first->parentWidget(), &panel);
        // `second` leaves the layout and is then deleted by hand, which also takes it off its
        // parent's child list, so it is not deleted twice.
        panel.controls_layout->removeWidget(second);
        delete second;
        QCOMPARE(panel.controls_layout->count(), 1);
    }
};

// Supplies main() with a QApplication, which widgets need. The .moc include below is required
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(ControlPanelTest)
#include "control_panel_tst.moc"
