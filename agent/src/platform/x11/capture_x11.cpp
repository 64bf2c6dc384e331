// Screens and capture on X11. A Capturer owns its own connection and, when the server can attach
// them, a few MIT-SHM segments that XShmGetImage fills in turn: a frame is the segment itself, no
// copy, and the segment is filled again once nobody holds that frame any more. Without MIT-SHM (a
// server in another IPC namespace, a remote display) it reads with XGetImage.

// Our headers come before Xlib's: Xlib defines Status as a macro, which would break vz::Status.
#include "platform/screen.hpp"
#include "platform/x11/backend.hpp"
#include "platform/x11/monitors.hpp"
#include "platform/x11/xlib_handle.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>
#include <memory>

namespace vz {

namespace {

struct ImageDeleter {
    void operator()(XImage* image) const { XDestroyImage(image); }
};
using ImagePtr = std::unique_ptr<XImage, ImageDeleter>;

// At most this many shared segments per capturer: the frames still held downstream (the raw
// slot, the encoder, the hash) plus the one being filled.
constexpr std::size_t kMaxSegments = 4;

// The 32-bit little-endian BGRX layout of depth-24 and depth-32 TrueColor visuals.
bool is_bgrx(const XImage& image) {
    return image.bits_per_pixel == 32 && image.byte_order == LSBFirst &&
           image.red_mask == 0xFF0000 && image.green_mask == 0x00FF00 &&
           image.blue_mask == 0x0000FF;
}

Error unsupported_format(const XImage& image) {
    return Error("format de pixels non pris en charge (" + std::to_string(image.bits_per_pixel) +
                 " bits par pixel)");
}

// The mapping of one shared segment in this process. Frames made in it hold it, so it stays
// mapped (and unchanged: the capturer only reuses a segment nobody else holds) until the last
// of them goes, even after the capturer and its connection are gone.
struct SegmentMemory {
    void* address = nullptr;
    ~SegmentMemory() {
        if (address) {
            shmdt(address);
        }
    }
};

// One segment attached to the server, with the XImage that describes it. The segment is marked
// for removal as soon as both sides hold it, so it disappears with the process whatever happens.
class ShmImage {
  public:
    static std::unique_ptr<ShmImage> create(Display* d, int width, int height) {
        if (!XShmQueryExtension(d)) {
            return nullptr;
        }
        auto self = std::unique_ptr<ShmImage>(new ShmImage(d));
        int screen = DefaultScreen(d);
        self->image_ = XShmCreateImage(
            d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap,
            nullptr, &self->info_, static_cast<unsigned>(width), static_cast<unsigned>(height));
        if (!self->image_) {
            return nullptr;
        }
        std::size_t bytes = static_cast<std::size_t>(self->image_->bytes_per_line) *
                            static_cast<std::size_t>(self->image_->height);
        self->info_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (self->info_.shmid < 0) {
            return nullptr;
        }
        void* address = shmat(self->info_.shmid, nullptr, 0);
        if (address == reinterpret_cast<void*>(-1)) {
            shmctl(self->info_.shmid, IPC_RMID, nullptr);
            return nullptr;
        }
        self->memory_ = std::make_shared<SegmentMemory>();
        self->memory_->address = address;
        self->info_.shmaddr = self->image_->data = static_cast<char*>(address);
        self->info_.readOnly = False;
        // The server must reach the segment itself: it fails (BadAccess) when it runs in another
        // IPC namespace or on another machine.
        XErrorTrap trap(d);
        bool attached = XShmAttach(d, &self->info_) && !trap.sync() && !display_lost(d);
        shmctl(self->info_.shmid, IPC_RMID, nullptr);
        if (!attached) {
            return nullptr;
        }
        self->attached_ = true;
        return self;
    }

    ~ShmImage() {
        if (attached_ && !display_lost(d_)) {
            XShmDetach(d_, &info_);
        }
        if (image_) {
            image_->data = nullptr;  // the segment is not Xlib's to free
            XDestroyImage(image_);
        }
    }

    ShmImage(const ShmImage&) = delete;
    ShmImage& operator=(const ShmImage&) = delete;

    XImage& image() { return *image_; }
    // True while a frame made in this segment is still held somewhere.
    bool in_use() const { return memory_.use_count() > 1; }

    PixelBuffer pixels(std::size_t size) const {
        return PixelBuffer(memory_, static_cast<const std::uint8_t*>(memory_->address), size);
    }

  private:
    explicit ShmImage(Display* d) : d_(d) {}

    Display* d_;
    XShmSegmentInfo info_{};
    XImage* image_ = nullptr;
    std::shared_ptr<SegmentMemory> memory_;
    bool attached_ = false;
};

class X11Capturer final : public Capturer {
  public:
    X11Capturer(DisplayPtr d, Monitor monitor, x11::CaptureMethod method)
        : d_(std::move(d)), monitor_(std::move(monitor)), method_(method) {
        if (method_ == x11::CaptureMethod::automatic) {
            auto probe = ShmImage::create(d_.get(), static_cast<int>(monitor_.screen.width),
                                          static_cast<int>(monitor_.screen.height));
            if (probe) {
                segments_.push_back(std::move(probe));
            } else {
                method_ = x11::CaptureMethod::get_image;
            }
        }
    }

    // The segments must be detached while the connection is still open.
    ~X11Capturer() override {
        segments_.clear();
        XSync(d_.get(), False);
    }

