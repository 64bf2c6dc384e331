// The tray icon, its four-item menu and the status thread.
//
// Built once on the GUI thread at start-up and kept until the program tears down. The status
// thread wakes every interval, reads the agent's state through Host (Host lock, then the status
// lock, both released before it touches anything), and has the GUI thread apply each change while
// it waits. It is the only writer of the status text, the "stop" item's state and the tooltip.
#pragma once

#include <QAction>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include "agent/start.hpp"
#include "gui_gate.hpp"

namespace vz {

class TrayController : public QObject {
    Q_OBJECT

  public:
    TrayController(Host& host, QWidget* window, std::chrono::milliseconds interval,
                   QObject* parent = nullptr);
    // Stops and joins the status thread; call on the GUI thread.
    ~TrayController() override;

    // Shows the icon and starts the status thread.
    void start();

    // Shows the window, restores it and gives it the focus. GUI thread only.
    void show_main_window();

  private:
    void on_activated(QSystemTrayIcon::ActivationReason reason);
    void status_loop(std::stop_token stop);
    // Runs f on the GUI thread and waits for it; false when the program tore down first.
    bool run_on_gui(const std::stop_token& stop, std::function<void()> f);

    Host& host_;
    QPointer<QWidget> window_;
    std::chrono::milliseconds interval_;
    QMenu menu_;
    QAction* status_ = nullptr;
    QAction* stop_ = nullptr;
    QSystemTrayIcon icon_;
    GuiGateRef gate_;
    std::mutex sleep_mutex_;
    std::condition_variable_any sleep_;
    std::jthread thread_;
};

}  // namespace vz
