#include "status_block.h"

#include <cassert>

namespace qzr::framegen {

void StatusBlockWriter::beginLine(uint8_t startByte) {
    lineStart_ = bytes_.size();
    bytes_.push_back(startByte);
}

void StatusBlockWriter::element(uint8_t tagByte, uint8_t value) {
    bytes_.push_back(tagByte);
    bytes_.push_back(tag::kPad);
    bytes_.push_back(value);
}

void StatusBlockWriter::address(uint16_t address) {
    element(tag::kAddressHigh, static_cast<uint8_t>(address >> 8));
    element(tag::kAddressLow, static_cast<uint8_t>(address & 0xFF));
}

void StatusBlockWriter::data(const uint8_t* values, size_t count) {
    for (size_t i = 0; i < count; ++i) element(tag::kData, values[i]);
}

void StatusBlockWriter::tagOnly(uint8_t tagByte) {
    bytes_.push_back(tagByte);
    bytes_.push_back(tag::kPad);
}

void StatusBlockWriter::endLine(size_t length) {
    if (length == 0) length = bytesPerLine_;
    size_t used = bytes_.size() - lineStart_;
    assert(used + 2 <= length);
    // The line closes with an end tag and pad whose value position is the next line's
    // first byte; fillers (two bytes) make the rest a multiple of three.
    size_t rest = (length - used - 2) % 3;
    for (size_t i = 0; i < (rest == 0 ? 0 : rest == 2 ? 1 : 2); ++i) filler();
    while (bytes_.size() - lineStart_ + 2 < length) element(tag::kEnd, tag::kEnd);
    bytes_.push_back(tag::kEnd);
    bytes_.push_back(tag::kPad);
    assert(bytes_.size() - lineStart_ == length);
}

}  // namespace qzr::framegen
