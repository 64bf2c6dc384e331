// A thread of its own that runs jobs one at a time, in the order given: the session's clipboard
// calls go there, since one may wait seconds for a slow clipboard owner and nothing of the
// agent's executor or of a peer connection's strand may wait that long.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace vz {

class SerialWorker {
  public:
    // At most `capacity` jobs wait at a time. The thread starts with the first job.
    explicit SerialWorker(std::size_t capacity);
    // Lets the thread go without waiting: it ends once the job in progress returns, and the jobs
    // still waiting are dropped here. So a job must not need its worker to live.
    ~SerialWorker();
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    // Queues the job. False, and the job is dropped here, when `capacity` jobs are waiting
    // already or the thread could not start.
    bool run(std::function<void()> job);

    // Waits, at most `limit`, until no worker of the process has a job waiting or running; true
    // once none has. A job may hold what lives on an executor (a session, its channels): the
    // program calls this before that executor goes, so that no job ends after it.
    static bool wait_until_idle(std::chrono::milliseconds limit);

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace vz
