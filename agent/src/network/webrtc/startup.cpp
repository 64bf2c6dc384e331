// The process's GStreamer set-up: initialisation, the debug output with TURN credentials masked,
// the DTLS certificate made once, and the loopback switch. webrtc_startup runs once, on the first
// caller's thread; the log function runs on whichever GStreamer thread logs.
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "network/webrtc.hpp"
#include "network/webrtc/internal.hpp"

namespace vz {

namespace webrtc_impl {

void write_stderr(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace webrtc_impl

namespace {

using webrtc_impl::write_stderr;

// The text with the user part of every "scheme://user:password@host" replaced by "***".
std::string redact_userinfo(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t scheme_end = text.find("://", i);
        if (scheme_end == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        std::size_t start = scheme_end + 3;
        out.append(text.substr(i, start - i));
        std::size_t end = start;
        while (end < text.size() && text[end] != '@' && text[end] != '/' && text[end] != ' ' &&
               text[end] != '\'' && text[end] != '"' && text[end] != '\n') {
            ++end;
        }
        if (end < text.size() && text[end] == '@') {
            out.append("***@");
            i = end + 1;
        } else {
            i = start;
        }
    }
    return out;
}

// GStreamer's debug output (only when GST_DEBUG asks for it), with TURN credentials masked:
// webrtcbin and its ICE agent print the TURN URIs they are given.
void redacting_log(GstDebugCategory* category, GstDebugLevel level, const gchar* file,
                   const gchar* function, gint line, GObject*, GstDebugMessage* message,
                   gpointer) noexcept {
    try {
        if (level > gst_debug_category_get_threshold(category)) {
            return;
        }
        const gchar* text = gst_debug_message_get(message);
        if (text == nullptr) {
            return;
        }
        write_stderr(std::string(gst_debug_level_get_name(level)) + " " +
                     gst_debug_category_get_name(category) + " " + file + ":" +
                     std::to_string(line) + ":" + function + ": " + redact_userinfo(text) + "\n");
    } catch (...) {
    }
}

std::once_flag g_startup_once;

}  // namespace

void webrtc_startup() {
    std::call_once(g_startup_once, [] {
        gst_init(nullptr, nullptr);
        // Parenthesised names call the functions, not GStreamer's macros of the same names,
        // which compare a function pointer with a void pointer (not standard C++).
        (gst_debug_remove_log_function)(gst_debug_log_default);
        (gst_debug_add_log_function)(&redacting_log, nullptr, nullptr);
        // The first dtlsdec makes the process's DTLS certificate; every connection reuses it.
        if (GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr)) {
            gst_object_ref_sink(dtls);
            gst_object_unref(dtls);
        }
    });
}

bool webrtc_loopback_requested() {
    static const bool requested = [] {
        const char* value = std::getenv("VZ_WEBRTC_LOOPBACK");
        return value != nullptr && std::string_view(value) == "1";
    }();
    return requested;
}

}  // namespace vz
