// The profile editor against the Firebase fakes; every message box is closed
// by the test and its kind, title and text recorded.
#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "Authcation/UserProfile.h"
#include "Authcation/firebase_config.h"
#include "Services/HttpClient.h"
#include "TestSupport.h"
#include "devstack/FakeFirebaseAuth.h"
#include "devstack/FakeFirebaseDatabase.h"

using nlohmann::json;

namespace {

// Drives the profile editor through its constructor, its fields and its two buttons, then checks
// what the user is told and what the fake database holds. The fakes are built once and serve all
// tests, while the record of uid-1 and the box recorder are set up anew for each one. A test
// usually builds an editor, which loads the record at once, changes fields, and triggers a save or
// a reset. The boxes opened on the way are closed and recorded here, and the test must check and
// clear them, since whatever is left over fails it in cleanup.
struct SeenBox {
    QMessageBox::Icon icon;
    QString title;
    QString text;
    bool modal_to_dialog;
};

// Closes every message box that opens while it lives, recording each one.
class BoxCloser {
public:
    // Polls every 5 ms. A message box run with exec() spins its own event loop, so the timer still
    // fires while the call that opened the box is blocked, and closing the box lets that call
    // return to the test.
    BoxCloser() {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(w);
                // Hidden top-level widgets are listed too. Without the visibility check, a box
                // already closed by done() but not yet destroyed would be recorded a second time.
                if (!box || !box->isVisible()) continue;
                // The last value is true only for a modal box whose direct parent is the editor; a
                // box without a parent records false and fails expect_one_box.
                seen.push_back({box->icon(), box->windowTitle(), box->text(),
                                box->isModal() && qobject_cast<UserProfile*>(box->parentWidget())});
                box->done(QMessageBox::Ok);
            }
        });
        timer_.start(5);
    }
    std::vector<SeenBox> seen;

private:
    // Declared after seen, so it is destroyed first and no timeout can touch a vector that is
    // gone.
    QTimer timer_;
};

}  // namespace

// Qt Test runs the private slots as tests, apart from the set-up and clean-up slots, and pairs a
// slot with the one of the same name ending in _data. The fakes outlive the single tests; boxes
// does not.
class UserProfileTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<testing_support::EnvGuard> env;
    std::unique_ptr<devstack::FakeFirebaseAuth> auth_fake;
    std::unique_ptr<devstack::FakeFirebaseDatabase> db_fake;
    std::unique_ptr<BoxCloser> boxes;
    // stored() and init() spell this id out in their paths, so the three must change together.
    const QString uid = QStringLiteral("uid-1");

    // Reads the fake directly, not through the editor, and returns a copy, so a value taken before
    // a save can be compared with one taken after it.
    json stored() const { return db_fake->data("users/uid-1"); }

    // Checks the one box seen so far and clears the list, which cleanup() relies on. The size is
    // compared first because seen[0] does not exist in an empty list. A failing check returns from
    // this helper only; the calling test runs on, though it is already marked as failed.
    void expect_one_box(QMessageBox::Icon icon, const QString& title, const QString& text) {
        QCOMPARE(boxes->seen.size(), size_t(1));
        QCOMPARE(int(boxes->seen[0].icon), int(icon));
        QCOMPARE(boxes->seen[0].title, title);
        QCOMPARE(boxes->seen[0].text, text);
        QVERIFY(boxes->seen[0].modal_to_dialog);
        boxes->seen.clear();
    }

    // Overwrites all four fields, so an empty string here clears what the constructor loaded.
    void fill(UserProfile& p, const QString& first, const QString& last, const QString& user,
              const QString& age) {
        p.first_name_input->setText(first);
        p.last_name_input->setText(last);
        p.username_input->setText(user);
        p.age_input->setText(age);
    }

