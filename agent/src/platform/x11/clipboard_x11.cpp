// The clipboard on X11. The text belongs to whichever client owns the CLIPBOARD selection and
// answers the others' requests for it, so writing means owning the selection and staying there
// to answer. One thread with its own connection and an unmapped window does that; the backends
// post their reads and writes to it (a queue and an eventfd) and wait for the answer.
//
// As owner it answers TARGETS, TIMESTAMP, UTF8_STRING, TEXT and STRING (Latin-1, offered only
// when the text fits), sending texts larger than one request in INCR steps. As reader it asks the
// owner for UTF8_STRING (STRING when refused) into a property of its own window, with a real
// server time, and takes INCR transfers, all within the read time limit.

// Our headers come before Xlib's: Xlib defines Status as a macro, which would break vz::Status.
#include "platform/clipboard.hpp"
#include "platform/x11/backend.hpp"
#include "platform/x11/xlib_handle.hpp"
#include "text.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

namespace vz {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kDefaultReadLimit = std::chrono::milliseconds(500);
// A requestor that stops taking INCR steps for this long is given up.
constexpr auto kTransferIdleLimit = std::chrono::seconds(5);
// How long a caller waits for the thread beyond the read limit before giving up on it.
constexpr auto kAnswerMargin = std::chrono::seconds(2);
constexpr std::size_t kPropertyNames = 8;

std::string latin1_to_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        append_utf8(out, static_cast<unsigned char>(ch));
    }
    return out;
}

std::optional<std::string> utf8_to_latin1(std::string_view s) {
    if (!is_valid_utf8(s)) {
        return std::nullopt;
    }
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = next_code_point(s, i);
        if (cp > 0xFF) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>(cp));
    }
    return out;
}

struct ReadJob {
    std::promise<std::optional<std::string>> answer;
};
struct WriteJob {
    std::string text;
    std::promise<bool> answer;
};
using Job = std::variant<ReadJob, WriteJob>;