    bool display_lost() const override { return vz::display_lost(d_.get()); }

    Result<Frame> capture() override {
        Display* d = d_.get();
        if (vz::display_lost(d)) {
            return Error("connexion au serveur X perdue");
        }
        auto g = monitor_geometry(d, monitor_.id);
        if (!g && vz::display_lost(d)) {
            return Error("connexion au serveur X perdue");
        }
        if (!g) {
            return Error("moniteur « " + monitor_.screen.name + " » débranché");
        }
        if (g->width <= 0 || g->height <= 0) {
            return Error("moniteur « " + monitor_.screen.name + " » sans taille");
        }
        if (method_ != x11::CaptureMethod::get_image) {
            if (ShmImage* segment = free_segment(g->width, g->height)) {
                return read_with_shm(*segment, *g);
            }
            if (method_ == x11::CaptureMethod::shared_memory && segments_.empty()) {
                return Error("mémoire partagée indisponible");
            }
            // Every segment is still held downstream: this frame goes the slow way.
        }
        return read_with_get_image(*g);
    }

  private:
    // A segment of the monitor's current size that no frame holds, made when there is none and
    // the pool is not full; null otherwise.
    ShmImage* free_segment(int width, int height) {
        if (!segments_.empty() && (segments_.front()->image().width != width ||
                                   segments_.front()->image().height != height)) {
            segments_.clear();  // a new size: frames still held keep their old memory
        }
        for (auto& segment : segments_) {
            if (!segment->in_use()) {
                return segment.get();
            }
        }
        if (segments_.size() >= kMaxSegments) {
            return nullptr;
        }
        auto segment = ShmImage::create(d_.get(), width, height);
        if (!segment) {
            return nullptr;
        }
        segments_.push_back(std::move(segment));
        return segments_.back().get();
    }

    Result<Frame> read_with_shm(ShmImage& segment, const MonitorGeometry& g) {
        Display* d = d_.get();
        XErrorTrap trap(d);
        if (!XShmGetImage(d, DefaultRootWindow(d), &segment.image(), g.x, g.y, AllPlanes)) {
            return Error("XShmGetImage: " + failure_text(trap));
        }
        const XImage& image = segment.image();
        if (!is_bgrx(image)) {
            return unsupported_format(image);
        }
        auto width = static_cast<std::uint32_t>(g.width);
        auto height = static_cast<std::uint32_t>(g.height);
        // XShmCreateImage pads rows to 32 bits, which 4-byte pixels already are.
        return Frame{segment.pixels(std::size_t{width} * height * 4), width, height};
    }

    Result<Frame> read_with_get_image(const MonitorGeometry& g) {
        Display* d = d_.get();
        auto width = static_cast<std::uint32_t>(g.width);
        auto height = static_cast<std::uint32_t>(g.height);
        XErrorTrap trap(d);
        ImagePtr image(
            XGetImage(d, DefaultRootWindow(d), g.x, g.y, width, height, AllPlanes, ZPixmap));
        if (!image) {
            return Error("XGetImage: " + failure_text(trap));
        }
        if (!is_bgrx(*image)) {
            return unsupported_format(*image);
        }
        const std::size_t row_bytes = std::size_t{width} * 4;
        if (static_cast<std::size_t>(image->bytes_per_line) == row_bytes) {
            // The frame keeps Xlib's own buffer; XDestroyImage frees it without the connection.
            const auto* data = reinterpret_cast<const std::uint8_t*>(image->data);
            std::shared_ptr<XImage> owner(image.release(), ImageDeleter{});
            return Frame{PixelBuffer(std::move(owner), data, row_bytes * height), width, height};
        }
        std::vector<std::uint8_t> pixels(row_bytes * height);
        for (std::uint32_t row = 0; row < height; ++row) {
            std::memcpy(
                pixels.data() + row * row_bytes,
                image->data + std::size_t{row} * static_cast<std::size_t>(image->bytes_per_line),
                row_bytes);
        }
        return Frame{PixelBuffer(std::move(pixels)), width, height};
    }

    std::string failure_text(XErrorTrap& trap) {
        if (auto e = trap.sync()) {
            return describe_x_error(d_.get(), *e);
        }
        return vz::display_lost(d_.get()) ? "connexion au serveur X perdue" : "échec";
    }

    DisplayPtr d_;
    Monitor monitor_;
    x11::CaptureMethod method_;
    std::vector<std::unique_ptr<ShmImage>> segments_;
};

}  // namespace

std::vector<Screen> list_screens() {
    auto d = open_display();
    if (!d) {
        return {};
    }
    std::vector<Screen> out;
    for (auto& m : enumerate_monitors(d.get())) {
        out.push_back(std::move(m.screen));
    }
    return out;
}

Result<std::unique_ptr<Capturer>> x11::open_capturer(std::size_t index, CaptureMethod method) {
    auto d = open_display();
    std::vector<Monitor> monitors;
    if (d) {
        monitors = enumerate_monitors(d.get());
    }
    if (index >= monitors.size()) {
        return Error("écran " + std::to_string(index) + " introuvable");
    }
    Monitor chosen = std::move(monitors[index]);
    return std::unique_ptr<Capturer>(
        std::make_unique<X11Capturer>(std::move(d), std::move(chosen), method));
}

Result<std::unique_ptr<Capturer>> open_capturer(std::size_t index) {
    return x11::open_capturer(index, x11::CaptureMethod::automatic);
}

}  // namespace vz
