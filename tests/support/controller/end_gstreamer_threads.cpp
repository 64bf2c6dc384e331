// Linked into every test program that makes WebRTC connections: after its last test, GStreamer's
// idle threads are ended while the process still runs. One that ends during the exit frees its
// OpenSSL thread state as OpenSSL's own exit handler frees it too (a double free the sanitizer
// build reports), or keeps blocks the leak check then reports.
#include <gtest/gtest.h>

#include "controller.hpp"

namespace {

class EndGstreamerThreads : public testing::Environment {
  public:
    void TearDown() override { vz::test::end_idle_gstreamer_threads(); }
};

const auto* const kEndGstreamerThreads = testing::AddGlobalTestEnvironment(new EndGstreamerThreads);

}  // namespace
