// The style list's side of the style choice.
#include <QListWidget>
#include <QtTest>
#include <memory>

#include "Handlers/PromptType.h"
#include "TestSupport.h"
#include "UI/PromptManager.h"

using testing_support::OutputCapture;

namespace {

// Checks that PromptManager turns a style name or a list item into the current style, which every
// PromptType object then reports, and that it prints one line per choice. The choice is shared by
// all PromptType objects and outlives them, so init() sets it back to style 1 along with a new
// list and manager. The order of these names matters: the name at index i has to map to number i +
// 1.
const char* const kNames[] = {"AI",    "Cartoon",  "Psychedelic", "Anime",    "Realistic",  "Sad",
                              "Happy", "Dreamy",   "Fantasy",     "Surreal",  "Minimalist", "Vintage",
                              "Comic", "Outdoors", "Love",        "Nightmare"};

}  // namespace

class PromptManagerTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QListWidget> list;
    // Keeps a plain pointer to the list, so it is declared after the list and destroyed before it,
    // here as in cleanup().
    std::unique_ptr<PromptManager> manager;

private slots:
    void init() {
        list = std::make_unique<QListWidget>();
        for (const char* name : kNames) list->addItem(QString::fromUtf8(name));
        manager = std::make_unique<PromptManager>(list.get());
        PromptType().select_prompt_type(1);
    }

    void cleanup() {
        manager.reset();
        list.reset();
    }

    void holds_the_list_and_the_sixteen_names() {
        QCOMPARE(manager->prompt_list, list.get());
        QCOMPARE(manager->objectName(), QString("prompt_manager"));
        QCOMPARE(manager->prompt_mapping.size(), 16);
        // The numbers start at 1: "AI" is 1 and "Nightmare" is 16.
        for (int i = 0; i < 16; ++i) QCOMPARE(manager->prompt_mapping.value(kNames[i]), i + 1);
    }

    void each_name_selects_its_style_and_prints_the_line() {
        OutputCapture cap;
        for (const char* name : kNames) {
            manager->select_prompt_type(QString::fromUtf8(name));
            QCOMPARE(QString::fromStdString(PromptType().getCurPromp()), QString::fromUtf8(name));
            const std::string line = std::string("Selected prompt type: ") + name + " (from " + name + ")";
            QVERIFY2(cap.console_has(line), line.c_str());
        }
    }

    void clicking_outdoors_makes_it_current_everywhere() {
        // The test makes this connection itself. qOverload picks the version taking an item, as
        // there is another that takes a string.
        connect(list.get(), &QListWidget::itemClicked, manager.get(),
                qOverload<QListWidgetItem*>(&PromptManager::select_prompt_type));
        OutputCapture cap;
        QListWidgetItem* item = list->findItems("Outdoors", Qt::MatchExactly).value(0);
        QVERIFY(item);
        emit list->itemClicked(item);
        PromptType elsewhere;
        QCOMPARE(QString::fromStdString(elsewhere.getCurPromp()), QString("Outdoors"));
        QCOMPARE(
            QString::fromStdString(elsewhere.getImageryForPrompt()),
            QString("open-air environments and natural elements that emphasize space, sky, and terrain"));
        QCOMPARE(cap.console(), std::vector<std::string>{"Selected prompt type: Outdoors (from Outdoors)"});
    }

    void unknown_names_select_ai_and_name_what_came() {
        // Names must match exactly: a lower-case first letter or a space at either end makes a
        // name unknown.
        const char* unknown[] = {"Watercolor", "comic", "", " AI", "Nightmare "};
        for (const char* name : unknown) {
            // Style 13 is "Comic". Starting from it shows that the call selects "AI", not that
            // init() had already done so.
            PromptType().select_prompt_type(13);
            OutputCapture cap;
            manager->select_prompt_type(QString::fromUtf8(name));
            QCOMPARE(QString::fromStdString(PromptType().getCurPromp()), QString("AI"));
            QCOMPARE(cap.console(),
                     std::vector<std::string>{std::string("Selected prompt type: AI (from ") + name + ")"});
        }
    }

    void a_list_item_counts_by_its_text_and_no_item_changes_nothing() {
        // Belongs to no list, so only its text can count.
        QListWidgetItem detached("Comic");
        OutputCapture cap;
        manager->select_prompt_type(&detached);
        QCOMPARE(QString::fromStdString(PromptType().getCurPromp()), QString("Comic"));
        // The cast is needed to choose between the two overloads. The style stays "Comic", and no
        // second line is printed.
        manager->select_prompt_type(static_cast<QListWidgetItem*>(nullptr));
        QCOMPARE(QString::fromStdString(PromptType().getCurPromp()), QString("Comic"));
        QCOMPARE(cap.console(), std::vector<std::string>{"Selected prompt type: Comic (from Comic)"});
    }
};

QTEST_MAIN(PromptManagerTest)
#include "prompt_manager_tst.moc"
