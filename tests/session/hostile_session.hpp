// The agent's side of hostile_rtc_test: a session granted everything over this display's real
// screen, input and clipboard (X11), whose channels come from a real peer connection. Kept apart
// from the test, which includes the test controller's headers.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>
#include <utility>

#include "network/data_channel.hpp"

namespace vz::test {

class X11Session {
  public:
    explicit X11Session(boost::asio::any_io_executor executor);
    ~X11Session();  // closes the session

    // The data-channel callback to give the peer connection.
    void on_data_channel(std::shared_ptr<DataChannel> channel);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The display's size and where its pointer is, in pixels.
std::pair<int, int> screen_size();
std::pair<int, int> pointer_position();

// What the agent's XTest devices hold down, as "key 50; button 1; "; empty when nothing.
std::string held_by_xtest();

}  // namespace vz::test
