// The prompt pane, the feedback pane and the switcher over them.
#include <QApplication>
#include <QFontDialog>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>
#include <atomic>
#include <memory>
#include <thread>

#include "TestSupport.h"
#include "UI/LyricsManager.h"
#include "UI/LyricsPage.h"
#include "UI/WindowManager.h"
#include "UI/userPromptManger.h"

using testing_support::OutputCapture;
using StringList = std::vector<std::string>;
// Lets a StringList travel inside a QVariant, which addColumn<StringList>() and QFETCH need. The
// macro has to stand at global scope, so it comes before the unnamed namespace.
Q_DECLARE_METATYPE(StringList)

namespace {

// What aid mode writes into the feedback pane. The submit tests depend on the exact text, line
// break included, because a box holding nothing but this is not stored as feedback.
const QString kBanner = QStringLiteral("Aid Prompts mode activated.\nClick Submit Feedback to Start");

// Answers the next modal font dialog: picks `font` and accepts, or cancels when it is null.
void answer_font_dialog(std::optional<QFont> font) {
    // Call this before change_text_size(): the modal dialog runs its own event loop, and that loop
    // is what fires the timer. Queued afterwards, the answer would come too late and the test
    // would hang on the open dialog. The font is captured by value because this function has
    // returned by the time the lambda runs.
    QTimer::singleShot(0, [font] {
        // The cast gives null when no modal widget is open or when it is something other than a
        // font dialog. QVERIFY then records a failure and leaves the lambda, so nothing is
        // dereferenced.
        auto* dialog = qobject_cast<QFontDialog*>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        if (font) {
            dialog->setCurrentFont(*font);
            dialog->accept();
        } else {
            dialog->reject();
        }
    });
}

// Each entry ends in its own line break, as the prompts in the other tests do: many_prompts(2)
// gives "prompt number 0\n" and "prompt number 1\n". The tests ask for 60 so that the text is far
// taller than the pane and has to scroll.
StringList many_prompts(int n) {
    StringList list;
    for (int i = 0; i < n; ++i) list.push_back("prompt number " + std::to_string(i) + "\n");
    return list;
}

}  // namespace

// Each slot builds its own panes, so the tests share no state and can run alone or in any order. A
// slot whose name ends in _data fills the table for the slot of the same name without that ending,
// which then runs once per row and reads the row with QFETCH.
class PanesTest : public QObject {
    Q_OBJECT

private slots:
    // ---- prompt pane ----

    void prompt_pane_starts_empty_in_show_prompts_mode() {
        LyricsManager pane;
        // The prompt pane has a mode from the start, while the feedback pane starts with none; the
        // invalid-mode rows further down rely on this difference.
        QCOMPARE(pane.current_mode, QString("show_prompts"));
        QVERIFY(!pane.current_song.has_value());
        QVERIFY(pane.original_lyrics.empty());
        QVERIFY(pane.lyrics_display->isReadOnly());
        // The object name is part of the contract: looking the child up by name has to give the
        // same widget as the public pointer.
        QCOMPARE(pane.findChild<QTextEdit*>("lyrics_display"), pane.lyrics_display);
    }

