// Scaling and JPEG encoding of one captured frame: libyuv scales the capture's B,G,R,X bytes and
// turns them into full-range YCbCr 4:2:0 planes, which TurboJPEG encodes.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "error.hpp"
#include "pipeline/pipeline.hpp"
#include "platform/screen.hpp"

namespace vz {

struct ImageSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(const ImageSize&) const = default;
};

// The size a frame is encoded at: unchanged up to max_width, else max_width wide with the height
// in proportion (truncated, at least 1).
ImageSize scaled_size(ImageSize source, std::uint32_t max_width);

// One JPEG thread's encoder: one TurboJPEG handle, one output buffer and one scaling buffer,
// reused for every frame. Not for use by two threads at once.
class JpegEncoder {
  public:
    JpegEncoder();
    ~JpegEncoder();
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;

    // A baseline JPEG (4:2:0, standard Huffman tables) of the frame, scaled down to max_width
    // first when it is wider: bilinear below a 2x reduction, a box filter from 2x on. Fails on a
    // frame whose bytes do not match its size, an image over 65535 pixels a side, or a failure
    // of the scaler or the encoder.
    Result<Jpeg> encode(const Frame& frame, std::uint32_t max_width, int quality);

    // The two steps of encode, for measuring them apart. scale gives the frame's pixels at
    // `size` (the frame's own when it is that size already; else the encoder's buffer, valid
    // until the next call); the frame must be consistent. compress encodes B,G,R,X pixels
    // (through the encoder's reused planes).
    Result<const std::uint8_t*> scale(const Frame& frame, ImageSize size);
    Result<Jpeg> compress(const std::uint8_t* pixels, ImageSize size, int quality);

  private:
    struct Buffers;
    void* handle_ = nullptr;  // tjhandle
    std::unique_ptr<Buffers> buffers_;
};

}  // namespace vz
