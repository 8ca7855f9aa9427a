/*
 * Builds board-server messages byte by byte and exchanges them over loopback TCP. The
 * little-endian writers fill a body, message() puts a 16-byte header in front of it, and RawClient
 * sends the result and reads replies back by their length field. Flooder owns a RawClient and a
 * thread that writes to its socket until the destructor raises stop_. A failed connect shows only
 * in ok(), so check that before sending.
 */
#include "raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "wait_until.h"

namespace hsrvtest {

// Low byte first, and bits above 15 are dropped: 0x1234 becomes 34 12.
void le16(Bytes &b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void le32(Bytes &b, uint32_t v) {
  le16(b, v & 0xFFFF);
  le16(b, v >> 16);
}
void le64(Bytes &b, uint64_t v) {
  le32(b, uint32_t(v));
  le32(b, uint32_t(v >> 32));
}
// Throws std::out_of_range when the two bytes are not all there, since at() checks the index.
uint32_t at16(const Bytes &b, size_t off) { return b.at(off) | uint32_t(b.at(off + 1)) << 8; }
uint32_t at32(const Bytes &b, size_t off) { return at16(b, off) | at16(b, off + 2) << 16; }
void pad4(Bytes &b) {
  while (b.size() % 4) b.push_back(0);
}

Bytes message(uint32_t org, uint32_t dst, const Bytes &body) {
  Bytes m;
  le32(m, 0xDEAD5A0F);
  // The length counts the header too: a 6-byte body gives 22.
  le32(m, uint32_t(16 + body.size()));
  le32(m, org);
  le32(m, dst);
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

Bytes server_cmd(uint32_t org, uint32_t cmd, const std::string &data, bool zero) {
  Bytes body;
  le32(body, cmd);
  body.insert(body.end(), data.begin(), data.end());
  if (zero) body.push_back(0);
  return message(org, 0xFE, body);
}

// Entries start on 4-byte boundaries of the message: the body starts at 16.
void vr_read(Bytes &body, uint8_t dev, uint64_t off, uint16_t n) {
  pad4(body);
  body.push_back(dev);
  body.push_back(0x10);
  le16(body, n);
  le64(body, off);
}

// The data is not padded at its end; the next entry's pad4 does that. Five data bytes make a
// 17-byte entry, so three zeros precede the next one. The count field has 16 bits, so data must
// stay below 65536 bytes.
void vr_write(Bytes &body, uint8_t dev, uint64_t off, const Bytes &data) {
  pad4(body);
  body.push_back(dev);
  body.push_back(0x11);
  le16(body, uint16_t(data.size()));
  le64(body, off);
  body.insert(body.end(), data.begin(), data.end());
}

// Connects once the server listens.
RawClient::RawClient(uint16_t port) {
  waitUntil([&] {
    // Each try takes a new socket, because one whose connect failed cannot be relied on for
    // another. fd_ stays -1 until a try succeeds.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
      fd_ = fd;
      return true;
    }
    close(fd);
    return false;
  });
}

RawClient::~RawClient() {
  if (fd_ >= 0) close(fd_);
}

void RawClient::send(const Bytes &b) {
  size_t at = 0;
  while (at < b.size()) {
    // The kernel may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a closed
    // peer into an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, b.data() + at, b.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += size_t(n);
  }
}

Bytes RawClient::recv_upto(size_t n, int timeout_ms, int *reads) {
  Bytes out;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  if (reads) *reads = 0;
  while (out.size() < n) {
    // Recomputed on each pass, so data that trickles in cannot stretch the wait past the deadline.
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0) break;
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) break;
    uint8_t buf[16384];
    ssize_t r = recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    if (reads) ++*reads;
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}

Bytes RawClient::recv_msg(int timeout_ms) {
  hdr_ = recv_upto(16, timeout_ms);
  if (hdr_.size() < 16) return {};
  uint32_t len = at32(hdr_, 4);
  // Checked before the subtraction below, which would wrap around for a length under 16.
  if (len < 16 || len > 16384) return {};
  // The body gets a time-out of its own, so a call can last nearly twice timeout_ms.
  Bytes rest = recv_upto(len - 16, timeout_ms);
  if (rest.size() < len - 16) return {};
  Bytes m = hdr_;
  m.insert(m.end(), rest.begin(), rest.end());
  return m;
}

bool RawClient::closed(int timeout_ms) {
  pollfd p = {fd_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  uint8_t b;
  // An orderly close reads as 0 bytes. If data is waiting instead, this takes one byte of it off
  // the stream.
  return recv(fd_, &b, 1, MSG_DONTWAIT) == 0 || (p.revents & (POLLHUP | POLLERR));
}

Flooder::Flooder(const Bytes &msg, uint16_t port) : client_(port) {
  if (!client_.ok()) return;
  // Whole copies only, so wrapping from the end to the start keeps the message framing: 24-byte
  // messages give 2731 copies, 65544 bytes. msg must not be empty, or the fill loop would never
  // end.
  Bytes burst;
  while (burst.size() < 65536) burst.insert(burst.end(), msg.begin(), msg.end());
  thread_ = std::thread([this, burst] {
    size_t at = 0;
    while (!stop_) {
      ssize_t n = ::send(client_.fd(), burst.data() + at, burst.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent_ += uint64_t(n);
        // A partial send resumes in mid-message at this offset.
        at = (at + size_t(n)) % burst.size();
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return;
      } else {
        pollfd p = {client_.fd(), POLLOUT, 0};
        // The 10 ms limit lets the loop see stop_ even when the peer never drains its socket.
        poll(&p, 1, 10);
      }
    }
  });
}

Flooder::~Flooder() {
  stop_ = true;
  // Joined before the members are destroyed, so the thread never uses a closed descriptor.
  if (thread_.joinable()) thread_.join();
}

uint32_t RawClient::bind(uint32_t board_id) {
  send(server_cmd(0, 2, std::to_string(board_id), true));
  Bytes r = recv_msg();
  // The status is the first word after the 16-byte header; a reply with fewer than two body words
  // counts as failed.
  return r.size() >= 24 ? at32(r, 16) : 0xFFFFFFFF;
}

}  // namespace hsrvtest
