// A host that reads ancillary data of a socket and signs messages: the socket API's CMSG_DATA
// macro stays the socket API's once the library's headers are included after <sys/socket.h>.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "trovane_cades.h"

int main() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
        std::perror("socketpair");
        return 1;
    }
    // One descriptor sent through the pair as SCM_RIGHTS and read back.
    char byte = 'x';
    iovec io{&byte, 1};
    alignas(cmsghdr) char room[CMSG_SPACE(sizeof(int))] = {};
    msghdr out{};
    out.msg_iov = &io;
    out.msg_iovlen = 1;
    out.msg_control = room;
    out.msg_controllen = sizeof room;
    cmsghdr* cmsg = CMSG_FIRSTHDR(&out);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), &pair[0], sizeof(int));
    if (sendmsg(pair[1], &out, 0) != 1) {
        std::perror("sendmsg");
        return 1;
    }
    alignas(cmsghdr) char back[CMSG_SPACE(sizeof(int))] = {};
    msghdr in{};
    in.msg_iov = &io;
    in.msg_iovlen = 1;
    in.msg_control = back;
    in.msg_controllen = sizeof back;
    if (recvmsg(pair[0], &in, 0) != 1) {
        std::perror("recvmsg");
        return 1;
    }
    cmsghdr* got = CMSG_FIRSTHDR(&in);
    int fd = -1;
    if (got == nullptr || got->cmsg_type != SCM_RIGHTS) {
        std::fprintf(stderr, "no descriptor received\n");
        return 1;
    }
    std::memcpy(&fd, CMSG_DATA(got), sizeof fd);
    // The message API's own names are still there.
    static_assert(CMSG_SIGNED == 2, "the message API's type");
    std::printf("descriptor %d received beside CMSG_SIGNED %d\n", fd, CMSG_SIGNED);
    close(fd);
    close(pair[0]);
    close(pair[1]);
    return fd >= 0 ? 0 : 1;
}
