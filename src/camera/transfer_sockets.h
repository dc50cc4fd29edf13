// The sockets of every camera transfer in this process. A child of a fork
// gets copies of them but none of the transfer threads that use them: it
// closes its copies at once, so the connections stay the parent's alone (a
// server sees a stream end when the parent ends it, or exits, whatever the
// children do).
#pragma once

// socket() with SOCK_CLOEXEC, listed; -1 when it fails.
int open_transfer_socket(int family, int type, int protocol);

// Takes the socket off the list and closes it; close's result.
int close_transfer_socket(int fd);