    // Each row leaves out one of title, artist and list. The heading is put together even from
    // empty parts, so an empty title leaves two spaces in "for:  by" and an empty artist leaves a
    // space at the end.
    void incomplete_update_shows_loading_and_keeps_state_data() {
        QTest::addColumn<QString>("song");
        QTest::addColumn<QString>("artist");
        QTest::addColumn<StringList>("prompts");
        QTest::addColumn<QString>("expected");
        QTest::newRow("empty list") << "Song"
                                    << "Band" << StringList{} << "Loading Prompts for: Song by Band";
        QTest::newRow("empty title") << ""
                                     << "Band" << StringList{"p\n"} << "Loading Prompts for:  by Band";
        QTest::newRow("empty artist") << "Song"
                                      << "" << StringList{"p\n"} << "Loading Prompts for: Song by ";
    }
    void incomplete_update_shows_loading_and_keeps_state() {
        QFETCH(QString, song);
        QFETCH(QString, artist);
        QFETCH(StringList, prompts);
        QFETCH(QString, expected);
        LyricsManager pane;
        // Gives the pane a complete song first, so that there is stored state which an incomplete
        // update could overwrite.
        pane.update_lyrics("Old", "Artist", {"old prompt\n"});
        // The second pass repeats the same incomplete update, as a periodic refresh would, and has
        // to end with the same text.
        for (int refresh = 0; refresh < 2; ++refresh) {
            pane.update_lyrics(song.toStdString(), artist.toStdString(), prompts);
            QCOMPARE(pane.lyrics_display->toPlainText(), expected);
        }
        // Only the display moves to the loading text. The stored song and list still describe the
        // last complete update, so later calls are compared against that one.
        QCOMPARE(pane.current_song, std::optional<std::string>("Old"));
        QCOMPARE(pane.original_lyrics, StringList{"old prompt\n"});
    }

    void prompts_are_listed_under_a_heading() {
        LyricsManager pane;
        // The last entry has no line break at its end, unlike the first two, to show that the pane
        // adds none after the final entry.
        pane.update_lyrics("Song", "Band", {"first prompt\n", "second prompt\n", "⚠️ status text"});
        // The heading is followed by an empty line, then the entries are joined with one line
        // break. As "first prompt\n" brings its own, the two together show as an empty line
        // between entries.
        QCOMPARE(pane.lyrics_display->toPlainText(),
                 QString("Prompts for Song by Band:\n\nfirst prompt\n\nsecond prompt\n\n⚠️ status text"));
        QCOMPARE(pane.current_song, std::optional<std::string>("Song"));
        QCOMPARE(pane.original_lyrics.size(), size_t(3));
    }

    void same_title_and_list_rewrite_nothing() {
        LyricsManager pane;
        // A small, visible pane is needed here: the 60 prompts must overflow it, or the scroll bar
        // would have no range to test.
        pane.resize(300, 120);
        pane.show();
        const StringList prompts = many_prompts(60);
        pane.update_lyrics("Song", "Band", prompts);
        QScrollBar* bar = pane.lyrics_display->verticalScrollBar();
        // Guards the test itself. With a range of 0 the halfway point would be 0 too, and a pane
        // that jumped back to the top would still pass.
        QVERIFY(bar->maximum() > 10);
        bar->setValue(bar->maximum() / 2);
        QTextCursor cursor = pane.lyrics_display->textCursor();
        // The first call sets the anchor and the second drags the position along, which selects
        // characters 5 to 15. Rewriting the text would lose this selection, so it shows a rewrite
        // even where the text comes out equal.
        cursor.setPosition(5);
        cursor.setPosition(15, QTextCursor::KeepAnchor);
        pane.lyrics_display->setTextCursor(cursor);
        // Read after the selection is set, so that any scrolling caused by moving the cursor is
        // already part of the expected value.
        const int scroll = bar->value();

        // Created after the first update, so it counts just the signals of the repeated ones.
        // Setting the same text again would still emit textChanged, hence a count of 0 means that
        // the document was not touched.
        QSignalSpy changed(pane.lyrics_display, &QTextEdit::textChanged);
        pane.update_lyrics("Song", "Band", prompts);
        // The list has to be compared by its contents. A check on the address or identity of the
        // list would see a new one here and rewrite the pane.
        pane.update_lyrics("Song", "Band", StringList(prompts));  // an equal copy, as each refresh hands over
        QCOMPARE(changed.count(), 0);
        QCOMPARE(bar->value(), scroll);
        QCOMPARE(pane.lyrics_display->textCursor().selectionStart(), 5);
        QCOMPARE(pane.lyrics_display->textCursor().selectionEnd(), 15);
    }

