// A one-thread HTTP peer on 127.0.0.1 for tests that check what reaches the wire: it records every
// request as it arrived (head and body) and answers with the scripted replies in turn (the last
// one repeats), or holds the connection without an answer. It stops when the object goes.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace trv_test {

class LoopbackPeer {
public:
    struct Answer {
        int status = 200;
        std::string headers;  // whole lines, each ending in CR LF
        std::string body;
        bool silent = false;  // read the request, then hold the connection without answering
    };

    explicit LoopbackPeer(std::vector<Answer> answers);
    ~LoopbackPeer();
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    std::string url(const std::string& path) const;
    // Every request received so far, as it came: the head (request line and header lines, CR LF
    // included) and the body.
    std::vector<std::string> requests() const;
    // The connections accepted so far, a request read from them or not.
    size_t accepted() const { return m_accepted; }

private:
    void serve();
    bool read_request(int fd, std::string& out);

    std::vector<Answer> m_answers;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_accepted{0};
    std::thread m_thread;
    std::vector<int> m_held;  // connections left without an answer, closed at the end
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
};

// A port on 127.0.0.1 bound but not listening: connections to it are refused. fd() may be made to
// listen later (then connections wait unanswered). Closed when the object goes.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    int fd() const { return m_fd; }
    int port() const { return m_port; }  // 0 when no port could be bound
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }

private:
    int m_fd = -1;
    int m_port = 0;
};

}  // namespace trv_test
