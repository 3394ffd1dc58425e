// The sockets' writes of `kova serve`, on a thread of their own: the event loop hands over
// the bytes the target produced and goes on running the machine while the kernel copies them
// to the connections (on loopback that copy, and TCP's work for both ends, is about as much
// as the machine's own). Nothing else runs there: the machine, the iSCSI layer and the reads
// stay on the event loop's thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/serve/pdu.h"

namespace kova::serve {

class Sender {
  public:
    // `wake` is written (an eventfd) when a connection has sent all it had or broke, so the
    // event loop can look at it again.
    explicit Sender(int wake);
    ~Sender();
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    void add(std::uint64_t id, int fd);
    // Forgets the connection (waiting for a write in progress); the caller closes its fd.
    void remove(std::uint64_t id);
    void queue(std::uint64_t id, std::vector<OutSegment> segments);
    // Bytes handed over and not sent yet.
    std::size_t unsent(std::uint64_t id);
    // True once a write failed: the connection is gone.
    bool broken(std::uint64_t id);

  private:
    struct Out {
        int fd = -1;
        std::deque<OutSegment> chunks;
        std::size_t offset = 0;  // into the first chunk
        std::size_t unsent = 0;
        bool broken = false;
        bool writing = false;  // the thread is in send() for it, without the lock
    };
    void loop();
    void signal(int fd);

    std::mutex mutex_;
    std::condition_variable written_;
    std::map<std::uint64_t, Out> outs_;
    int wake_main_;
    int wake_self_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace kova::serve
