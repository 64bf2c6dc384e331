// Hands work from other threads to the GUI thread, up to the moment the program tears its
// objects down. After close() nothing more is posted, so no thread can reach a destroyed object.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace vz {

class GuiGate {
  public:
    explicit GuiGate(QObject* context) : context_(context) {}

    // Queues f to run on the context object's thread; false once the gate is closed. The work is
    // dropped with the context object if that goes first.
    bool post(std::function<void()> f) {
        std::lock_guard lock(mutex_);
        if (!context_) {
            return false;
        }
        QMetaObject::invokeMethod(context_, std::move(f), Qt::QueuedConnection);
        return true;
    }

    // Called on the GUI thread before the context object is destroyed.
    void close() {
        std::lock_guard lock(mutex_);
        context_ = nullptr;
    }

  private:
    std::mutex mutex_;
    QObject* context_;
};

using GuiGateRef = std::shared_ptr<GuiGate>;

}  // namespace vz
