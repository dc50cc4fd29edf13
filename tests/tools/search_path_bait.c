/* A stand-in for a system library, planted in a folder a program is run
   from: loaded, it leaves a file there that says so. */
#include <fcntl.h>
#include <unistd.h>

__attribute__((constructor)) static void leave_a_mark(void) {
    const int fd = open("bait-was-loaded", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) close(fd);
}
