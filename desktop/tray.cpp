/*
 * Runs the tray icon from two threads. The GUI thread builds the menu and handles clicks, while
 * status_loop sleeps, reads the agent's state and passes it to a TrayStatusTracker. Whatever the
 * tracker reports as changed goes back through run_on_gui, which posts the work to the gate and
 * waits for it. Teardown depends on that wait being breakable, because the destructor joins the
 * thread from the GUI side.
 */
#include "tray.hpp"

#include <QApplication>
#include <future>

#include "app_info.hpp"
#include "dispatcher.hpp"
#include "tray_status.hpp"

namespace vz {

using namespace std::chrono_literals;

TrayController::TrayController(Host& host, QWidget* window, std::chrono::milliseconds interval,
                               QObject* parent)
    : QObject(parent),
      host_(host),
      window_(window),
      interval_(interval),
      gate_(std::make_shared<GuiGate>(this)) {
    status_ = menu_.addAction(QString::fromStdString(menu_item_text(kAppTitle)));
    status_->setEnabled(false);
    QAction* open = menu_.addAction(QString::fromStdString("Ouvrir " + menu_item_text(kAppTitle)));
    stop_ = menu_.addAction(QStringLiteral("Couper la session en cours"));
    // Stays disabled until status_loop applies a status that has a session.
    stop_->setEnabled(false);
    QAction* quit = menu_.addAction(QStringLiteral("Quitter"));

    connect(open, &QAction::triggered, this, &TrayController::show_main_window);
    connect(stop_, &QAction::triggered, this,
            [this] { send_agent_command(host_, cmd::StopSession{}); });
    connect(quit, &QAction::triggered, this, [] { QApplication::exit(0); });

    icon_.setIcon(QApplication::windowIcon());
    icon_.setToolTip(QString::fromUtf8(kAppTitle));
    // The right button opens the menu; the left one only brings the window back.
    icon_.setContextMenu(&menu_);
    connect(&icon_, &QSystemTrayIcon::activated, this, &TrayController::on_activated);
}

TrayController::~TrayController() {
    // The gate closes before the join: this thread is about to block, so work posted from now on
    // could not run here. The stop request then ends both the sleep in status_loop and the polling
    // in run_on_gui.
    gate_->close();
    thread_.request_stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void TrayController::start() {
    icon_.show();
    thread_ = std::jthread([this](std::stop_token stop) { status_loop(std::move(stop)); });
}

void TrayController::show_main_window() {
    if (!window_) {
        return;
    }
    window_->show();
    // Clears only the minimized bit, so a window that was maximized before comes back maximized.
    window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
    window_->raise();
    window_->activateWindow();
}

void TrayController::on_activated(QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) {
        show_main_window();
    }
}

bool TrayController::run_on_gui(const std::stop_token& stop, std::function<void()> f) {
    // Shared with the posted function, so the promise outlives this call if the wait is given up
    // while that function is still queued.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    if (!gate_->post([f = std::move(f), done] {
            f();
            done->set_value();
        })) {
        return false;
    }
    // Wait while holding no lock; give up only when the program tears down.
    while (finished.wait_for(20ms) != std::future_status::ready) {
        if (stop.stop_requested()) {
            return false;
        }
    }
    return true;
}

void TrayController::status_loop(std::stop_token stop) {
    TrayStatusTracker tracker;
    for (;;) {
        {
            std::unique_lock lock(sleep_mutex_);
            // The predicate is constant false, so only the timeout or a stop request ends the
            // sleep. The mutex guards no data; the wait merely needs a lock. The first read
            // therefore comes one full interval after start().
            sleep_.wait_for(lock, stop, interval_, [] { return false; });
            if (stop.stop_requested()) {
                return;
            }
        }
        auto state = ui_state_json(host_);
        auto pass = tracker.next(state);
        if (pass.apply) {
            TrayStatus status = *pass.apply;
            bool applied = run_on_gui(stop, [this, status] {
                // Only the menu text gets its "&" doubled; the tooltip below takes the text as it
                // is.
                status_->setText(QString::fromStdString(menu_item_text(status.text)));
                stop_->setEnabled(status.session);
                icon_.setToolTip(QString::fromStdString(status.text));
            });
            if (!applied) {
                return;
            }
        }
        if (pass.show_window && !run_on_gui(stop, [this] { show_main_window(); })) {
            return;
        }
    }
}

}  // namespace vz