    void new_prompt_keeps_the_scroll_position() {
        LyricsManager pane;
        pane.resize(300, 120);
        pane.show();
        StringList prompts = many_prompts(60);
        pane.update_lyrics("Song", "Band", prompts);
        QScrollBar* bar = pane.lyrics_display->verticalScrollBar();
        bar->setValue(bar->maximum() / 3);
        const int scroll = bar->value();
        // This time the list does differ, so the text is rewritten and the pane has to put the
        // scroll position back by itself.
        prompts.push_back("one more\n");
        pane.update_lyrics("Song", "Band", prompts);
        QVERIFY(pane.lyrics_display->toPlainText().endsWith("one more\n"));
        // The value is an offset from the top. The new prompt is added at the end, so the same
        // offset shows the same lines as before.
        QCOMPARE(bar->value(), scroll);
    }

    void new_title_with_same_list_says_loading_until_the_list_changes() {
        LyricsManager pane;
        const StringList prompts{"a\n", "b\n"};
        pane.update_lyrics("Song", "Band", prompts);
        // A new title with the old list means that the prompts still belong to the previous song,
        // so the pane announces loading instead of listing them under the wrong heading.
        pane.update_lyrics("Next Song", "Other", prompts);
        QCOMPARE(pane.lyrics_display->toPlainText(), QString("Loading Prompts for: Next Song by Other"));
        // Unlike an incomplete update, this one does store the new title, even though the display
        // says loading.
        QCOMPARE(pane.current_song, std::optional<std::string>("Next Song"));
        // Title and list now both equal what is stored, so this call takes the path that rewrites
        // nothing, and the loading text stays until a different list arrives.
        pane.update_lyrics("Next Song", "Other", prompts);
        QCOMPARE(pane.lyrics_display->toPlainText(), QString("Loading Prompts for: Next Song by Other"));
        pane.update_lyrics("Next Song", "Other", {"c\n"});
        QCOMPARE(pane.lyrics_display->toPlainText(), QString("Prompts for Next Song by Other:\n\nc\n"));
    }

    void title_and_list_changing_together_end_with_the_prompts() {
        LyricsManager pane;
        pane.update_lyrics("Song", "Band", {"a\n"});
        // Both change in one call, so the loading text must not be what remains: the new list
        // already belongs to the new title.
        pane.update_lyrics("Next Song", "Other", {"c\n"});
        QCOMPARE(pane.lyrics_display->toPlainText(), QString("Prompts for Next Song by Other:\n\nc\n"));
    }

    void modes_of_both_panes_data() {
        QTest::addColumn<bool>("feedback_pane");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("stored_mode");
        QTest::newRow("prompt show") << false << "show_prompts"
                                     << "Show Prompts mode activated."
                                     << "show_prompts";
        QTest::newRow("prompt aid") << false << "aid_prompts"
                                    << "Aid Prompts mode activated.\nType your input below:"
                                    << "aid_prompts";
        // "lyrics" is rejected even though the switcher has a Lyrics button; that button shows a
        // page and is no mode of this pane.
        QTest::newRow("prompt invalid") << false << "lyrics"
                                        << "Error: Invalid mode selected."
                                        << "show_prompts";
        QTest::newRow("feedback show") << true << "show_prompts"
                                       << "Show Prompts mode activated."
                                       << "show_prompts";
        QTest::newRow("feedback aid") << true << "aid_prompts" << kBanner << "aid_prompts";
        QTest::newRow("feedback invalid") << true << ""
                                          << "Error: Invalid mode selected."
                                          << "<none>";
    }
    void modes_of_both_panes() {
        QFETCH(bool, feedback_pane);
        QFETCH(QString, mode);
        QFETCH(QString, text);
        QFETCH(QString, stored_mode);
        if (feedback_pane) {
            userPromptManager pane;
            pane.set_mode(mode);
            QCOMPARE(pane.lyrics_display->toPlainText(), text);
            QCOMPARE(pane.current_mode.value_or("<none>"), stored_mode);
        } else {
            LyricsManager pane;
            pane.set_mode(mode);
            QCOMPARE(pane.lyrics_display->toPlainText(), text);
            QCOMPARE(pane.current_mode, stored_mode);
        }
    }

