// Runs code that might block on a named pipe without letting it hang the test program.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace trv_test {

// Runs f on a thread and waits for it at most bound. When f has not returned by then (it waits
// on one of the named pipes), each pipe is opened for writing and closed again, which lets a
// reader blocked in open or read go on; then f is joined and false is returned.
inline bool returns_within(const std::function<void()>& f, const std::vector<std::string>& fifos,
                           std::chrono::seconds bound = std::chrono::seconds(60)) {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread worker([&] {
        f();
        done.set_value();
    });
    bool inTime = finished.wait_for(bound) == std::future_status::ready;
    while (!inTime &&
           finished.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        for (const std::string& fifo : fifos) {
            int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    worker.join();
    return inTime;
}

}  // namespace trv_test
