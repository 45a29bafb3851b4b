// The loopback peer of the tests (loopback_peer.h).
#include "loopback_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace trv_test {

namespace {

// Loops because send may take only part of the data. A failed send ends it quietly, so a client
// that has gone away costs the peer one reply and nothing more.
void send_all(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; a SIGPIPE would
        // otherwise end the whole test program.
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        sent += (size_t)n;
    }
}

}  // namespace

LoopbackPeer::LoopbackPeer(std::vector<Answer> answers) : m_answers(std::move(answers)) {
    m_listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is left at 0, so the kernel picks a free port at bind, and getsockname writes the
    // chosen one back into addr.
    socklen_t len = sizeof addr;
    if (m_listener < 0 || bind(m_listener, (sockaddr*)&addr, sizeof addr) != 0 ||
        getsockname(m_listener, (sockaddr*)&addr, &len) != 0 || listen(m_listener, 16) != 0) {
        std::abort();
    }
    m_port = ntohs(addr.sin_port);
    // Started last, since serve() needs the listening socket, and from the constructor's body,
    // when the members declared after m_thread already exist.
    m_thread = std::thread([this] { serve(); });
}

LoopbackPeer::~LoopbackPeer() {
    // The order matters: serve() sees the flag after at most about one 50 ms poll, and only after
    // the join may m_held and the listener be touched, as the thread uses them without a lock.
    m_stop = true;
    m_thread.join();
    for (int fd : m_held) {
        close(fd);
    }
    close(m_listener);
}

std::string LoopbackPeer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::vector<std::string> LoopbackPeer::requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

void LoopbackPeer::serve() {
    while (!m_stop) {
        pollfd p{m_listener, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) {
            continue;
        }
        int fd = accept(m_listener, nullptr, nullptr);
        if (fd < 0) {
            continue;
        }
        // Counted before the request is read, so accepted() can exceed the size of requests().
        ++m_accepted;
        std::string request;
        if (!read_request(fd, request)) {
            close(fd);
            continue;
        }
        size_t n;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back(request);
            n = m_requests.size();
        }
        // With two answers, requests 1, 2 and 3 take indexes 0, 1 and 1. An empty list gives the
        // default Answer, status 200 with no body.
        Answer a = m_answers.empty() ? Answer{} : m_answers[std::min(n, m_answers.size()) - 1];
        if (a.silent) {
            m_held.push_back(fd);
            continue;
        }
        std::string reply = "HTTP/1.1 " + std::to_string(a.status) + " Scripted\r\n" +
                            "Content-Length: " + std::to_string(a.body.size()) + "\r\n" +
                            "Connection: close\r\n" + a.headers + "\r\n" + a.body;
        send_all(fd, reply);
        close(fd);
    }
}

// The head up to the empty line and a body of Content-Length bytes; false when the client
// went away or the peer is stopping.
bool LoopbackPeer::read_request(int fd, std::string& out) {
    size_t bodyStart = std::string::npos;
    size_t length = 0;
    char buf[4096];
    while (!m_stop) {
        // Tested before polling, so a request whose body came along with its head returns without
        // waiting for bytes that will not come.
        if (bodyStart != std::string::npos && out.size() >= bodyStart + length) {
            return true;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) {
            continue;
        }
        ssize_t got = recv(fd, buf, sizeof buf, 0);
        if (got <= 0) {
            return false;
        }
        out.append(buf, (size_t)got);
        if (bodyStart == std::string::npos) {
            // Searches all the text so far, because the empty line may be split between two reads.
            size_t end = out.find("\r\n\r\n");
            if (end != std::string::npos) {
                bodyStart = end + 4;
                std::string head = out.substr(0, end);
                // Lowers only a copy, for the header search; the recorded request keeps its bytes.
                for (char& c : head) {
                    c = (char)std::tolower((unsigned char)c);
                }
                size_t at = head.find("\r\ncontent-length:");
                if (at != std::string::npos) {
                    // 17 is the length of the searched text, CR LF included, and strtoul skips the
                    // space after it. Without the header, length stays 0 and the request ends at
                    // the empty line.
                    length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
                }
            }
        }
    }
    return false;
}

RefusingPort::RefusingPort() {
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        m_port = ntohs(addr.sin_port);
    }
}

RefusingPort::~RefusingPort() {
    if (m_fd >= 0) {
        close(m_fd);
    }
}

}  // namespace trv_test
