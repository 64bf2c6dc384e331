// The desktop program's consent box under Xvfb: opened from another thread as the agent does,
// found among the application's windows and answered as a user would.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QEventLoop>
#include <QKeyEvent>
#include <QMessageBox>
#include <QObject>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "consent_box.hpp"

namespace vz {
namespace {

using namespace std::chrono_literals;

// The answers one dialog gave, from whatever thread gave them.
struct Answers {
    // Held for each read and write of given, because the callback may run on the GUI thread or the
    // opening thread while the test looks on.
    std::mutex mutex;
    std::vector<bool> given;

    // The returned function keeps a pointer to this object, so an Answers must outlive the dialog
    // it is passed to; the tests declare it before the dialog for that reason. Each call appends,
    // so a second answer shows up as a second element and does not hide behind the first.
    std::function<void(bool)> callback() {
        return [this](bool accept) {
            std::lock_guard lock(mutex);
            given.push_back(accept);
        };
    }
    std::vector<bool> snapshot() {
        std::lock_guard lock(mutex);
        return given;
    }
};

class ConsentBoxTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (std::getenv("DISPLAY") != nullptr) {
            // Static because QApplication keeps referring to argc and argv for as long as it
            // exists, not just during construction.
            static int argc = 1;
            static char name[] = "shell_consent_box_test";
            static char* argv[] = {name, nullptr};
            app_ = new QApplication(argc, argv);
        }
    }
    static void TearDownTestSuite() {
        delete app_;
        app_ = nullptr;
    }

    void SetUp() override {
        // A skip here leaves context_ and gate_ null, and TearDown still runs afterwards, hence
        // its check of gate_.
        if (!app_) {
            GTEST_SKIP() << "no X display (DISPLAY unset)";
        }
        context_ = std::make_unique<QObject>();
        gate_ = std::make_shared<GuiGate>(context_.get());
    }
    void TearDown() override {
        if (gate_) {
            gate_->close();
        }
        // Removes boxes a test left open, so that the next test's wait_for_box does not count
        // them. The cast gives null for other widgets, and deleting null does nothing.
        for (QWidget* w : QApplication::topLevelWidgets()) {
            delete qobject_cast<QMessageBox*>(w);
        }
    }

    // Opens a dialog on another thread, as the agent's loop does.
    std::unique_ptr<ConsentDialog> open_from_agent_thread(const ConsentPrompt& prompt,
                                                          Answers& answers) {
        std::unique_ptr<ConsentDialog> dialog;
        auto opener = qt_consent_dialog(gate_);
        // The GUI thread sits in join while the opener runs, so the opener has to return without
        // waiting for the GUI. No box can appear before the test runs events again, which two
        // tests below rely on.
        std::thread([&] { dialog = opener(prompt, answers.callback()); }).join();
        return dialog;
    }

    // Runs the GUI thread's events until `done` holds or 10 s have passed.
    template <class F>
    static bool run_until(F done) {
        auto end = std::chrono::steady_clock::now() + 10s;
        // The condition is tested before the first event loop, so one that already holds returns
        // true without handling any event.
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            // A nested loop of about 10 ms per round delivers the calls queued for the GUI thread,
            // then gives control back so that the condition can be tested again.
            QEventLoop loop;
            QTimer::singleShot(10ms, &loop, &QEventLoop::quit);
            loop.exec();
        }
        return true;
    }

    // The consent boxes on screen.
    static std::vector<QMessageBox*> boxes() {
        std::vector<QMessageBox*> found;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                found.push_back(box);
            }
        }
        return found;
    }

    static QMessageBox* wait_for_box() {
        QMessageBox* box = nullptr;
        // The result of run_until is not needed: after a timeout box is still null, and the caller
        // asserts on that. Exactly one box counts, so two on screen at once also end in null.
        run_until([&] {
            auto found = boxes();
            box = found.size() == 1 ? found.front() : nullptr;
            return box != nullptr;
        });
        return box;
    }

    // Compares the whole label and gives null when no button has it.
    static QAbstractButton* button(QMessageBox* box, const QString& text) {
        for (QAbstractButton* b : box->buttons()) {
            if (b->text() == text) {
                return b;
            }
        }
        return nullptr;
    }

    // One application serves the whole suite, since Qt allows a single instance at a time. It
    // stays null without a display.
    static inline QApplication* app_ = nullptr;
    // The object the gate is built on. A test that destroys it early must close the gate first.
    std::unique_ptr<QObject> context_;
    GuiGateRef gate_;
    // The markup and the ampersand are there to show that the box prints a request as it is,
    // neither as rich text nor with characters taken out.
    const ConsentPrompt prompt_ = consent_prompt("Un contrôleur demande <b>tout</b> & plus.");
};