class ClipboardService {
  public:
    static std::shared_ptr<ClipboardService> start(std::chrono::milliseconds read_limit) {
        DisplayPtr d = open_display();
        if (!d) {
            return nullptr;
        }
        int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) {
            return nullptr;
        }
        auto service =
            std::shared_ptr<ClipboardService>(new ClipboardService(std::move(d), wake, read_limit));
        service->thread_ =
            std::jthread([s = service.get()](std::stop_token stop) { s->run(stop); });
        return service;
    }

    ~ClipboardService() {
        thread_.request_stop();
        wake();
        if (thread_.joinable()) {
            thread_.join();
        }
        close(wake_fd_);
    }

    ClipboardService(const ClipboardService&) = delete;
    ClipboardService& operator=(const ClipboardService&) = delete;

    // False once the thread ended (its connection broke).
    bool alive() {
        std::lock_guard lock(mutex_);
        return running_;
    }

    std::optional<std::string> read() {
        ReadJob job;
        auto answer = job.answer.get_future();
        if (!post(std::move(job))) {
            return std::nullopt;
        }
        if (answer.wait_for(read_limit_ + kAnswerMargin) != std::future_status::ready) {
            return std::nullopt;
        }
        return answer.get();
    }

    bool write(std::string_view text) {
        if (text.size() > kClipboardTextMax) {
            return false;
        }
        WriteJob job{std::string(text), {}};
        auto answer = job.answer.get_future();
        if (!post(std::move(job))) {
            return false;
        }
        if (answer.wait_for(read_limit_ + kAnswerMargin) != std::future_status::ready) {
            return false;
        }
        return answer.get();
    }

  private:
    // An INCR transfer to one requestor: the next step goes out when it deletes the property.
    struct Outgoing {
        ::Window requestor;
        Atom property;
        Atom type;
        std::shared_ptr<const std::string> data;
        std::size_t offset;
        Clock::time_point idle_limit;
    };

    // The read in progress.
    struct Reading {
        Atom property = None;
        Atom target = None;
        Time time = CurrentTime;
        bool incr = false;
        bool done = false;
        Atom type = None;
        std::string data;
        std::optional<std::string> result;
    };

    ClipboardService(DisplayPtr d, int wake_fd, std::chrono::milliseconds read_limit)
        : d_(std::move(d)), wake_fd_(wake_fd), read_limit_(read_limit) {
        Display* d_raw = d_.get();
        window_ = XCreateSimpleWindow(d_raw, DefaultRootWindow(d_raw), -10, -10, 1, 1, 0, 0, 0);
        XSelectInput(d_raw, window_, PropertyChangeMask);
        clipboard_ = XInternAtom(d_raw, "CLIPBOARD", False);
        targets_ = XInternAtom(d_raw, "TARGETS", False);
        timestamp_ = XInternAtom(d_raw, "TIMESTAMP", False);
        utf8_ = XInternAtom(d_raw, "UTF8_STRING", False);
        text_ = XInternAtom(d_raw, "TEXT", False);
        incr_ = XInternAtom(d_raw, "INCR", False);
        stamp_property_ = XInternAtom(d_raw, "VZ_CLIPBOARD_TIME", False);
        for (std::size_t i = 0; i < kPropertyNames; ++i) {
            std::string name = "VZ_CLIPBOARD_" + std::to_string(i);
            properties_[i] = XInternAtom(d_raw, name.c_str(), False);
        }
        // Requests are limited to XMaxRequestSize units of 4 bytes; keep room for the header.
        chunk_bytes_ = static_cast<std::size_t>(XMaxRequestSize(d_raw)) * 4 - 256;
        XFlush(d_raw);
    }

    bool post(Job job) {
        {
            std::lock_guard lock(mutex_);
            if (!running_) {
                return false;
            }
            jobs_.push_back(std::move(job));
        }
        wake();
        return true;
    }

    void wake() {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    }

    bool jobs_waiting() {
        std::lock_guard lock(mutex_);
        return !jobs_.empty();
    }

    void run(std::stop_token stop) {
        stop_ = &stop;
        while (!stop.stop_requested() && !display_lost(d_.get())) {
            std::deque<Job> jobs;
            {
                std::lock_guard lock(mutex_);
                jobs.swap(jobs_);
            }
            for (auto& job : jobs) {
                if (auto* r = std::get_if<ReadJob>(&job)) {
                    r->answer.set_value(do_read());
                } else {
                    auto& w = std::get<WriteJob>(job);
                    w.answer.set_value(do_write(std::move(w.text)));
                }
            }
            pump(std::nullopt, [this] { return jobs_waiting(); });
        }
        std::deque<Job> left;
        {
            std::lock_guard lock(mutex_);
            running_ = false;
            left.swap(jobs_);
        }
        for (auto& job : left) {
            if (auto* r = std::get_if<ReadJob>(&job)) {
                r->answer.set_value(std::nullopt);
            } else {
                std::get<WriteJob>(job).answer.set_value(false);
            }
        }
        if (!display_lost(d_.get())) {
            XDestroyWindow(d_.get(), window_);
        }
        d_.reset();
    }

    // Handles events until done() holds (true), or the deadline passes, the thread is asked to
    // stop or the connection breaks (false).
    template <class Done>
    bool pump(std::optional<Clock::time_point> until, Done done) {
        Display* d = d_.get();
        for (;;) {
            while (!display_lost(d) && XPending(d) > 0) {
                XEvent e;
                XNextEvent(d, &e);
                handle(e);
            }
            if (done()) {
                return true;
            }
            if (stop_->stop_requested() || display_lost(d)) {
                return false;
            }
            auto now = Clock::now();
            expire_transfers(now);
            if (until && now >= *until) {
                return false;
            }
            std::optional<Clock::time_point> next = until;
            for (const auto& t : outgoing_) {
                if (!next || t.idle_limit < *next) {
                    next = t.idle_limit;
                }
            }
            int timeout = -1;
            if (next) {
                auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
                timeout = static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
            }
            std::array<pollfd, 2> fds = {pollfd{ConnectionNumber(d), POLLIN, 0},
                                         pollfd{wake_fd_, POLLIN, 0}};
            if (poll(fds.data(), fds.size(), timeout) > 0 && (fds[1].revents & POLLIN)) {
                // The counter only wakes us; the queue itself is checked by the caller.
                std::uint64_t count = 0;
                [[maybe_unused]] auto n = ::read(wake_fd_, &count, sizeof count);
            }
        }
    }

    void handle(const XEvent& e) {
        switch (e.type) {
            case SelectionRequest:
                answer_request(e.xselectionrequest);
                break;
            case SelectionClear:
                if (e.xselectionclear.selection == clipboard_) {
                    owned_.reset();
                }
                break;
            case SelectionNotify:
                on_selection_notify(e.xselection);
                break;
            case PropertyNotify:
                on_property(e.xproperty);
                break;
            default:
                break;
        }
    }

    // A server time for ownership and requests: a zero-length append to our own window makes the
    // server report the time of the change.
    std::optional<Time> server_time() {
        Display* d = d_.get();
        stamp_.reset();
        XChangeProperty(d, window_, stamp_property_, XA_STRING, 8, PropModeAppend, nullptr, 0);
        if (!pump(Clock::now() + read_limit_, [this] { return stamp_.has_value(); })) {
            return std::nullopt;
        }
        return stamp_;
    }

    bool do_write(std::string text) {
        Display* d = d_.get();
        auto time = server_time();
        if (!time) {
            return false;
        }
        XSetSelectionOwner(d, clipboard_, window_, *time);
        if (XGetSelectionOwner(d, clipboard_) != window_ || display_lost(d)) {
            return false;
        }
        owned_ = std::make_shared<const std::string>(std::move(text));
        owned_latin1_ = utf8_to_latin1(*owned_);
        owned_since_ = *time;
        return true;
    }

    std::optional<std::string> do_read() {
        Display* d = d_.get();
        ::Window owner = XGetSelectionOwner(d, clipboard_);
        if (owner == None || display_lost(d)) {
            return std::nullopt;
        }
        if (owner == window_) {
            if (owned_) {
                return *owned_;
            }
            return std::nullopt;
        }
        auto deadline = Clock::now() + read_limit_;
        auto time = server_time();
        if (!time) {
            return std::nullopt;
        }
        reading_ = Reading{};
        reading_->time = *time;
        request(utf8_);
        pump(deadline, [this] { return reading_->done; });
        std::optional<std::string> result = std::move(reading_->result);
        if (!reading_->done) {
            XDeleteProperty(d, window_, reading_->property);
        }
        reading_.reset();
        return result;
    }

    void request(Atom target) {
        Display* d = d_.get();
        // A property of our own per request, in turn, so that a late answer to an earlier request
        // that timed out cannot pass for this one.
        reading_->property = properties_[next_property_++ % kPropertyNames];
        reading_->target = target;
        XDeleteProperty(d, window_, reading_->property);
        XConvertSelection(d, clipboard_, target, reading_->property, window_, reading_->time);
        XFlush(d);
    }

    void on_selection_notify(const XSelectionEvent& e) {
        // Some owners answer with CurrentTime instead of the request's time.
        if (!reading_ || reading_->done || e.requestor != window_ || e.selection != clipboard_ ||
            (e.time != reading_->time && e.time != CurrentTime) || e.target != reading_->target) {
            return;
        }
        if (e.property == None) {
            if (reading_->target == utf8_) {
                request(XA_STRING);
            } else {
                reading_->done = true;
            }
            return;
        }
        if (e.property != reading_->property) {
            return;
        }
        Display* d = d_.get();
        auto chunk = take_property(reading_->property, kClipboardTextMax + 1);
        if (!chunk) {
            reading_->done = true;
            return;
        }
        if (chunk->type == incr_) {
            // Deleting the INCR marker asks the owner for the first step.
            reading_->incr = true;
            XDeleteProperty(d, window_, reading_->property);
            XFlush(d);
            return;
        }
        reading_->type = chunk->type;
        reading_->data = std::move(chunk->bytes);
        finish_read();
    }

    void on_property(const XPropertyEvent& e) {
        if (e.window == window_) {
            if (e.atom == stamp_property_ && e.state == PropertyNewValue) {
                stamp_ = e.time;
            } else if (reading_ && reading_->incr && !reading_->done &&
                       e.atom == reading_->property && e.state == PropertyNewValue) {
                on_incr_step();
            }
            return;
        }
        if (e.state == PropertyDelete) {
            continue_transfer(e.window, e.atom);
        }
    }

    void on_incr_step() {
        std::size_t room =
            kClipboardTextMax + 1 - std::min(reading_->data.size(), kClipboardTextMax + 1);
        auto chunk = take_property(reading_->property, room);
        if (!chunk) {
            reading_->done = true;
            return;
        }
        reading_->type = chunk->type;
        bool last = chunk->bytes.empty();
        reading_->data += chunk->bytes;
        if (last || reading_->data.size() > kClipboardTextMax) {
            finish_read();
        }
    }

    struct Chunk {
        Atom type = None;
        std::string bytes;
    };

    // Reads at most max_bytes of an 8-bit property of our window and deletes it (which also asks
    // an INCR owner for its next step). An INCR marker comes back with its type and no bytes.
    std::optional<Chunk> take_property(Atom property, std::size_t max_bytes) {
        Display* d = d_.get();
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        long longs = static_cast<long>((max_bytes + 3) / 4);
        if (XGetWindowProperty(d, window_, property, 0, longs, False, AnyPropertyType, &type,
                               &format, &count, &after, &data) != Success) {
            return std::nullopt;
        }
        XFreePtr<unsigned char> owned(data);
        if (type == incr_) {
            return Chunk{incr_, {}};
        }
        XDeleteProperty(d, window_, property);
        XFlush(d);
        if (type == None || format != 8) {
            return std::nullopt;
        }
        Chunk chunk{type, std::string(reinterpret_cast<const char*>(data), count)};
        if (chunk.bytes.size() > max_bytes) {
            chunk.bytes.resize(max_bytes);
        }
        return chunk;
    }

    void finish_read() {
        reading_->done = true;
        std::string text = std::move(reading_->data);
        if (reading_->type == XA_STRING) {
            text = latin1_to_utf8(text);
        } else if (reading_->type != utf8_ && reading_->type != text_) {
            return;  // an encoding we do not read (COMPOUND_TEXT and the like)
        }
        if (text.size() > kClipboardTextMax) {
            text.resize(kClipboardTextMax + 1);
            reading_->result = std::move(text);
        } else if (is_valid_utf8(text)) {
            reading_->result = std::move(text);
        }
    }

    void answer_request(const XSelectionRequestEvent& r) {
        Display* d = d_.get();
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = d;
        reply.requestor = r.requestor;
        reply.selection = r.selection;
        reply.target = r.target;
        reply.time = r.time;
        reply.property = None;
        // Clients older than ICCCM 2 give no property: the target names it.
        Atom property = r.property == None ? r.target : r.property;
        XErrorTrap trap(d);  // the requestor may be gone already
        if (r.selection == clipboard_ && r.owner == window_ && owned_ &&
            (r.time == CurrentTime || r.time >= owned_since_) && serve(r, property)) {
            reply.property = property;
        }
        XSendEvent(d, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        trap.sync();
    }

    bool serve(const XSelectionRequestEvent& r, Atom property) {
        Display* d = d_.get();
        if (r.target == targets_) {
            std::vector<Atom> offered = {targets_, timestamp_, utf8_, text_};
            if (owned_latin1_) {
                offered.push_back(XA_STRING);
            }
            XChangeProperty(d, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(offered.data()),
                            static_cast<int>(offered.size()));
            return true;
        }
        if (r.target == timestamp_) {
            long time = static_cast<long>(owned_since_);
            XChangeProperty(d, r.requestor, property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&time), 1);
            return true;
        }
        if (r.target == utf8_ || r.target == text_) {
            send_text(r.requestor, property, utf8_, owned_);
            return true;
        }
        if (r.target == XA_STRING && owned_latin1_) {
            send_text(r.requestor, property, XA_STRING,
                      std::make_shared<const std::string>(*owned_latin1_));
            return true;
        }
        return false;
    }

    void send_text(::Window requestor, Atom property, Atom type,
                   std::shared_ptr<const std::string> text) {
        Display* d = d_.get();
        if (text->size() <= chunk_bytes_) {
            XChangeProperty(d, requestor, property, type, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(text->data()),
                            static_cast<int>(text->size()));
            return;
        }
        // Too large for one request: announce the size with INCR and send the text step by step,
        // each time the requestor deletes the property.
        XSelectInput(d, requestor, PropertyChangeMask);
        long size = static_cast<long>(text->size());
        XChangeProperty(d, requestor, property, incr_, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        std::erase_if(outgoing_, [&](const Outgoing& t) {
            return t.requestor == requestor && t.property == property;
        });
        outgoing_.push_back(Outgoing{requestor, property, type, std::move(text), 0,
                                     Clock::now() + kTransferIdleLimit});
    }

    void continue_transfer(::Window requestor, Atom property) {
        auto it = std::find_if(outgoing_.begin(), outgoing_.end(), [&](const Outgoing& t) {
            return t.requestor == requestor && t.property == property;
        });
        if (it == outgoing_.end()) {
            return;
        }
        Display* d = d_.get();
        std::size_t step = std::min(chunk_bytes_, it->data->size() - it->offset);
        XErrorTrap trap(d);
        XChangeProperty(d, requestor, property, it->type, 8, PropModeAppend,
                        reinterpret_cast<const unsigned char*>(it->data->data() + it->offset),
                        static_cast<int>(step));
        it->offset += step;
        it->idle_limit = Clock::now() + kTransferIdleLimit;
        // The zero-length step ends the transfer.
        bool failed = trap.sync().has_value();
        if (step == 0 || failed) {
            outgoing_.erase(it);
            stop_watching(requestor);
        }
    }

    void expire_transfers(Clock::time_point now) {
        std::vector<::Window> dropped;
        std::erase_if(outgoing_, [&](const Outgoing& t) {
            if (t.idle_limit <= now) {
                dropped.push_back(t.requestor);
                return true;
            }
            return false;
        });
        for (::Window w : dropped) {
            stop_watching(w);
        }
    }

    void stop_watching(::Window requestor) {
        bool busy = std::any_of(outgoing_.begin(), outgoing_.end(),
                                [&](const Outgoing& t) { return t.requestor == requestor; });
        if (!busy) {
            XErrorTrap trap(d_.get());
            XSelectInput(d_.get(), requestor, NoEventMask);
            trap.sync();
        }
    }

    DisplayPtr d_;
    int wake_fd_;
    std::chrono::milliseconds read_limit_;
    std::jthread thread_;

    std::mutex mutex_;
    std::deque<Job> jobs_;  // behind mutex_
    bool running_ = true;   // behind mutex_

    // Only the thread touches the rest.
    std::stop_token* stop_ = nullptr;
    ::Window window_ = None;
    Atom clipboard_ = None, targets_ = None, timestamp_ = None, utf8_ = None, text_ = None,
         incr_ = None, stamp_property_ = None;
    std::array<Atom, kPropertyNames> properties_{};
    std::size_t next_property_ = 0;
    std::size_t chunk_bytes_ = 0;
    std::optional<Time> stamp_;
    std::shared_ptr<const std::string> owned_;
    std::optional<std::string> owned_latin1_;
    Time owned_since_ = CurrentTime;
    std::vector<Outgoing> outgoing_;
    std::optional<Reading> reading_;
};

