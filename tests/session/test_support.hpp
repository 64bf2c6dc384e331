// Helpers for the session and pipeline tests: frames with known pixels, a JPEG decoder to check
// what the stream produced, a data channel that records what is sent on it, and a bounded wait.
#pragma once

#include <turbojpeg.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "network/channel_inbox.hpp"
#include "network/data_channel.hpp"
#include "pipeline/pipeline.hpp"
#include "platform/screen.hpp"

namespace vz::test {

using Clock = std::chrono::steady_clock;
constexpr auto kWaitLimit = std::chrono::seconds(10);

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
};

// A frame in the capture's byte order (B, G, R, X), every pixel given by `colour(x, y)`. The
// fourth byte is 0, as an X server may leave it: nothing may take it for opacity.
inline Frame make_frame(std::uint32_t width, std::uint32_t height,
                        const std::function<Rgb(std::uint32_t, std::uint32_t)>& colour) {
    std::vector<std::uint8_t> px(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            Rgb c = colour(x, y);
            std::uint8_t* p = px.data() + (std::size_t{y} * width + x) * 4;
            p[0] = c.b;
            p[1] = c.g;
            p[2] = c.r;
            p[3] = 0;
        }
    }
    return Frame{PixelBuffer(std::move(px)), width, height};
}

inline Frame solid_frame(std::uint32_t width, std::uint32_t height, Rgb c) {
    return make_frame(width, height, [c](std::uint32_t, std::uint32_t) { return c; });
}

// Four quadrants: red top left, green top right, blue bottom left, white bottom right.
inline Rgb quadrant_colour(std::uint32_t x, std::uint32_t y, std::uint32_t width,
                           std::uint32_t height) {
    const bool right = x >= width / 2;
    const bool bottom = y >= height / 2;
    if (!bottom) {
        return right ? Rgb{0, 255, 0} : Rgb{255, 0, 0};
    }
    return right ? Rgb{255, 255, 255} : Rgb{0, 0, 255};
}

struct Decoded {
    int width = 0;
    int height = 0;
    int subsampling = -1;
    std::vector<std::uint8_t> rgb;

    Rgb at(int x, int y) const {
        const std::uint8_t* p = rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
        return {p[0], p[1], p[2]};
    }
};

inline std::optional<Decoded> decode_jpeg(const std::vector<std::uint8_t>& jpeg) {
    tjhandle h = tjInitDecompress();
    Decoded d;
    int colourspace = 0;
    bool ok = tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &d.width, &d.height, &d.subsampling,
                                  &colourspace) == 0;
    if (ok) {
        d.rgb.resize(static_cast<std::size_t>(d.width) * d.height * 3);
        ok = tjDecompress2(h, jpeg.data(), jpeg.size(), d.rgb.data(), d.width, 0, d.height,
                           TJPF_RGB, 0) == 0;
    }
    tjDestroy(h);
    return ok ? std::optional<Decoded>(std::move(d)) : std::nullopt;
}

// Within `tolerance` on every channel (JPEG is lossy).
inline bool near(Rgb a, Rgb b, int tolerance = 24) {
    auto close = [&](int x, int y) { return x - y <= tolerance && y - x <= tolerance; };
    return close(a.r, b.r) && close(a.g, b.g) && close(a.b, b.b);
}

// Polls until the condition holds; false when the limit passed first.
inline bool eventually(const std::function<bool()>& condition, Clock::duration limit = kWaitLimit) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A data channel that records what is sent on it. The test opens it, delivers messages to the
// handlers the dispatch installed, sets the buffered amount and closes it.
class FakeDataChannel final : public DataChannel {
  public:
    explicit FakeDataChannel(std::string label) : label_(std::move(label)) {}

    const std::string& label() const override { return label_; }
    bool is_open() const override {
        std::lock_guard lock(mutex_);
        return open_;
    }
    bool send_text(std::string_view text) override {
        std::lock_guard lock(mutex_);
        if (!open_ || refuse_) {
            return false;
        }
        texts_.emplace_back(text);
        return true;
    }
    bool send_binary(std::span<const std::uint8_t> bytes) override {
        std::lock_guard lock(mutex_);
        if (!open_ || refuse_) {
            return false;
        }
        binaries_.emplace_back(bytes.begin(), bytes.end());
        return true;
    }
    std::uint64_t buffered_amount() const override {
        std::lock_guard lock(mutex_);
        return buffered_;
    }
    // What it is handed goes out at once: the buffered amount is all waiting for the peer.
    std::uint64_t unsent_amount() const override { return 0; }
    void on_open(std::function<void()> handler) override { open_handler_ = std::move(handler); }
    void on_message(std::function<void(ChannelMessage)> handler) override {
        message_handler_ = std::move(handler);
    }
    void set_replaceable(std::function<bool(const ChannelMessage&)> replaceable) override {
        replaceable_ = std::move(replaceable);
    }
    void on_dropped(std::function<void()> handler) override {
        dropped_handler_ = std::move(handler);
    }

    // The channel's messages through a bounded inbox, as a real channel takes them: the test
    // pushes them, and the handlers run when the turns that `post` is given run.
    std::shared_ptr<ChannelInbox> inbox(ChannelInbox::Post post, ChannelInbox::Log log) {
        auto inbox = std::make_shared<ChannelInbox>(label_, std::move(post), std::move(log));
        if (replaceable_) {
            inbox->set_replaceable(replaceable_);
        }
        if (dropped_handler_) {
            inbox->set_dropped(dropped_handler_);
        }
        inbox->set_handler(message_handler_);
        return inbox;
    }

    // The test's side.
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        if (open_handler_) {
            open_handler_();
        }
    }
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    // Sends fail from now on while the channel still reads as open.
    void refuse_sends() {
        std::lock_guard lock(mutex_);
        refuse_ = true;
    }
    void set_buffered(std::uint64_t amount) {
        std::lock_guard lock(mutex_);
        buffered_ = amount;
    }
    void deliver(std::string data, bool binary = false) {
        if (message_handler_) {
            message_handler_(ChannelMessage{binary, std::move(data)});
        }
    }
    bool has_open_handler() const { return static_cast<bool>(open_handler_); }
    bool has_message_handler() const { return static_cast<bool>(message_handler_); }

    std::vector<std::string> texts() const {
        std::lock_guard lock(mutex_);
        return texts_;
    }
    std::vector<std::vector<std::uint8_t>> binaries() const {
        std::lock_guard lock(mutex_);
        return binaries_;
    }
    std::size_t binary_count() const {
        std::lock_guard lock(mutex_);
        return binaries_.size();
    }

  private:
    const std::string label_;
    mutable std::mutex mutex_;
    bool open_ = false;
    bool refuse_ = false;
    std::uint64_t buffered_ = 0;
    std::vector<std::string> texts_;
    std::vector<std::vector<std::uint8_t>> binaries_;
    std::function<void()> open_handler_;
    std::function<void(ChannelMessage)> message_handler_;
    std::function<bool(const ChannelMessage&)> replaceable_;
    std::function<void()> dropped_handler_;
};

}  // namespace vz::test
