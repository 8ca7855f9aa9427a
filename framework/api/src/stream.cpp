/*
 * Describes what a camera stream can deliver and how it is configured: pixel formats, the sizes
 * offered for each format, and the configuration in use. The types mostly hold data; lookups that
 * find nothing return a default value instead of failing, and the toString methods build on each
 * other for the logs.
 */
#include "stream.h"

#include <sstream>
#include <utility>

namespace TofFramework {
namespace Stream {

PixelFormat::PixelFormat(uint32_t code, uint8_t nbpp, uint8_t frame, uint8_t subframe,
                         std::string label)
    : code(code), nbpp(nbpp), frame(frame), subframe(subframe), label(std::move(label)) {}

std::string PixelFormat::toString() const {
    std::ostringstream out;
    // The 8-bit fields are widened to unsigned because a stream would print a uint8_t as a
    // character: 12 would come out as a form feed.
    out << textHead("PixelFormat") << "{code:" << code << ", nbpp:" << unsigned(nbpp)
        << ", frame:" << unsigned(frame) << ", subframe:" << unsigned(subframe)
        << ", label:" << label << "}";
    return out.str();
}

StreamProfile::StreamProfile(int32_t id, std::string description)
    : id(id), description(std::move(description)) {}

std::string StreamProfile::toString() const {
    return textHead("StreamProfile") + "{id:" + std::to_string(id) +
           ", description:" + description + "}";
}

StreamInfo::StreamInfo(std::string name, std::vector<PixelFormat> formats, SizeMap sizes)
    : name(std::move(name)), formats(std::move(formats)), sizes(std::move(sizes)) {}

// Looks up with find rather than operator[], which would insert an entry and could not be used in
// a const method. An absent key gives an empty string, so callers can't tell it from a property
// stored as one.
PropertyValue StreamInfo::getProperty(uint8_t key) const {
    auto it = properties.find(key);
    return it == properties.end() ? PropertyValue(std::string()) : it->second;
}

std::string StreamInfo::toString() const { return textHead("StreamInfo") + "{name:" + name + "}"; }

std::string StreamConfig::toString() const {
    return textHead("StreamConfig") + "{" + pixelFormat.toString() +
           ", m_buffer_count:" + std::to_string(m_buffer_count) + ", " + size.toString() +
           ", m_is_active:" + std::to_string(int(m_is_active)) + "}";
}

Stream::Stream(int32_t owner_id, StreamProfile profile, std::string name,
               std::vector<PixelFormat> formats, SizeMap sizes, bool is_downscalable)
    : profile(std::move(profile)),
      formats(std::move(formats)),
      sizes(std::move(sizes)),
      name(std::move(name)),
      owner_id(owner_id),
      is_downscalable(is_downscalable) {}

// Picks the size with the greatest width, whatever its height. An unknown format, or one with no
// sizes, gives a default Size.
Size Stream::sizeFor(const PixelFormat& format) const {
    auto it = sizes.find(format);
    if (it == sizes.end() || it->second.empty()) return Size();
    const Size* widest = &it->second.front();
    for (const Size& s : it->second)
        if (s.width > widest->width) widest = &s;
    return *widest;
}

std::string Stream::toString() const {
    return textHead("Stream") + "{ name:" + name + ", " + config.toString() +
           ", is_active:" + std::to_string(int(is_active)) +
           ", is_configured:" + std::to_string(int(is_configured)) +
           ", owner_id: " + std::to_string(owner_id) +
           ", is_downscalable: " + std::to_string(int(is_downscalable)) + " }";
}

}  // namespace Stream
}  // namespace TofFramework
