#include "pipeline/jpeg_encoder.hpp"

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>
#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <string>

namespace vz {

namespace {

constexpr std::uint32_t kJpegMaxSide = 65535;

struct TjFree {
    void operator()(unsigned char* p) const { tjFree(p); }
};

}  // namespace

struct JpegEncoder::Buffers {
    std::vector<std::uint8_t> scaled;  // the scaled picture, B,G,R,X
    std::vector<std::uint8_t> planes;  // the picture to encode: full-range Y, then Cb, then Cr
    std::unique_ptr<unsigned char, TjFree> out;
    unsigned long out_capacity = 0;
};

ImageSize scaled_size(ImageSize source, std::uint32_t max_width) {
    if (source.width <= max_width) {
        return source;
    }
    std::uint64_t height = std::uint64_t{source.height} * max_width / source.width;
    return {max_width, static_cast<std::uint32_t>(std::max<std::uint64_t>(1, height))};
}

JpegEncoder::JpegEncoder() : handle_(tjInitCompress()), buffers_(std::make_unique<Buffers>()) {}

JpegEncoder::~JpegEncoder() {
    if (handle_) {
        tjDestroy(handle_);
    }
}

Result<Jpeg> JpegEncoder::encode(const Frame& frame, std::uint32_t max_width, int quality) {
    const std::uint64_t bytes = std::uint64_t{frame.width} * frame.height * 4;
    if (frame.width == 0 || frame.height == 0 || frame.pixels.size() != bytes) {
        return Error("image brute incohérente avec sa taille");
    }
    const ImageSize size = scaled_size({frame.width, frame.height}, max_width);
    // TurboJPEG refuses more than 65535 pixels a side; libyuv counts rows and row bytes in int.
    if (size.width > kJpegMaxSide || size.height > kJpegMaxSide ||
        std::uint64_t{frame.width} * 4 > INT_MAX || frame.height > INT_MAX) {
        return Error("écran trop grand pour le JPEG");
    }
    auto pixels = scale(frame, size);
    if (!pixels) {
        return std::move(pixels).error();
    }
    return compress(*pixels, size, quality);
}

Result<const std::uint8_t*> JpegEncoder::scale(const Frame& frame, ImageSize size) {
    if (size.width == frame.width && size.height == frame.height) {
        return frame.pixels.data();
    }
    auto& scaled = buffers_->scaled;
    scaled.resize(std::size_t{size.width} * size.height * 4);
    // The box filter averages every source pixel: at 2x and beyond bilinear would skip some and
    // alias fine text; below 2x bilinear is sharper and as cheap.
    const auto filter =
        frame.width >= 2 * std::uint64_t{size.width} ? libyuv::kFilterBox : libyuv::kFilterBilinear;
    const auto width = static_cast<int>(size.width);
    if (libyuv::ARGBScale(frame.pixels.data(), static_cast<int>(frame.width * 4),
                          static_cast<int>(frame.width), static_cast<int>(frame.height),
                          scaled.data(), width * 4, width, static_cast<int>(size.height),
                          filter) != 0) {
        return Error("mise à l'échelle impossible");
    }
    return static_cast<const std::uint8_t*>(scaled.data());
}

Result<Jpeg> JpegEncoder::compress(const std::uint8_t* pixels, ImageSize size, int quality) {
    if (!handle_) {
        return Error("encodeur JPEG indisponible");
    }
    const auto width = static_cast<int>(size.width);
    const auto height = static_cast<int>(size.height);
    // The worst case for this size, so the encoder never reallocates behind our back.
    const unsigned long needed = tjBufSize(width, height, TJSAMP_420);
    if (needed == static_cast<unsigned long>(-1) || needed > INT_MAX) {
        return Error("mémoire insuffisante pour le JPEG");
    }
    if (buffers_->out_capacity < needed) {
        buffers_->out.reset(tjAlloc(static_cast<int>(needed)));
        buffers_->out_capacity = buffers_->out ? needed : 0;
        if (!buffers_->out) {
            return Error("mémoire insuffisante pour le JPEG");
        }
    }
    // libyuv turns B,G,R,X into the full-range YCbCr that JPEG holds (faster than TurboJPEG's
    // own conversion); the limited-range form would shift every colour.
    const int chroma_width = (width + 1) / 2;
    const int chroma_height = (height + 1) / 2;
    const std::size_t luma = std::size_t{size.width} * size.height;
    const std::size_t chroma = static_cast<std::size_t>(chroma_width) * chroma_height;
    auto& planes = buffers_->planes;
    planes.resize(luma + 2 * chroma);
    unsigned char* y = planes.data();
    unsigned char* cb = y + luma;
    unsigned char* cr = cb + chroma;
    if (libyuv::ARGBToJ420(pixels, width * 4, y, width, cb, chroma_width, cr, chroma_width, width,
                           height) != 0) {
        return Error("conversion des couleurs impossible");
    }
    const unsigned char* sources[3] = {y, cb, cr};
    int strides[3] = {width, chroma_width, chroma_width};
    unsigned char* out = buffers_->out.get();
    unsigned long out_size = buffers_->out_capacity;
    if (tjCompressFromYUVPlanes(handle_, sources, width, strides, height, TJSAMP_420, &out,
                                &out_size, quality, TJFLAG_NOREALLOC) != 0) {
        return Error(tjGetErrorStr2(handle_));
    }
    return Jpeg(out, out + out_size);
}

}  // namespace vz
