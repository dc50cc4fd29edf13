#include "camera/transfer_sockets.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "pool/never_destroyed.h"

namespace {

struct SocketList {
    std::mutex mutex;
    std::vector<int> fds;
};
zeva::NeverDestroyed<SocketList> g_sockets;
SocketList& sockets = g_sockets.value;

// The list is held across the fork, so the child's copy is whole.
void lock_before_fork() { sockets.mutex.lock(); }
void unlock_in_parent() { sockets.mutex.unlock(); }

// Only the copies are closed: the parent's descriptors keep the connections
// open, and a close sends nothing on them (no TLS close-notify either, as
// the child never reaches libcurl for them).
void close_copies_in_child() {
    for (int fd : sockets.fds) close(fd);
    sockets.fds.clear();
    sockets.mutex.unlock();
}

}  // namespace

int open_transfer_socket(int family, int type, int protocol) {
    static std::once_flag forkHandlers;
    std::call_once(forkHandlers,
                   [] { (void)pthread_atfork(lock_before_fork, unlock_in_parent, close_copies_in_child); });
    std::lock_guard<std::mutex> lock(sockets.mutex);
    const int fd = socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) return -1;
    try {
        sockets.fds.push_back(fd);
    } catch (...) {
        close(fd);
        return -1;
    }
    return fd;
}

int close_transfer_socket(int fd) {
    // Closed under the lock too: a fork never sees a socket open but unlisted.
    std::lock_guard<std::mutex> lock(sockets.mutex);
    auto& fds = sockets.fds;
    fds.erase(std::remove(fds.begin(), fds.end(), fd), fds.end());
    if (fds.empty()) std::vector<int>().swap(fds);  // nothing held once no camera runs
    return close(fd);
}
