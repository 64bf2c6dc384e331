// A scripted desktop for tests: windows with titles and states, and a record of the calls.
#pragma once

#include <string>
#include <vector>

#include "platform/window.hpp"

namespace vz {

class FakeWindowLayer final : public WindowLayer {
  public:
    std::vector<Window> windows;
    std::vector<std::string> calls;  // "minimise <id>" / "show <id>"

    std::vector<Window> top_level_windows() override { return windows; }
    void minimise(std::uint64_t id) override { calls.push_back("minimise " + std::to_string(id)); }
    void show_no_activate(std::uint64_t id) override {
        calls.push_back("show " + std::to_string(id));
    }
};

}  // namespace vz
