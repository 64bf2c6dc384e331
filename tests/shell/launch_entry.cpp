// Starts a Desktop Entry as a desktop session does at log-on, through GLib's Desktop Entry loader
// and launcher, and waits for the program it started. A program of its own: GLib starts threads
// of its own for this ("gmain"), and they read the environment, so they must not live in a test
// process whose fixtures change it.
//
//   vz_launch_entry ENTRY    exits with 0 once the entry's program ended with 0; else says why
//                            on standard error and exits with 1
#include <gio/gdesktopappinfo.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: vz_launch_entry ENTRY\n", stderr);
        return 2;
    }
    // No session bus: GLib would announce the launch there, or start a bus of its own for it.
    // Set while this is the only thread.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(argv[1]);
    if (!info) {
        std::fprintf(stderr, "GLib did not load %s\n", argv[1]);
        return 1;
    }
    GPid pid = 0;
    GError* error = nullptr;
    const gboolean launched = g_desktop_app_info_launch_uris_as_manager(
        info, nullptr, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
        [](GDesktopAppInfo*, GPid p, gpointer out) { *static_cast<GPid*>(out) = p; }, &pid, &error);
    g_object_unref(info);
    if (!launched) {
        std::fprintf(stderr, "launch: %s\n", error ? error->message : "?");
        g_clear_error(&error);
        return 1;
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) {
        std::perror("waitpid");
        return 1;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the entry's program ended with wait status %d\n", status);
        return 1;
    }
    return 0;
}