    void invalid_mode_keeps_the_last_valid_mode() {
        userPromptManager pane;
        pane.set_mode("aid_prompts");
        // A rejected mode changes the text but not the stored mode, so afterwards the display and
        // current_mode no longer describe the same thing.
        pane.set_mode("bogus");
        QCOMPARE(pane.current_mode, std::optional<QString>("aid_prompts"));
        QCOMPARE(pane.lyrics_display->toPlainText(), QString("Error: Invalid mode selected."));
    }

    void cancelled_font_dialog_leaves_the_font() {
        LyricsManager pane;
        const QFont before = pane.lyrics_display->font();
        // Queued first because change_text_size() does not return until the dialog is closed.
        answer_font_dialog(std::nullopt);
        pane.change_text_size();
        QCOMPARE(pane.lyrics_display->font(), before);
    }

    void confirmed_font_applies_to_the_prompt_pane_only() {
        LyricsManager pane;
        // A second pane that exists while the font changes, to catch a change made to the whole
        // application instead of to one widget.
        userPromptManager feedback;
        const QFont feedback_font = feedback.lyrics_display->font();
        QFont chosen = pane.lyrics_display->font();
        // Derived from the current size, so the chosen font differs from the old one whatever the
        // platform's default is.
        chosen.setPointSize(chosen.pointSize() + 9);
        answer_font_dialog(chosen);
        pane.change_text_size();
        QCOMPARE(pane.lyrics_display->font().pointSize(), chosen.pointSize());
        QVERIFY(pane.lyrics_display->font() != QFont());
        QCOMPARE(feedback.lyrics_display->font(), feedback_font);
    }

    // ---- feedback pane ----

    void feedback_pane_starts_empty() {
        userPromptManager pane;
        QVERIFY(pane.get_feedback_list().empty());
        QVERIFY(!pane.current_mode.has_value());
        QCOMPARE(pane.lyrics_display->placeholderText(), QString("Click Submit Feedback to Start"));
        QVERIFY(!pane.lyrics_display->isReadOnly());
        // The buttons are found by object name, so both the names and the labels are fixed by this
        // test.
        QCOMPARE(pane.findChild<QPushButton*>("submit_button")->text(), QString("Submit Feedback"));
        QCOMPARE(pane.findChild<QPushButton*>("reset_button")->text(), QString("Reset Feedback"));
    }