class X11Clipboard final : public ClipboardBackend {
  public:
    explicit X11Clipboard(std::shared_ptr<ClipboardService> service)
        : service_(std::move(service)) {}

    std::optional<std::string> read_text() override {
        return service_ ? service_->read() : std::nullopt;
    }

    bool write_text(std::string_view text) override {
        return service_ ? service_->write(text) : false;
    }

  private:
    std::shared_ptr<ClipboardService> service_;
};

}  // namespace

std::function<std::unique_ptr<ClipboardBackend>()> x11::clipboard_factory(
    std::chrono::milliseconds read_limit) {
    struct Shared {
        std::mutex mutex;
        std::shared_ptr<ClipboardService> service;
    };
    auto shared = std::make_shared<Shared>();
    return [shared, read_limit]() -> std::unique_ptr<ClipboardBackend> {
        std::lock_guard lock(shared->mutex);
        // Started on first use, and again after the display went away and came back.
        if (!shared->service || !shared->service->alive()) {
            shared->service = ClipboardService::start(read_limit);
        }
        return std::make_unique<X11Clipboard>(shared->service);
    };
}

std::function<std::unique_ptr<ClipboardBackend>()> clipboard_factory() {
    return x11::clipboard_factory(kDefaultReadLimit);
}

}  // namespace vz
