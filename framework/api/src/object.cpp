/*
 * Builds the log text of the basic value types: textHead gives the type name and the object's
 * address, and each toString here that has fields to show appends them to it.
 */
#include "object.h"

#include <cstdint>
#include <sstream>
#include <utility>

#include "hardware_accelerator.h"
#include "size.h"

std::string Object::toString() const { return std::string(); }

// Uses a stream of its own because std::hex stays in force, and would turn the callers' numbers
// hexadecimal too.
std::string Object::textHead(const char* typeName) const {
    std::ostringstream out;
    out << typeName << "@0x" << std::hex << reinterpret_cast<uintptr_t>(this);
    return out.str();
}

// The size field is the pixel count, not bytes: 600 by 804 gives 482400.
Size::Size(uint32_t width, uint32_t height, std::string label)
    : width(width), height(height), size(width * height), label(std::move(label)) {}

std::string Size::toString() const {
    std::ostringstream out;
    out << textHead("Size") << "{width:" << width << ", height:" << height << ", size:" << size
        << "}";
    return out.str();
}

HardwareAccelerator::HardwareAccelerator(std::string vendor, std::string name, bool is_selected)
    : vendor(std::move(vendor)), name(std::move(name)), is_selected(is_selected) {}

std::string HardwareAccelerator::toString() const {
    std::ostringstream out;
    out << textHead("HardwareAccelerator") << "{vendor: " << vendor << ", name: " << name
        << ", is_selected: " << int(is_selected) << " }";
    return out.str();
}
