// The gate between webrtcbin's threads and a connection's strand: GStreamer callbacks post jobs
// through it from webrtcbin's threads; the jobs, and the user handlers they run, run on the
// strand; results of operations complete on the caller's executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

#include "network/sctp_backlog.hpp"
#include "network/webrtc/internal.hpp"

namespace vz::webrtc_impl {

namespace asio = boost::asio;

// Where the GStreamer callbacks of one connection and its channels post their jobs: the
// connection's strand, until the connection is closed. After close() nothing is posted any more.
struct Gate {
    Gate(asio::any_io_executor executor, std::size_t inbox_bytes)
        : strand(asio::make_strand(std::move(executor))), inbox_bytes(inbox_bytes) {}

    template <class Job>
    void post(Job&& job) {
        std::lock_guard lock(mutex);
        if (open) {
            asio::post(strand, std::forward<Job>(job));
        }
    }
    void close() {
        std::lock_guard lock(mutex);
        open = false;
    }

    std::mutex mutex;
    bool open = true;
    asio::strand<asio::any_io_executor> strand;
    const std::size_t inbox_bytes;  // what each channel's waiting messages may cost
    // What the peer acknowledged of each channel, fed from the connection's SCTP packets.
    std::shared_ptr<SctpAckTracker> acks = std::make_shared<SctpAckTracker>();
};

// The user data of one GStreamer signal handler: where to post, and whom the job is for. The job
// holds only a weak reference, so that no GStreamer thread ever drops the last reference of an
// object whose destruction stops a pipeline.
template <class T>
struct Link {
    std::shared_ptr<Gate> gate;
    std::weak_ptr<T> target;

    template <class Fn>
    void post(Fn&& fn) {
        gate->post([weak = target, fn = std::forward<Fn>(fn)]() mutable {
            if (auto t = weak.lock()) {
                fn(*t);
            }
        });
    }
    static void destroy(gpointer data, GClosure*) { delete static_cast<Link*>(data); }
};

template <class T>
gulong connect_signal(gpointer instance, const char* signal, GCallback callback,
                      std::shared_ptr<Gate> gate, std::weak_ptr<T> target) {
    auto* link = new Link<T>{std::move(gate), std::move(target)};
    return g_signal_connect_data(instance, signal, callback, link, &Link<T>::destroy,
                                 GConnectFlags{});
}

// Runs a user handler on the strand; an exception it lets out ends there, with a line.
template <class Fn, class... Args>
void run_handler(Fn& fn, Args&&... args) {
    if (!fn) {
        return;
    }
    try {
        fn(std::forward<Args>(args)...);
    } catch (const std::exception& e) {
        write_stderr(std::string("[webrtc] erreur d'un gestionnaire : ") + e.what() + "\n");
    } catch (...) {
        write_stderr("[webrtc] erreur d'un gestionnaire\n");
    }
}

// Completes an operation's handler on its own executor, never inside the caller: first a hop to
// the io_context, then a dispatch to the handler's associated executor (a coroutine's, say).
template <class Handler, class... Args>
void complete_later(const asio::any_io_executor& io, Handler handler, Args... args) {
    asio::post(io, [io, h = std::move(handler), a = std::make_tuple(std::move(args)...)]() mutable {
        auto ex = asio::get_associated_executor(h, io);
        asio::dispatch(ex, [h = std::move(h), a = std::move(a)]() mutable {
            std::apply(std::move(h), std::move(a));
        });
    });
}

}  // namespace vz::webrtc_impl
