// A bare TCP client for the server tests, with messages written out by hand:
// it shares nothing with the host libraries' codec.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace hsrvtest {

using Bytes = std::vector<uint8_t>;

void le16(Bytes &b, uint32_t v);
void le32(Bytes &b, uint32_t v);
void le64(Bytes &b, uint64_t v);
uint32_t at16(const Bytes &b, size_t off);
uint32_t at32(const Bytes &b, size_t off);
void pad4(Bytes &b);

// Message of header + body with len filled in.
Bytes message(uint32_t org, uint32_t dst, const Bytes &body);
// Board-server command; data follows the command word.
Bytes server_cmd(uint32_t org, uint32_t cmd, const std::string &data = "", bool zero = false);
// Virtual-register entries (64-bit offset forms 0x10 read, 0x11 write).
void vr_read(Bytes &body, uint8_t dev, uint64_t off, uint16_t n);
void vr_write(Bytes &body, uint8_t dev, uint64_t off, const Bytes &data);

class RawClient {
 public:
  explicit RawClient(uint16_t port = 4012);
  ~RawClient();
  bool ok() const { return fd_ >= 0; }
  void send(const Bytes &b);
  // One whole message by its len field (at most 16384), or empty on time-out,
  // close, or a len outside 16..16384 (then the 16 header bytes are kept in
  // last_header()).
  Bytes recv_msg(int timeout_ms = 30000);
  // Whatever arrives within timeout_ms, up to n bytes; reads counts the
  // socket reads it took.
  Bytes recv_upto(size_t n, int timeout_ms, int *reads = nullptr);
  // True when the server closes the connection within timeout_ms.
  bool closed(int timeout_ms = 30000);
  const Bytes &last_header() const { return hdr_; }
  // Enumerates and binds to board id; returns the bind status.
  uint32_t bind(uint32_t board_id);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  Bytes hdr_;
};

// A client that sends one message over and over from a thread of its own and
// never reads a reply.
class Flooder {
 public:
  explicit Flooder(const Bytes &msg, uint16_t port = 4012);
  ~Flooder();  // stops sending and closes
  bool ok() const { return client_.ok(); }
  uint64_t sent() const { return sent_.load(); }

 private:
  RawClient client_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0};
  std::thread thread_;
};

}  // namespace hsrvtest