    // Three outcomes are told apart. White space alone stores nothing, prints a line and leaves
    // the box as it was; the untouched banner stores nothing, prints nothing and clears the box;
    // other text is trimmed, stored and cleared from the box.
    void submit_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<StringList>("stored");
        QTest::addColumn<bool>("nothing_entered_line");
        QTest::addColumn<QString>("box_after");
        QTest::newRow("empty") << "" << StringList{} << true << "";
        QTest::newRow("white space only") << "  \n\t " << StringList{} << true << "  \n\t ";
        // Three white space characters outside ASCII. Trimming that knew just the ASCII ones would
        // store this as feedback.
        QTest::newRow("unicode white space only") << QString::fromUtf8("\u3000\u2003\u205f") << StringList{}
                                                  << true << QString::fromUtf8("\u3000\u2003\u205f");
        QTest::newRow("trimmed") << "  more blue  \n" << StringList{"more blue"} << false << "";
        // Trimming works on the two ends: the outer line breaks go, the one between the lines
        // stays.
        QTest::newRow("inner line breaks stay") << "\nline one\nline two\n"
                                                << StringList{"line one\nline two"} << false << "";
        QTest::newRow("banner alone") << kBanner << StringList{} << false << "";
        // The banner is recognised after trimming, so spaces around it make no difference.
        QTest::newRow("banner with spaces") << "  " + kBanner + "\n" << StringList{} << false << "";
        // The whole text has to equal the banner to be dropped. Once something is typed behind it,
        // everything is stored, banner included.
        QTest::newRow("text after banner")
            << kBanner + " darker please" << StringList{kBanner.toStdString() + " darker please"} << false
            << "";
        QTest::newRow("unicode") << " ¿más café? ☕ " << StringList{"¿más café? ☕"} << false << "";
    }
    void submit() {
        QFETCH(QString, typed);
        QFETCH(StringList, stored);
        QFETCH(bool, nothing_entered_line);
        QFETCH(QString, box_after);
        OutputCapture capture;
        userPromptManager pane;
        pane.lyrics_display->setPlainText(typed);
        // Clicks the button instead of calling submit_feedback(), so the connection between the
        // two is tested as well.
        QTest::mouseClick(pane.submit_button, Qt::LeftButton);
        QCOMPARE(pane.get_feedback_list(), stored);
        QCOMPARE(capture.console_has("No feedback entered."), nothing_entered_line);
        // Checks the number of lines too, so a successful submission must print nothing at all.
        QCOMPARE(capture.console().size(), size_t(nothing_entered_line ? 1 : 0));
        QCOMPARE(pane.lyrics_display->toPlainText(), box_after);
        QCOMPARE(pane.lyrics_display->placeholderText(), QString("Click Submit Feedback to Start"));
    }

    void submissions_append_in_order() {
        userPromptManager pane;
        // "first" comes twice on purpose: the list keeps duplicates and the order of entry.
        for (const char* text : {"first", "second", "first"}) {
            pane.lyrics_display->setPlainText(text);
            pane.submit_feedback();
        }
        QCOMPARE(pane.get_feedback_list(), (StringList{"first", "second", "first"}));
    }

    void reset_empties_the_list_and_changes_the_placeholder() {
        OutputCapture capture;
        userPromptManager pane;
        pane.lyrics_display->setPlainText("keep it calm");
        pane.submit_feedback();
        // Text that was never submitted. Reset has to discard it along with the stored list.
        pane.lyrics_display->setPlainText("half typed");
        QTest::mouseClick(pane.reset_button, Qt::LeftButton);
        QVERIFY(pane.get_feedback_list().empty());
        QCOMPARE(pane.lyrics_display->toPlainText(), QString());
        QCOMPARE(pane.lyrics_display->placeholderText(), QString("Feedback cleared. Enter new feedback."));
        // The list holds one line, which also shows that the earlier submission printed nothing.
        QCOMPARE(capture.console(), StringList{"User feedback has been reset."});

        pane.lyrics_display->setPlainText("after reset");
        pane.submit_feedback();
        QCOMPARE(pane.get_feedback_list(), StringList{"after reset"});
        // The placeholder set by the reset stays through later submissions; submitting does not
        // bring the first one back.
        QCOMPARE(pane.lyrics_display->placeholderText(), QString("Feedback cleared. Enter new feedback."));
    }

    void copies_handed_out_never_change() {
        userPromptManager pane;
        pane.lyrics_display->setPlainText("one");
        pane.submit_feedback();
        const StringList before = pane.get_feedback_list();
        // The source reads the pane's live list, while each list it returns is a separate copy.
        // That is why from_source keeps "one" below and a fresh call after the reset gives an
        // empty list.
        const auto source = pane.feedback_source();
        const StringList from_source = source->get_feedback_list();
        pane.lyrics_display->setPlainText("two");
        pane.submit_feedback();
        QCOMPARE(before, StringList{"one"});
        QCOMPARE(from_source, StringList{"one"});
        // Taken between the second submission and the reset, so it has to survive the clearing of
        // the list it was copied from.
        const StringList after_two = pane.get_feedback_list();
        pane.reset_feedback();
        QCOMPARE(after_two, (StringList{"one", "two"}));
        QVERIFY(source->get_feedback_list().empty());
    }

    void feedback_source_outlives_the_pane_and_reads_from_other_threads() {
        // Held by pointer so that the pane can be destroyed in the middle of the test while the
        // source is still in use.
        auto pane = std::make_unique<userPromptManager>();
        std::shared_ptr<FeedbackSource> source = pane->feedback_source();
        // Both flags are shared by two threads, so they are atomic. The reader sets a flag instead
        // of using QVERIFY, and the test thread checks it at the end.
        std::atomic<bool> stop{false};
        std::atomic<bool> bad{false};
        std::thread reader([&] {
            while (!stop) {
                for (const auto& entry : source->get_feedback_list())
                    if (entry.empty() || entry.front() == ' ') bad = true;
            }
        });
        for (int i = 0; i < 200; ++i) {
            pane->lyrics_display->setPlainText(QString("  entry %1  ").arg(i));
            pane->submit_feedback();
            // Clears at i = 49, 99, 149 and 199. The last of these falls on the final round, so
            // the list is empty when "last" is submitted and holds just that entry at the end.
            if (i % 50 == 49) pane->reset_feedback();
        }
        pane->lyrics_display->setPlainText("last");
        pane->submit_feedback();
        pane.reset();  // the widget is gone; the backend's reference still works
        // The reader is stopped after the pane is gone, so it may go on reading through the source
        // while the widget is destroyed.
        stop = true;
        // Join before any check: a failing QVERIFY returns from the slot, and destroying a thread
        // that is still joinable ends the program.
        reader.join();
        QVERIFY(!bad);
        QCOMPARE(source->get_feedback_list(), StringList{"last"});
    }

    // ---- pane switcher ----

    void switcher_opens_on_the_prompt_pane() {
        // Starts before the switcher is built, because construction already activates the first
        // mode and prints.
        OutputCapture capture;
        // Plain new without delete: both panes go into the switcher's QStackedWidget, which owns
        // the widgets it holds.
        auto* lyrics = new LyricsManager;
        auto* feedback = new userPromptManager;
        WindowManager switcher(lyrics, feedback);
        switcher.show();
        QVERIFY(QTest::qWaitForWindowExposed(&switcher));
        QCOMPARE(switcher.stacked_widget->count(), 3);
        // The switcher supplies the third page itself; the two panes passed in take places 0 and
        // 1.
        QCOMPARE(switcher.stacked_widget->widget(2), qobject_cast<QWidget*>(switcher.lyrics_page));
        QCOMPARE(switcher.stacked_widget->widget(0), lyrics);
        QCOMPARE(switcher.stacked_widget->widget(1), feedback);
        QCOMPARE(switcher.stacked_widget->currentWidget(), lyrics);
        QCOMPARE(lyrics->lyrics_display->toPlainText(), QString("Show Prompts mode activated."));
        QCOMPARE(capture.console(),
                 (StringList{"Activating Show Prompts Mode", "Current Widget: LyricsManager"}));
        QCOMPARE(switcher.findChild<QPushButton*>("show_prompts_button")->text(),
                 QString("Show Prompts Mode"));
        QCOMPARE(switcher.findChild<QPushButton*>("aid_prompts_button")->text(), QString("Aid Prompts Mode"));
        QCOMPARE(switcher.findChild<QPushButton*>("lyrics_button")->text(), QString("Lyrics Mode"));
        // The three buttons share one row, in that order.
        QCOMPARE(switcher.aid_prompts_button->y(), switcher.show_prompts_button->y());
        QCOMPARE(switcher.lyrics_button->y(), switcher.show_prompts_button->y());
        QVERIFY(switcher.show_prompts_button->x() < switcher.aid_prompts_button->x());
        QVERIFY(switcher.aid_prompts_button->x() < switcher.lyrics_button->x());
        // Opening sets a mode on the prompt pane alone. The feedback pane gets its first mode when
        // its own button is pressed.
        QVERIFY(!feedback->current_mode.has_value());
    }

    // One row where the panes are wide enough; on a narrow pane the row wraps
    // and every button keeps its whole text.
    void the_mode_buttons_share_a_row_or_wrap_without_cutting_off() {
        auto* lyrics = new LyricsManager;
        auto* feedback = new userPromptManager;
        WindowManager switcher(lyrics, feedback);
        switcher.show();
        QVERIFY(QTest::qWaitForWindowExposed(&switcher));
        const QList<QPushButton*> buttons{switcher.show_prompts_button, switcher.aid_prompts_button,
                                          switcher.lyrics_button};
        int one_row = 8;
        // Adds up the preferred widths to find roughly where a single row stops fitting. Taking
        // them from the size hints keeps the test independent of font and style.
        for (QPushButton* b : buttons) one_row += b->sizeHint().width();
        // First a width with 40 to spare, where one row is expected, then the narrowest the
        // switcher allows, where each button needs a row of its own.
        for (const int width : {one_row + 40, switcher.minimumSizeHint().width()}) {
            switcher.resize(width, 400);
            // The window system may apply a resize later, so this waits until the width has really
            // arrived.
            QTRY_COMPARE(switcher.width(), width);
            QTest::qWait(0);  // the row's new line count settles after the layout pass
            QCoreApplication::processEvents();
            QSet<int> rows;
            for (int i = 0; i < buttons.size(); ++i) {
                QPushButton* b = buttons[i];
                // Buttons in one row share a y, so the number of different values is the number of
                // rows.
                rows.insert(b->y());
                QVERIFY2(switcher.rect().contains(b->geometry()), qPrintable(b->text()));
                // At least the preferred width means that the label is not cut off.
                QVERIFY2(b->width() >= b->sizeHint().width(), qPrintable(b->text()));
                QVERIFY2(b->geometry().bottom() < switcher.height(), qPrintable(b->text()));
                // Compares each button with those before it, which covers each pair once: 1 with
                // 0, then 2 with 0 and 1.
                for (int j = 0; j < i; ++j) QVERIFY(!b->geometry().intersects(buttons[j]->geometry()));
            }
            QCOMPARE(rows.size(), width > one_row ? 1 : 3);
            // The stack has to end above the first button, so extra rows take height from the
            // panes and do not cover them.
            QVERIFY(switcher.stacked_widget->geometry().bottom() < switcher.show_prompts_button->y());
        }
    }

    void the_lyrics_button_shows_the_lyrics_page() {
        auto* lyrics = new LyricsManager;
        auto* feedback = new userPromptManager;
        WindowManager switcher(lyrics, feedback);
        switcher.resize(560, 360);
        switcher.show();
        QVERIFY(QTest::qWaitForWindowExposed(&switcher));
        QTest::mouseClick(switcher.lyrics_button, Qt::LeftButton);
        QCOMPARE(switcher.stacked_widget->currentWidget(), qobject_cast<QWidget*>(switcher.lyrics_page));
        // The song is set before its lyrics, with the same title and artist in both calls.
        switcher.lyrics_page->set_song("Song", "Band");
        switcher.lyrics_page->set_lyrics(
            "Song", "Band", Lyrics::from_texts("[00:01.00]The night is long\n[00:04.00]and the road is longer still, "
                                               "winding past the sleeping hills\n[00:08.00]\n[00:09.00]home again\n",
                                               ""));
        // 4500 ms lies between the line at 4000 ms and the one at 8000 ms. That is the second
        // line, index 1 when counted from 0.
        switcher.lyrics_page->set_position(4500, false);
        QCOMPARE(switcher.lyrics_page->current_line(), 1);
        // Leaves the lyrics page and comes back, so the picture below shows it after a round trip.
        QTest::mouseClick(switcher.show_prompts_button, Qt::LeftButton);
        QCOMPARE(switcher.stacked_widget->currentWidget(), static_cast<QWidget*>(lyrics));
        QTest::mouseClick(switcher.lyrics_button, Qt::LeftButton);
        // Saves a picture when the variable names a folder; without it the test ends here. The
        // short wait gives the page time to settle and paint.
        if (const char* dir = std::getenv("ORLUNE_SHOT_DIR")) {
            QTest::qWait(100);
            QVERIFY(switcher.grab().save(QString("%1/lyrics_page_560x360.png").arg(dir)));
        }
    }

    void aid_mode_shows_the_banner_and_first_submit_clears_it() {
        auto* lyrics = new LyricsManager;
        auto* feedback = new userPromptManager;
        WindowManager switcher(lyrics, feedback);
        // A draft in the box, which the banner replaces when aid mode is switched on.
        feedback->lyrics_display->setPlainText("half typed");
        // Created after the switcher, so the lines printed during construction are not captured
        // and the check for an empty console covers the click alone.
        OutputCapture capture;
        QTest::mouseClick(switcher.aid_prompts_button, Qt::LeftButton);
        QCOMPARE(switcher.stacked_widget->currentWidget(), feedback);
        QCOMPARE(feedback->lyrics_display->toPlainText(), kBanner);
        QCOMPARE(feedback->current_mode, std::optional<QString>("aid_prompts"));
        QCOMPARE(lyrics->current_mode, QString("show_prompts"));
        QVERIFY(capture.console().empty());

        // Submitting the untouched banner stores nothing but does empty the box, so the next text
        // starts clean.
        feedback->submit_feedback();
        QVERIFY(feedback->get_feedback_list().empty());
        QCOMPARE(feedback->lyrics_display->toPlainText(), QString());
        feedback->lyrics_display->setPlainText("warmer colours");
        feedback->submit_feedback();
        QCOMPARE(feedback->get_feedback_list(), StringList{"warmer colours"});
    }

    void switching_back_keeps_the_mode_text_until_the_prompts_change() {
        auto* lyrics = new LyricsManager;
        auto* feedback = new userPromptManager;
        WindowManager switcher(lyrics, feedback);
        const StringList prompts{"a\n", "b\n"};
        lyrics->update_lyrics("Song", "Band", prompts);
        // The prompts have replaced the mode text that the switcher put there on opening.
        QCOMPARE(lyrics->lyrics_display->toPlainText(), QString("Prompts for Song by Band:\n\na\n\nb\n"));

        QTest::mouseClick(switcher.aid_prompts_button, Qt::LeftButton);
        lyrics->update_lyrics("Song", "Band", prompts);  // a refresh while hidden changes nothing
        QCOMPARE(lyrics->lyrics_display->toPlainText(), QString("Prompts for Song by Band:\n\na\n\nb\n"));

        // Pressing the button sets the mode again, which writes its text over the prompts, while
        // the stored title and list stay as they are.
        QTest::mouseClick(switcher.show_prompts_button, Qt::LeftButton);
        QCOMPARE(switcher.stacked_widget->currentWidget(), lyrics);
        // Each refresh hands over the stored title and list, so update_lyrics() rewrites nothing
        // and the mode text remains. It takes a changed list, as below, to bring the prompts back.
        for (int refresh = 0; refresh < 3; ++refresh) {
            lyrics->update_lyrics("Song", "Band", prompts);
            QCOMPARE(lyrics->lyrics_display->toPlainText(), QString("Show Prompts mode activated."));
        }
        lyrics->update_lyrics("Song", "Band", {"a\n", "b\n", "c\n"});
        QCOMPARE(lyrics->lyrics_display->toPlainText(),
                 QString("Prompts for Song by Band:\n\na\n\nb\n\nc\n"));
        // The feedback pane kept what it held while hidden.
        QCOMPARE(feedback->lyrics_display->toPlainText(), kBanner);
    }
};

// Supplies main() with a QApplication, which widgets need, and runs the slots. The moc output is
// included after it because the Q_OBJECT class is defined in this .cpp.
QTEST_MAIN(PanesTest)
#include "panes_tst.moc"
