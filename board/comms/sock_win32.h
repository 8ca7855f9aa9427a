// Socket layer of the board-server client (BSD sockets on the loopback).
#pragma once

#include <stddef.h>

int sock_init(void);
int sock_fini(void);
void sock_perror(const char *txt);
int sock_set_rd_timeout(int fd, int ms);
int sock_set_keepalive(int fd, int on);
// Writes all len bytes (a short write continues where it stopped); never
// raises SIGPIPE. 0 on success, else the errno of the failed write.
int sock_send_all(int fd, const void *buf, size_t len, int timeout_ms);
// Waits until fd is readable or the time-out passes: 1 readable, 0 time-out,
// -1 error.
int sock_wait_readable(int fd, int timeout_ms);
// Ends the stream in both directions; wakes a thread blocked in recv().
void sock_shutdown(int fd);
void sock_close(int fd);
