// Writer of the sensor's embedded status lines: each line starts with 0x0A and
// carries (tag, 0x55, value) elements; the 0x55 byte sits where RAW12 packing puts
// the low bits of the two bytes before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qzr::framegen {

namespace tag {
constexpr uint8_t kLineStart = 0x0A;
constexpr uint8_t kAddressHigh = 0xAA;
constexpr uint8_t kAddressLow = 0xA5;
constexpr uint8_t kData = 0x5A;
constexpr uint8_t kFiller = 0x55;
constexpr uint8_t kEnd = 0x07;
constexpr uint8_t kPad = 0x55;
}  // namespace tag

class StatusBlockWriter {
public:
    explicit StatusBlockWriter(size_t bytesPerLine) : bytesPerLine_(bytesPerLine) {}

    void beginLine(uint8_t startByte = tag::kLineStart);
    void address(uint16_t address);
    void data(const uint8_t* values, size_t count);
    void element(uint8_t tagByte, uint8_t value);
    void filler() { tagOnly(tag::kFiller); }  // the address moves on by one
    void tagOnly(uint8_t tagByte);  // a tag and its pad, no value
    // Ends the line so that a reader finds exactly `length` bytes in it (0: bytes per
    // line): an end code, then end codes continued by 0x07 up to the line's last two
    // bytes, whose look-ahead value is the next line's first byte.
    void endLine(size_t length = 0);

    void clear() { bytes_.clear(); }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    size_t bytesPerLine_;
    size_t lineStart_ = 0;
    std::vector<uint8_t> bytes_;
};

}  // namespace qzr::framegen
