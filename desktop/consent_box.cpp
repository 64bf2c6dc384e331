#include "consent_box.hpp"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>
#include <QString>
#include <mutex>
#include <utility>

namespace vz {

namespace {

// What one request's box shares between the agent's thread and the GUI thread.
struct BoxState {
    std::mutex mutex;
    std::function<void(bool)> answer;  // empty once answered or closed
    QMessageBox* box = nullptr;        // GUI thread only
};

// Calls the answer unless it was given or the dialog was closed.
void answer_once(BoxState& state, bool accept) {
    std::function<void(bool)> answer;
    {
        std::lock_guard lock(state.mutex);
        answer = std::exchange(state.answer, nullptr);
    }
    if (answer) {
        try {
            answer(accept);
        } catch (...) {
            // The answer is lost; the request stays pending until it expires.
        }
    }
}

// GUI thread.
void open_box(const std::shared_ptr<BoxState>& state, const std::string& caption,
              const std::string& text) {
    {
        std::lock_guard lock(state->mutex);
        if (!state->answer) {
            return;  // closed before it could open
        }
    }
    auto* box = new QMessageBox(QMessageBox::Warning, QString::fromStdString(caption),
                                QString::fromStdString(text));
    box->setTextFormat(Qt::PlainText);
    QPushButton* yes = box->addButton(QStringLiteral("Oui"), QMessageBox::YesRole);
    QPushButton* no = box->addButton(QStringLiteral("Non"), QMessageBox::NoRole);
    box->setDefaultButton(yes);
    box->setEscapeButton(no);
    box->setWindowModality(Qt::NonModal);
    // The main window may be hidden in the tray: closing the box must not end the program.
    box->setAttribute(Qt::WA_QuitOnClose, false);
    QObject::connect(box, &QMessageBox::finished, box, [state, box, yes](int) {
        bool accept = box->clickedButton() == yes;
        state->box = nullptr;
        box->deleteLater();
        answer_once(*state, accept);
    });
    state->box = box;
    box->show();
    box->raise();
    box->activateWindow();
}

// GUI thread.
void close_box(BoxState& state) {
    if (QMessageBox* box = std::exchange(state.box, nullptr)) {
        box->disconnect();
        box->hide();
        box->deleteLater();
    }
}

class QtConsentDialog final : public ConsentDialog {
  public:
    QtConsentDialog(GuiGateRef gate, std::shared_ptr<BoxState> state)
        : gate_(std::move(gate)), state_(std::move(state)) {}

    ~QtConsentDialog() override {
        {
            std::lock_guard lock(state_->mutex);
            state_->answer = nullptr;
        }
        gate_->post([state = state_] { close_box(*state); });
    }

  private:
    GuiGateRef gate_;
    std::shared_ptr<BoxState> state_;
};

}  // namespace

ConsentDialogOpener qt_consent_dialog(GuiGateRef gate) {
    return [gate = std::move(gate)](
               const ConsentPrompt& prompt,
               std::function<void(bool)> answer) -> std::unique_ptr<ConsentDialog> {
        auto state = std::make_shared<BoxState>();
        state->answer = std::move(answer);
        if (!gate->post([state, caption = prompt.caption, text = prompt.text] {
                try {
                    open_box(state, caption, text);
                } catch (...) {
                    answer_once(*state, false);  // a box that cannot be shown counts as No
                }
            })) {
            return nullptr;
        }
        return std::make_unique<QtConsentDialog>(gate, std::move(state));
    };
}

}  // namespace vz
