// The page's one object on the web channel. The page's glue (window.velmora) calls invoke and
// setFullscreen with a call id of its own and receives each answer through the answered signal,
// exactly once per call. Everything here runs on the GUI thread; asynchronous commands answer from
// worker threads through the gate.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "dispatcher.hpp"
#include "gui_gate.hpp"

namespace vz {

class Bridge : public QObject {
    Q_OBJECT

  public:
    Bridge(ShellState& shell, QWidget* window, QObject* parent = nullptr);
    ~Bridge() override;

    // Invokes one of the thirteen commands; argsJson is the page's argument object as JSON text.
    Q_INVOKABLE void invoke(const QString& id, const QString& name, const QString& argsJson);
    // Puts the window into full screen or back.
    Q_INVOKABLE void setFullscreen(const QString& id, bool on);

  signals:
    // ok: text is the JSON answer; otherwise text is the French error text.
    void answered(const QString& id, bool ok, const QString& text);

  private:
    void answer(const QString& id, const Answer& result);

    ShellState& shell_;
    QPointer<QWidget> window_;
    GuiGateRef gate_;
};

}  // namespace vz
