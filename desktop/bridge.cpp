#include "bridge.hpp"

#include <QThread>

namespace vz {

using nlohmann::json;

Bridge::Bridge(ShellState& shell, QWidget* window, QObject* parent)
    : QObject(parent), shell_(shell), window_(window), gate_(std::make_shared<GuiGate>(this)) {}

Bridge::~Bridge() {
    gate_->close();
}

void Bridge::invoke(const QString& id, const QString& name, const QString& argsJson) {
    // The glue always sends an object.
    json args = read_call_args(argsJson.toStdString());
    std::string command = name.toStdString();
    QPointer<Bridge> self(this);
    GuiGateRef gate = gate_;
    QThread* gui = thread();
    // Synchronous commands answer on this thread; the asynchronous ones from a worker, whose
    // answer goes through the gate (the QPointer may only be read on the GUI thread).
    Responder respond = [self, gate, gui, id](Answer result) {
        if (QThread::currentThread() == gui) {
            if (self) {
                self->answer(id, result);
            }
            return;
        }
        gate->post([self, id, result = std::move(result)] {
            if (self) {
                self->answer(id, result);
            }
        });
    };
    if (!invoke_handler(shell_, command, args, respond)) {
        answer(id, Error(unknown_command_text(command)));
    }
}

void Bridge::setFullscreen(const QString& id, bool on) {
    if (window_) {
        auto state = window_->windowState();
        window_->setWindowState(on ? (state | Qt::WindowFullScreen)
                                   : (state & ~Qt::WindowFullScreen));
    }
    answer(id, nlohmann::ordered_json(nullptr));
}

void Bridge::answer(const QString& id, const Answer& result) {
    if (result) {
        std::string text =
            result.value().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        emit answered(id, true, QString::fromStdString(text));
    } else {
        emit answered(id, false, QString::fromStdString(result.error().text()));
    }
}

}  // namespace vz
