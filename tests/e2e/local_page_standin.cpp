// The stand-in rendezvous server for the local page's browser test, with a control channel on
// standard input so the test can make the server speak to the agent. Its first line on standard
// output is "listening on URL". Then, for each line read:
//   send DEVICE_ID JSON   sends the JSON text to that online agent; answers "sent" or "offline"
// It ends at the end of its input.
#include <iostream>
#include <string>

#include "rendezvous/stand_in.hpp"

int main() {
    vz::standin::Server server;
    std::cout << "listening on " << server.url() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.rfind("send ", 0) != 0) {
            std::cout << "unknown command" << std::endl;
            continue;
        }
        auto space = line.find(' ', 5);
        if (space == std::string::npos) {
            std::cout << "unknown command" << std::endl;
            continue;
        }
        bool sent = server.send_to_agent(line.substr(5, space - 5), line.substr(space + 1));
        std::cout << (sent ? "sent" : "offline") << std::endl;
    }
    return 0;
}