TEST_F(ConsentBoxTest, ShowsThePromptNonModalWithFrenchButtons) {
    Answers answers;
    auto dialog = open_from_agent_thread(prompt_, answers);
    ASSERT_NE(dialog, nullptr);
    QMessageBox* box = wait_for_box();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle().toStdString(), "Korvash — contrôle à distance");
    EXPECT_EQ(box->text().toStdString(),
              "Un contrôleur demande <b>tout</b> & plus.\n\nAutoriser ?");
    // With automatic detection Qt could take the <b> in the prompt for rich text and render it.
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    EXPECT_EQ(box->windowModality(), Qt::NonModal);
    ASSERT_EQ(box->buttons().size(), 2);
    EXPECT_NE(button(box, "Oui"), nullptr);
    EXPECT_NE(button(box, "Non"), nullptr);
    // With the attribute set, closing this box as the last window could end the whole program.
    EXPECT_FALSE(box->testAttribute(Qt::WA_QuitOnClose));
    // Showing the box is not yet an answer.
    EXPECT_TRUE(answers.snapshot().empty());
}

// Each way the user can end the box, and the one answer it gives.
TEST_F(ConsentBoxTest, TheUsersChoiceIsAnsweredOnce) {
    struct Case {
        const char* what;
        std::function<void(QMessageBox*)> act;
        bool accept;
    };
    const std::vector<Case> cases = {
        {"Oui", [](QMessageBox* b) { button(b, "Oui")->click(); }, true},
        {"Non", [](QMessageBox* b) { button(b, "Non")->click(); }, false},
        {"window closed", [](QMessageBox* b) { b->close(); }, false},
        {"Escape",
         [](QMessageBox* b) {
             // Sent straight to the box, so the case does not depend on which window has the
             // keyboard focus under Xvfb.
             QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
             QApplication::sendEvent(b, &press);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Answers answers;
        auto dialog = open_from_agent_thread(prompt_, answers);
        QMessageBox* box = wait_for_box();
        ASSERT_NE(box, nullptr);
        c.act(box);
        // Waiting for the box to go as well as for the answer keeps it from being counted by
        // wait_for_box in the next case.
        ASSERT_TRUE(run_until([&] { return !answers.snapshot().empty() && boxes().empty(); }));
        // Closing the handle afterwards, from the agent's thread, adds nothing.
        std::thread([&] { dialog.reset(); }).join();
        // Handles whatever the reset left queued for the GUI thread, so that a late second answer
        // would be recorded before the comparison.
        QCoreApplication::processEvents();
        // Compares the number of answers along with the value: {true, true} would fail for "Oui"
        // just as {false} would.
        EXPECT_EQ(answers.snapshot(), std::vector<bool>{c.accept});
    }
}

TEST_F(ConsentBoxTest, ClosingTheDialogClosesTheBoxWithoutAnAnswer) {
    Answers answers;
    auto dialog = open_from_agent_thread(prompt_, answers);
    QMessageBox* box = wait_for_box();
    ASSERT_NE(box, nullptr);
    std::thread([&] { dialog.reset(); }).join();
    ASSERT_TRUE(run_until([&] { return boxes().empty(); }));
    EXPECT_TRUE(answers.snapshot().empty());

    // Closed before the GUI thread got to open it: no box ever shows.
    dialog = open_from_agent_thread(prompt_, answers);
    // No events have run since the dialog was opened, so the request to show the box is still
    // waiting when its handle goes.
    std::thread([&] { dialog.reset(); }).join();
    QCoreApplication::processEvents();
    EXPECT_TRUE(boxes().empty());
    EXPECT_TRUE(answers.snapshot().empty());
}

TEST_F(ConsentBoxTest, AfterTheGateClosesNothingOpensAndNothingCrashes) {
    Answers answers;
    auto shown = open_from_agent_thread(prompt_, answers);
    ASSERT_NE(wait_for_box(), nullptr);
    // Opened without running events afterwards, so it is still waiting when the gate closes, while
    // the first one is already on screen. The two handles cover both states.
    auto never_shown = open_from_agent_thread(prompt_, answers);

    // The program quits: the gate closes and its context goes before the agent lets go.
    gate_->close();
    context_.reset();
    // Once the gate is closed the opener gives null in place of a handle, which callers have to
    // expect.
    EXPECT_EQ(open_from_agent_thread(prompt_, answers), nullptr);
    // Both handles are released on another thread after the context object is gone, so releasing
    // one must not reach for that object.
    std::thread([&] {
        shown.reset();
        never_shown.reset();
    }).join();
    QCoreApplication::processEvents();
    EXPECT_EQ(boxes().size(), 1u);  // left as it was, and its click now answers nothing
    button(boxes().front(), "Non")->click();
    QCoreApplication::processEvents();
    EXPECT_TRUE(answers.snapshot().empty());
}

}  // namespace
}  // namespace vz