private slots:
    // Runs once, before the first test. The fakes are started before their addresses are copied
    // into the environment, and the configuration is reset only after all four variables are set.
    void initTestCase() {
        auth_fake = std::make_unique<devstack::FakeFirebaseAuth>("demo-orlune");
        db_fake = std::make_unique<devstack::FakeFirebaseDatabase>();
        auth_fake->start();
        db_fake->start();
        env = std::make_unique<testing_support::EnvGuard>();
        env->set("FIREBASE_API_KEY", "AIzaTestKey-0123456789");
        env->set("FIREBASE_DATABASE_URL", db_fake->emulator_database_url());
        env->set("FIREBASE_AUTH_EMULATOR_HOST", auth_fake->emulator_host());
        env->set("FIREBASE_DATABASE_EMULATOR_HOST", db_fake->emulator_host());
        firebase_config::reset_for_tests();
    }

    void cleanupTestCase() {
        // Client connections are closed while the servers at their other end still exist; the
        // environment guard goes last.
        HttpClient::close_connections();
        firebase_config::reset_for_tests();
        db_fake.reset();
        auth_fake.reset();
        env.reset();
    }

    // Runs before each test and before each row of a table. Resetting the failures keeps one that
    // was queued but never used from hitting the next test. Of the auth fake only the failures are
    // reset, so users and codes from earlier tests may still be there.
    void init() {
        db_fake->clear();
        db_fake->failures().reset();
        auth_fake->failures().reset();
        // The age is a number, not text, and "extra" has no field in the editor, which lets the
        // save tests see whether unrelated members survive.
        db_fake->set_data("users/uid-1", {{"email", "ann@example.com"},
                                          {"user_id", "ann_1"},
                                          {"first_name", "Ann"},
                                          {"last_name", "Lee"},
                                          {"age", 42},
                                          {"extra", "kept"}});
        boxes = std::make_unique<BoxCloser>();
    }

    // A test that inspects seen by hand has to clear it itself. If the check fails, the reset
    // below is skipped, but the next init() replaces the recorder anyway.
    void cleanup() {
        QVERIFY2(boxes->seen.empty(), "a message box nobody expected");
        boxes.reset();
    }

    void looks_as_specified() {
        UserProfile p(uid);
        QCOMPARE(p.windowTitle(), QStringLiteral("User Profile"));
        QVERIFY(p.minimumWidth() >= 400);
        QCOMPARE(p.user_id, uid);
        QVERIFY(p.auth);
        auto* title = p.findChild<QLabel*>(QStringLiteral("title_label"));
        QVERIFY(title);
        QCOMPARE(title->text(), QStringLiteral("Edit Profile"));
        QCOMPARE(title->font().family(), QStringLiteral("Arial"));
        QCOMPARE(title->font().pointSize(), 18);
        const std::pair<QLineEdit*, const char*> edits[] = {{p.first_name_input, "First Name"},
                                                            {p.last_name_input, "Last Name"},
                                                            {p.username_input, "Username"},
                                                            {p.age_input, "Age"}};
        auto* layout = p.layout();
        // One title, four edits and two buttons make 7. The count is checked first because
        // itemAt() gives null past the end, and the calls to widget() below would then crash.
        QCOMPARE(layout->count(), 7);
        QCOMPARE(layout->itemAt(0)->widget(), static_cast<QWidget*>(title));
        // The title takes position 0, so edit i sits at i + 1: "Age", with i = 3, is item 4.
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(layout->itemAt(i + 1)->widget(), static_cast<QWidget*>(edits[i].first));
            QCOMPARE(edits[i].first->placeholderText(), QString::fromLatin1(edits[i].second));
        }
        QCOMPARE(p.first_name_input->objectName(), QStringLiteral("first_name_input"));
        QCOMPARE(p.age_input->objectName(), QStringLiteral("age_input"));
        QCOMPARE(layout->itemAt(5)->widget(), static_cast<QWidget*>(p.save_button));
        QCOMPARE(layout->itemAt(6)->widget(), static_cast<QWidget*>(p.reset_button));
        QCOMPARE(p.save_button->text(), QStringLiteral("Save Changes"));
        QCOMPARE(p.reset_button->text(), QStringLiteral("Reset Password"));

        // ORLUNE_SHOTS_DIR set: a picture of the editor as the user sees it.
        const QString shots = qEnvironmentVariable("ORLUNE_SHOTS_DIR");
        if (!shots.isEmpty()) {
            p.show();
            QVERIFY(QTest::qWaitForWindowExposed(&p));
            // save() returns false when the picture cannot be written, for example into a
            // directory that does not exist, and that fails the test.
            QVERIFY(p.grab().save(shots + QStringLiteral("/user_profile.png")));
        }
    }

    // The fields are read straight after construction with no event loop in between, so the load
    // has to finish inside the constructor.
    void loads_the_record() {
        UserProfile p(uid);
        QCOMPARE(p.first_name_input->text(), QStringLiteral("Ann"));
        QCOMPARE(p.last_name_input->text(), QStringLiteral("Lee"));
        QCOMPARE(p.username_input->text(), QStringLiteral("ann_1"));
        QCOMPARE(p.age_input->text(), QStringLiteral("42"));

        // Missing members give empty fields; no record leaves them all empty.
        db_fake->set_data("users/uid-2", {{"email", "b@example.com"}, {"first_name", "Bo"}});
        UserProfile partial(QStringLiteral("uid-2"));
        QCOMPARE(partial.first_name_input->text(), QStringLiteral("Bo"));
        QVERIFY(partial.username_input->text().isEmpty());
        QVERIFY(partial.age_input->text().isEmpty());
        UserProfile none(QStringLiteral("nobody"));
        QVERIFY(none.first_name_input->text().isEmpty());
        // A record that does not exist counts as an empty profile, not as a failed load, so saving
        // stays possible.
        QVERIFY(none.save_button->isEnabled());
    }

    // A record that cannot be read is said so, and Save cannot wipe it with empty fields.
    void a_failed_load_is_shown_and_save_is_withheld() {
        // Queued before the editor is built, because the constructor makes the request that should
        // fail.
        db_fake->failures().fail_next(500);
        UserProfile p(uid);
        QCOMPARE(boxes->seen.size(), size_t(1));
        QCOMPARE(boxes->seen[0].title, QStringLiteral("Error"));
        // Only the start of the text is fixed; the rest depends on the failure.
        QVERIFY(boxes->seen[0].text.startsWith(QStringLiteral("Failed to load profile: ")));
        boxes->seen.clear();
        QVERIFY(!p.save_button->isEnabled());
        QVERIFY(stored().at("first_name") == "Ann");
    }

    // Each row is one run of the test below. Rows with a refusal end before the last two columns
    // are compared, so their "" and 0 are mere fillers.
    void save_checks_username_and_age_data() {
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("age");
        QTest::addColumn<QString>("refusal");  // empty: saved
        QTest::addColumn<QString>("stored_user_id");
        QTest::addColumn<int>("stored_age");  // -1: no age member
        const QString bad_age = QStringLiteral("Age must be a number.");
        const QString bad_name =
            QStringLiteral("Username can only contain letters, numbers, and underscores.");
        // An empty username is accepted and stored as an empty string, unlike an empty age, which
        // removes the member.
        QTest::newRow("empty username") << ""
                                        << "30"
                                        << ""
                                        << "" << 30;
        QTest::newRow("empty age removes it") << "ann_1"
                                              << ""
                                              << ""
                                              << "ann_1" << -1;
        QTest::newRow("age 0") << "ann_1"
                               << "0"
                               << ""
                               << "ann_1" << 0;
        QTest::newRow("age 150") << "ann_1"
                                 << "150"
                                 << ""
                                 << "ann_1" << 150;
        // Ages from 0 to 150 are accepted, both ends included; 151 is the first one refused.
        QTest::newRow("age 151") << "ann_1"
                                 << "151" << bad_age << "" << 0;
        QTest::newRow("leading zeros") << "ann_1"
                                       << "007"
                                       << ""
                                       << "ann_1" << 7;
        // Twenty nines exceed even an unsigned 64-bit integer, whose largest value is
        // 18446744073709551615. The age must be refused, not wrapped or cut to something in range.
        QTest::newRow("huge age") << "ann_1"
                                  << "99999999999999999999" << bad_age << "" << 0;
        QTest::newRow("negative age") << "ann_1"
                                      << "-1" << bad_age << "" << 0;
        QTest::newRow("fractional age") << "ann_1"
                                        << "12.5" << bad_age << "" << 0;
        // These are the Arabic-Indic digits for 42. Unicode counts them as digits, but only ASCII
        // digits are accepted.
        QTest::newRow("non-ASCII digits") << "ann_1" << QString::fromUtf8("٤٢") << bad_age << "" << 0;
        // Trimming also covers the no-break space U+00A0 and the ideographic space U+3000, leaving
        // "bob_2" and 33.
        QTest::newRow("trimmed") << QString::fromUtf8("\u00a0 bob_2\t") << QString::fromUtf8(" 33\u3000")
                                 << ""
                                 << "bob_2" << 33;
        QTest::newRow("space inside username") << "ann lee"
                                               << "30" << bad_name << "" << 0;
        QTest::newRow("non-ASCII letter") << QString::fromUtf8("anné") << "30" << bad_name << "" << 0;
        // Both values are invalid, yet only one box may appear, and it must be the one about the
        // username.
        QTest::newRow("bad username wins over bad age") << "a-b"
                                                        << "x" << bad_name << "" << 0;
    }

    void save_checks_username_and_age() {
        QFETCH(QString, username);
        QFETCH(QString, age);
        QFETCH(QString, refusal);
        QFETCH(QString, stored_user_id);
        QFETCH(int, stored_age);
        const json before = stored();
        UserProfile p(uid);
        // The padded first name must be stored as "Annie", and the empty last name as an empty
        // string, not left at "Lee".
        fill(p, QStringLiteral(" Annie "), QString(), username, age);
        QTest::mouseClick(p.save_button, Qt::LeftButton);
        if (!refusal.isEmpty()) {
            expect_one_box(QMessageBox::Warning, QStringLiteral("Error"), refusal);
            // A refusal must write nothing at all, not even the valid first name.
            QCOMPARE(stored(), before);
            return;
        }
        expect_one_box(QMessageBox::Information, QStringLiteral("Success"),
                       QStringLiteral("Profile updated successfully."));
        const json after = stored();
        QVERIFY(after.at("first_name") == "Annie");
        QVERIFY(after.at("last_name") == "");
        QCOMPARE(QString::fromStdString(after.at("user_id").get<std::string>()), stored_user_id);
        if (stored_age < 0)
            QVERIFY(!after.contains("age"));
        else
            QVERIFY(after.at("age") == stored_age);
        QVERIFY(after.at("email") == "ann@example.com");  // other members stay
        QVERIFY(after.at("extra") == "kept");
    }

    // The login finds a username whatever its case: another record's name in
    // any case is taken; this record's own name in another case is not.
    void username_taken_table_data() {
        QTest::addColumn<QString>("username");
        QTest::addColumn<bool>("break_lookup");
        QTest::addColumn<bool>("saved");
        // Saved exactly as typed, so the stored name changes from "ann_1" to "ANN_1".
        QTest::newRow("own name in another case") << "ANN_1" << false << true;
        QTest::newRow("another's name in another case") << "taken" << false << false;
        QTest::newRow("another's name, same case") << "Taken" << false << false;
        QTest::newRow("free name") << "free_name" << false << true;
        // A name that could not be checked is treated as taken: the same box appears and nothing
        // is written.
        QTest::newRow("failed look-up") << "free_name" << true << false;
    }

    void username_taken_table() {
        QFETCH(QString, username);
        QFETCH(bool, break_lookup);
        QFETCH(bool, saved);
        db_fake->set_data("users/uid-9", {{"email", "z@example.com"}, {"user_id", "Taken"}});
        const json before = stored();
        UserProfile p(uid);
        p.username_input->setText(username);
        // Queued after the constructor has loaded the record, so the failure hits the first
        // request of the save, which is the username look-up.
        if (break_lookup) db_fake->failures().fail_next(503);
        p.save_changes();
        if (saved) {
            expect_one_box(QMessageBox::Information, QStringLiteral("Success"),
                           QStringLiteral("Profile updated successfully."));
            QCOMPARE(QString::fromStdString(stored().at("user_id").get<std::string>()), username);
        } else {
            expect_one_box(QMessageBox::Warning, QStringLiteral("Username Taken"),
                           QStringLiteral("This username is already in use. Please choose another."));
            QCOMPARE(stored(), before);
        }
        // Records keep their form.
        QVERIFY(db_fake->data("users/uid-9").at("user_id") == "Taken");
    }

    // Members it could not show as text stay as they are unless the user types.
    void name_members_that_are_not_text_are_left_alone() {
        // An object and a boolean cannot be shown as text and leave their fields empty, while the
        // number 7 is shown as "7".
        db_fake->set_data("users/uid-1", {{"email", "ann@example.com"},
                                          {"first_name", {{"given", "Ann"}}},
                                          {"last_name", true},
                                          {"user_id", 7}});
        {
            UserProfile p(uid);
            QVERIFY(p.first_name_input->text().isEmpty());
            QVERIFY(p.last_name_input->text().isEmpty());
            QCOMPARE(p.username_input->text(), QStringLiteral("7"));
            p.save_changes();
            expect_one_box(QMessageBox::Information, QStringLiteral("Success"),
                           QStringLiteral("Profile updated successfully."));
            const json after = stored();
            QVERIFY(after.at("first_name") == json({{"given", "Ann"}}));
            QVERIFY(after.at("last_name") == true);
            // Still the number: a save that wrote the field's text back would store the string
            // "7", which does not compare equal to 7.
            QVERIFY(after.at("user_id") == 7);
        }
        // A second editor loads the same record afresh. The two fields that are typed into become
        // strings, and the untouched last name keeps its boolean.
        UserProfile p(uid);
        p.first_name_input->setText(QStringLiteral("Zed"));
        p.username_input->setText(QStringLiteral("zed_7"));
        p.save_changes();
        expect_one_box(QMessageBox::Information, QStringLiteral("Success"),
                       QStringLiteral("Profile updated successfully."));
        const json after = stored();
        QVERIFY(after.at("first_name") == "Zed");
        QVERIFY(after.at("last_name") == true);
        QVERIFY(after.at("user_id") == "zed_7");
    }

    void a_failed_save_is_shown() {
        UserProfile p(uid);
        p.username_input->clear();  // no username look-up: the update is the one request
        // Queued only now, as the load in the constructor would otherwise use up the failure.
        db_fake->failures().fail_next(500);
        p.save_changes();
        QCOMPARE(boxes->seen.size(), size_t(1));
        QCOMPARE(int(boxes->seen[0].icon), int(QMessageBox::Warning));
        QCOMPARE(boxes->seen[0].title, QStringLiteral("Error"));
        QVERIFY2(boxes->seen[0].text.startsWith(QStringLiteral("Failed to update profile: ")),
                 qPrintable(boxes->seen[0].text));
        boxes->seen.clear();
    }

    void reset_password_sends_the_email() {
        auth_fake->add_user("ann@example.com", "s3cret-pass");
        UserProfile p(uid);
        QTest::mouseClick(p.reset_button, Qt::LeftButton);
        expect_one_box(QMessageBox::Information, QStringLiteral("Sent"),
                       QStringLiteral("Password reset email sent to ann@example.com."));
        bool sent = false;
        // The list may hold other codes as well, so one match anywhere in it is enough.
        for (const auto& code : auth_fake->oob_codes())
            sent = sent || (code.email == "ann@example.com" && code.request_type == "PASSWORD_RESET");
        QVERIFY(sent);
    }

    void reset_password_failures() {
        UserProfile p(uid);
        // This failure belongs to the auth fake, so the database requests of the editor do not
        // consume it.
        auth_fake->failures().fail_next(500);
        p.reset_password();
        QCOMPARE(boxes->seen.size(), size_t(1));
        QCOMPARE(boxes->seen[0].title, QStringLiteral("Error"));
        QVERIFY(boxes->seen[0].text.startsWith(QStringLiteral("Failed to send reset email: ")));
        boxes->seen.clear();

        // A record without an email: nothing happens.
        db_fake->set_data("users/uid-1/email", nullptr);
        // Drops the failed attempt above from the count, so that 0 below speaks for the second
        // call alone.
        auth_fake->clear_requests();
        p.reset_password();
        // Leaves time for about six polls of the 5 ms timer, so a box that opens late would still
        // be recorded.
        QTest::qWait(30);
        QVERIFY(boxes->seen.empty());
        QCOMPARE(auth_fake->request_count(), size_t(0));
    }
};

// Provides a main() with a QApplication, which widgets need. The .moc include below it is required
// because a class with Q_OBJECT is defined in a source file, not in a header.
QTEST_MAIN(UserProfileTest)
#include "user_profile_tst.moc"
