// Private to the peer connection's files: GStreamer's headers as they are included here, and the
// one line writer they share. Any thread.
#pragma once

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <string>

namespace vz::webrtc_impl {

// Writes one line to standard error as it is, in one call.
void write_stderr(const std::string& line);

}  // namespace vz::webrtc_impl
