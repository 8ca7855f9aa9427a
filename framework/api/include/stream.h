// Stream descriptions, configurations, profiles and pixel formats, with the
// framework's tables of profiles and formats.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "object.h"
#include "size.h"

namespace TofFramework {
namespace Stream {

// Two formats are the same format when their codes are equal; maps keyed by
// format order them by code.
struct PixelFormat : Object {
    uint32_t code = 0;     // row of the format table
    uint8_t nbpp = 0;      // bits per pixel
    uint8_t frame = 0;     // modulation frequencies per depth frame
    uint8_t subframe = 0;  // sub-frames per frequency
    std::string label;

    PixelFormat() = default;
    PixelFormat(uint32_t code, uint8_t nbpp, uint8_t frame, uint8_t subframe, std::string label);
    std::string toString() const override;

    bool operator==(const PixelFormat& other) const { return code == other.code; }
    bool operator!=(const PixelFormat& other) const { return code != other.code; }
    bool operator<(const PixelFormat& other) const { return code < other.code; }
};

// Profiles are compared by id.
struct StreamProfile : Object {
    int32_t id = 0;
    std::string description;

    StreamProfile() = default;
    StreamProfile(int32_t id, std::string description);
    std::string toString() const override;

    bool operator==(const StreamProfile& other) const { return id == other.id; }
    bool operator!=(const StreamProfile& other) const { return id != other.id; }
};

using SizeMap = std::map<PixelFormat, std::vector<Size>>;
using PropertyValue = std::variant<int32_t, std::string>;

// What one stream offers.
struct StreamInfo : Object {
    std::string name;
    std::vector<PixelFormat> formats;  // in the order the offering side added them
    SizeMap sizes;                     // sizes offered for each format
    // Key 0 of the processing's input stream: byte alignment of raw image memory.
    std::map<uint8_t, PropertyValue> properties;

    StreamInfo() = default;
    StreamInfo(std::string name, std::vector<PixelFormat> formats, SizeMap sizes);
    // A copy of the value under the key, or an empty text when the key is absent.
    PropertyValue getProperty(uint8_t key) const;
    std::string toString() const override;
};

struct Stream;

// The chosen configuration of one stream.
struct StreamConfig : Object {
    StreamProfile profile;
    PixelFormat pixelFormat;
    int32_t m_buffer_count = 0;  // buffers the stream needs per request
    Size size;
    Stream* stream = nullptr;  // not owned
    SizeMap sizes;             // the stream's sizes when the configuration was generated
    bool m_is_active = false;  // the stream's buffers count for request completion
    bool is_downscalable = false;

    PixelFormat getPixelFormat() const { return pixelFormat; }
    Size getSize() const { return size; }
    std::string toString() const override;
};

// One stream of a camera. owner_id 0: produced by the camera device;
// 1: produced by the processing.
struct Stream : Object {
    StreamConfig config;
    StreamProfile profile;
    std::vector<PixelFormat> formats;
    SizeMap sizes;
    std::string name;
    bool is_active = false;
    bool is_configured = false;
    int32_t owner_id = 0;
    bool is_downscalable = false;

    Stream(int32_t owner_id, StreamProfile profile, std::string name,
           std::vector<PixelFormat> formats, SizeMap sizes, bool is_downscalable);

    SizeMap getSizes() const { return sizes; }
    // The widest size offered for the format (the earlier one of equal widths);
    // a 0 x 0 size without label when the stream does not offer the format.
    Size sizeFor(const PixelFormat& format) const;
    std::string toString() const override;
};

// One entry of a processing configuration's input and output lists.
struct StreamFormatInfo {
    std::string name;
    PixelFormat pixelFormat;
    Size size;
};

// Operating profiles in the order the camera offers them (clients index this list).
inline const StreamProfile streamProfiles[6] = {
    {0, "1F short range"},        {1, "2F mid range"},
    {4, "2F mid range high fps"}, {2, "3F mid range"},
    {5, "3F mid range high fps"}, {3, "3F long range"},
};

// The in-phase, quadrature, ambient, amplitude and confidence formats carry
// 32-bit float samples although their labels say RAW16.
inline const PixelFormat pixelFormats[18] = {
    {0, 16, 1, 3, "PX_FMT_CODE_3DRAW_6BINS_2xH_YTAPS_RAW16"},
    {1, 16, 2, 3, "PX_FMT_CODE_3DRAW_6BINS_2xH_YTAPS_RAW16_2F"},
    {2, 16, 3, 3, "PX_FMT_CODE_3DRAW_6BINS_2xH_YTAPS_RAW16_3F"},
    {3, 12, 1, 3, "PX_FMT_CODE_3DRAW_6BINS_2xH_YTAPS_RAW12P"},
    {4, 12, 2, 3, "PX_FMT_CODE_3DRAW_6BINS_2xH_YTAPS_RAW12P_2F"},
    {5, 12, 3, 3, "PX_FMT_CODE_3DRAW_6BINS_2xH_YTAPS_RAW12P_3F"},
    {6, 32, 1, 1, "PX_FMT_INPHASE_1F_RAW16"},
    {7, 32, 2, 1, "PX_FMT_INPHASE_2F_RAW16"},
    {8, 32, 3, 1, "PX_FMT_INPHASE_3F_RAW16"},
    {9, 32, 1, 1, "PX_FMT_QUADRATURE_1F_RAW16"},
    {10, 32, 2, 1, "PX_FMT_QUADRATURE_2F_RAW16"},
    {11, 32, 3, 1, "PX_FMT_QUADRATURE_3F_RAW16"},
    {12, 32, 1, 1, "PX_FMT_AMBIENT_RAW16"},
    {13, 32, 1, 1, "PX_FMT_AMPLITUDE_RAW16"},
    {14, 32, 1, 1, "PX_FMT_CONFIDENCE_RAW16"},
    {15, 16, 1, 1, "PX_FMT_DEPTH_RAW16"},
    {16, 16, 1, 1, "PX_FMT_DEPTH16"},
    {17, 16, 1, 1, "PX_FMT_POINT_CLOUD"},
};
inline const PixelFormat& PX_FMT_CODE_3DRAW_6BINS_2xH_YTAPS_RAW16 = pixelFormats[0];
inline const PixelFormat& PX_FMT_CODE_3DRAW_6BINS_2xH_YTAPS_RAW16_2F = pixelFormats[1];
inline const PixelFormat& PX_FMT_CODE_3DRAW_6BINS_2xH_YTAPS_RAW16_3F = pixelFormats[2];
inline const PixelFormat& PX_FMT_CODE_3DRAW_6BINS_2xH_YTAPS_RAW12P = pixelFormats[3];
inline const PixelFormat& PX_FMT_CODE_3DRAW_6BINS_2xH_YTAPS_RAW12P_2F = pixelFormats[4];
inline const PixelFormat& PX_FMT_CODE_3DRAW_6BINS_2xH_YTAPS_RAW12P_3F = pixelFormats[5];
inline const PixelFormat& PX_FMT_INPHASE_1F_RAW16 = pixelFormats[6];
inline const PixelFormat& PX_FMT_INPHASE_2F_RAW16 = pixelFormats[7];
inline const PixelFormat& PX_FMT_INPHASE_3F_RAW16 = pixelFormats[8];
inline const PixelFormat& PX_FMT_QUADRATURE_1F_RAW16 = pixelFormats[9];
inline const PixelFormat& PX_FMT_QUADRATURE_2F_RAW16 = pixelFormats[10];
inline const PixelFormat& PX_FMT_QUADRATURE_3F_RAW16 = pixelFormats[11];
inline const PixelFormat& PX_FMT_AMBIENT_RAW16 = pixelFormats[12];
inline const PixelFormat& PX_FMT_AMPLITUDE_RAW16 = pixelFormats[13];
inline const PixelFormat& PX_FMT_CONFIDENCE_RAW16 = pixelFormats[14];
inline const PixelFormat& PX_FMT_DEPTH_RAW16 = pixelFormats[15];
inline const PixelFormat& PX_FMT_DEPTH16 = pixelFormats[16];
inline const PixelFormat& PX_FMT_POINT_CLOUD = pixelFormats[17];

}  // namespace Stream
}  // namespace TofFramework
