// Value types and constant tables of the depth-processing library.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace QX77R4IppOpencl {

// Common base that lets the value types be printed and deleted through an Object pointer. Its
// virtual functions also mean that the derived types are no aggregates, so the braced entries of
// the tables below go through constructors.
class Object {
public:
    virtual ~Object() = default;
    virtual std::string toString() const;
};

struct PixelFormat : Object {
    // In pixelFormats the code equals the index. A default-built format also has code 0, the code
    // of the first entry; its nbpp of 0 tells the two apart.
    int32_t code = 0;
    // Bits per pixel. A line takes nbpp * width / 8 bytes: 600 pixels of 12 bits need 900.
    uint8_t nbpp = 0;
    uint8_t frame = 0;     // modulation frequencies per depth frame
    uint8_t subframe = 0;  // sub-frames per frequency
    std::string label;

    PixelFormat() = default;
    // The table entries are braced, so a constant that does not fit its uint8_t parameter stops
    // the build instead of being cut.
    PixelFormat(int32_t code, uint8_t nbpp, uint8_t frame, uint8_t subframe, std::string label);
    PixelFormat(const PixelFormat&) = default;
    PixelFormat& operator=(const PixelFormat&) = default;
    std::string toString() const override;
};

// The three numbers are independent public fields: code that changes width or height must set size
// again.
struct Size : Object {
    int32_t width = 0;
    int32_t height = 0;
    int32_t size = 0;  // width * height
    std::string label;

    Size() = default;
    Size(int32_t width, int32_t height, std::string label);
    Size(int32_t width, int32_t height);  // label "<width>x<height>"
    Size(const Size&) = default;
    Size& operator=(const Size&) = default;
    std::string toString() const override;
};

// The explicit constructor keeps a bare integer from turning into an event unnoticed.
struct FrameEvent : Object {
    int32_t event = 0;

    FrameEvent() = default;
    explicit FrameEvent(int32_t event) : event(event) {}
    FrameEvent(const FrameEvent&) = default;
    FrameEvent& operator=(const FrameEvent&) = default;
    std::string toString() const override;
};

// Sensor state decoded from one frame's status lines, completed by the
// kernel chain at the end of a sequence.
struct Metadata {
    uint32_t modelId = 0;
    // Bytes from the start of the frame buffer to the first pixel.
    uint16_t statusLength = 0;
    // Counts from 0 and must stay below the input format's frame value.
    uint8_t frequencyIndex = 0;
    uint16_t frameCounter = 0;
    // Counts from 1 up to the format's subframe value, so the default 0 is no valid position. The
    // last one triggers the work for the whole frequency.
    uint8_t subFrameIndex = 0;
    uint8_t lowBits11A = 0;
    uint16_t windowX = 0;
    uint16_t windowWidth = 0;
    // In pixel rows. Each pixel row is two raw rows, so raw row numbers are offset by twice this
    // value.
    uint16_t windowY = 0;
    // Also in pixel rows: 804 stands for 1608 raw rows.
    uint16_t windowHeight = 0;
    uint32_t modulationFrequency = 0;
    int16_t globalPhaseOffset = 0;
    float sensorTemperature = 0.0f;
    float footerTemperature = 0.0f;
    uint16_t columnPhaseOffsets[6] = {0, 0, 0, 0, 0, 0};
    uint8_t mirrorFlag1 = 0;
    uint8_t mirrorFlag2 = 0;
    float timingValue = 0.0f;
    // From here to binningY the values describe the result, not the sensor: the reference chain
    // fills them in when a sequence completes.
    float maxRange = 0.0f;
    float statistic = 0.0f;
    // Optical centre relative to the window, that is, the configured centre minus windowX.
    float centerX = 0.0f;
    float centerY = 0.0f;
    float lensParameter1 = 0.0f;
    float lensParameter2 = 0.0f;
    float binningX = 0.0f;
    float binningY = 0.0f;
    uint8_t sequenceStart = 0;
    // Nonzero on the sub-frame that ends a depth frame; without it the reference chain stops
    // before unwrapping and writes no outputs.
    uint8_t sequenceComplete = 0;
};

// Copying a frame copies the buffer pointer and shares the metadata record, so a write through one
// copy shows in the other. attachMetadata breaks that sharing for the one frame it is given.
struct Frame : Object {
    std::string stream_id;
    void* buffer = nullptr;  // owned by the caller
    uint64_t offset = 0;
    uint64_t size = 0;
    int32_t flags = 0;
    std::string label;
    std::shared_ptr<Metadata> metadata;

    // With this constructor declared there is no default one, so a vector of frames cannot grow by
    // a plain resize.
    Frame(std::string stream_id, void* buffer, uint64_t offset, uint64_t size, int32_t flags,
          std::string label);
    // Declaring the copy operations leaves the type without move operations: std::move on a frame
    // still copies its strings and adds a metadata reference.
    Frame(const Frame&) = default;
    Frame& operator=(const Frame&) = default;
    std::string toString() const override;
};

// Gives the frame a fresh shared copy of the record, dropping its previous one.
void attachMetadata(Frame& frame, const Metadata& record);

class HardwareAccelerator : public Object {
public:
    std::string vendor;
    std::string name;
    bool is_selected = false;

    HardwareAccelerator() = default;
    HardwareAccelerator(std::string vendor, std::string name, bool is_selected);
    HardwareAccelerator(const HardwareAccelerator&) = default;
    HardwareAccelerator& operator=(const HardwareAccelerator&) = default;
    std::string toString() const override;
};

// Constant tables. Inline variables are initialised before any variable of a
// translation unit that includes this header, so other tables may copy them.
inline const PixelFormat pixelFormats[26] = {
    {0, 16, 1, 3, "MFM_1F_3D_RAW16P"},   {1, 16, 2, 3, "MFM_2F_3D_RAW16P"},
    {2, 16, 3, 3, "MFM_3F_3D_RAW16P"},   {3, 12, 1, 3, "MFM_1F_3D_RAW12"},
    {4, 12, 2, 3, "MFM_2F_3D_RAW12"},    {5, 12, 3, 3, "MFM_3F_3D_RAW12"},
    {6, 16, 1, 3, "SFM_1F_3D_RAW16P"},   {7, 16, 2, 3, "SFM_2F_3D_RAW16P"},
    {8, 16, 3, 3, "SFM_3F_3D_RAW16P"},   {9, 12, 1, 3, "SFM_1F_3D_RAW12"},
    {10, 12, 2, 3, "SFM_2F_3D_RAW12"},   {11, 12, 3, 3, "SFM_3F_3D_RAW12"},
    {12, 32, 1, 1, "INPHASE_1F_32"},     {13, 32, 2, 1, "INPHASE_2F_32"},
    {14, 32, 3, 1, "INPHASE_3F_32"},     {15, 32, 1, 1, "QUADRATURE_1F_32"},
    {16, 32, 2, 1, "QUADRATURE_2F_32"},  {17, 32, 3, 1, "QUADRATURE_3F_32"},
    {18, 32, 1, 1, "AMBIENT_32"},        {19, 32, 1, 1, "AMPLITUDE_32"},
    {20, 32, 1, 1, "CONFIDENCE_32"},     {21, 16, 1, 1, "DEPTH_RAW16"},
    {22, 16, 1, 1, "DEPTH_16"},          {23, 16, 1, 1, "POINT_CLOUD"},
    {24, 16, 1, 1, "ANDROID_DEPTH"},     {25, 128, 1, 1, "ANDROID_POINT_CLOUD"},
};
// These names are references into the table, not copies. An entry inserted in the middle would
// shift the later aliases to other formats and break the match of code and index.
inline const PixelFormat& MFM_1F_3D_RAW16P = pixelFormats[0];
inline const PixelFormat& MFM_2F_3D_RAW16P = pixelFormats[1];
inline const PixelFormat& MFM_3F_3D_RAW16P = pixelFormats[2];
inline const PixelFormat& MFM_1F_3D_RAW12 = pixelFormats[3];
inline const PixelFormat& MFM_2F_3D_RAW12 = pixelFormats[4];
inline const PixelFormat& MFM_3F_3D_RAW12 = pixelFormats[5];
inline const PixelFormat& SFM_1F_3D_RAW16P = pixelFormats[6];
inline const PixelFormat& SFM_2F_3D_RAW16P = pixelFormats[7];
inline const PixelFormat& SFM_3F_3D_RAW16P = pixelFormats[8];
inline const PixelFormat& SFM_1F_3D_RAW12 = pixelFormats[9];
inline const PixelFormat& SFM_2F_3D_RAW12 = pixelFormats[10];
inline const PixelFormat& SFM_3F_3D_RAW12 = pixelFormats[11];
inline const PixelFormat& INPHASE_1F_32 = pixelFormats[12];
inline const PixelFormat& INPHASE_2F_32 = pixelFormats[13];
inline const PixelFormat& INPHASE_3F_32 = pixelFormats[14];
inline const PixelFormat& QUADRATURE_1F_32 = pixelFormats[15];
inline const PixelFormat& QUADRATURE_2F_32 = pixelFormats[16];
inline const PixelFormat& QUADRATURE_3F_32 = pixelFormats[17];
inline const PixelFormat& AMBIENT_32 = pixelFormats[18];
inline const PixelFormat& AMPLITUDE_32 = pixelFormats[19];
inline const PixelFormat& CONFIDENCE_32 = pixelFormats[20];
inline const PixelFormat& DEPTH_RAW16 = pixelFormats[21];
// Depth in the low 13 bits, a confidence of 0 to 7 in the top three.
inline const PixelFormat& DEPTH_16 = pixelFormats[22];
inline const PixelFormat& POINT_CLOUD = pixelFormats[23];
inline const PixelFormat& ANDROID_DEPTH = pixelFormats[24];
// Four 32-bit floats per pixel, 16 bytes: x, y, z and confidence.
inline const PixelFormat& ANDROID_POINT_CLOUD = pixelFormats[25];

// Sorted by label as text, not by dimension, so W150xH201 comes before W24xH24; a position says
// nothing about how large an entry is.
inline const Size sizes[14] = {
    {0, 0, "ANY_SIZE"},       {150, 201, "W150xH201"},   {24, 24, "W24xH24"},
    {25, 33, "W25xH33"},      {300, 402, "W300xH402"},   {336, 402, "W336xH402"},
    {37, 50, "W37xH50"},      {480, 640, "W480xH640"},   {600, 1614, "W600xH1614"},
    {600, 804, "W600xH804"},  {640, 480, "W640xH480"},   {672, 1613, "W672xH1613"},
    {672, 804, "W672xH804"},  {75, 100, "W75xH100"},
};
inline const Size& ANY_SIZE = sizes[0];
inline const Size& W150xH201 = sizes[1];
inline const Size& W24xH24 = sizes[2];
inline const Size& W25xH33 = sizes[3];
inline const Size& W300xH402 = sizes[4];
inline const Size& W336xH402 = sizes[5];
inline const Size& W37xH50 = sizes[6];
inline const Size& W480xH640 = sizes[7];
// A raw input size: six lines that are not pixels plus 2 * 804 raw rows, which give an image of
// 600 by 804.
inline const Size& W600xH1614 = sizes[8];
inline const Size& W600xH804 = sizes[9];
inline const Size& W640xH480 = sizes[10];
inline const Size& W672xH1613 = sizes[11];
inline const Size& W672xH804 = sizes[12];
inline const Size& W75xH100 = sizes[13];

// Names of the images the library exchanges (the stream ids of frames).
inline const std::string IMAGE_AMBIENT = "Ambient";
inline const std::string IMAGE_AMPLITUDE = "Amplitude";
inline const std::string IMAGE_CONFIDENCE = "Confidence";
// Output streams are matched by exact, case-sensitive text.
inline const std::string IMAGE_DEPTH = "Depth";
inline const std::string IMAGE_INPHASE = "Inphase";
inline const std::string IMAGE_QUADRATURE = "Quadrature";
inline const std::string IMAGE_RAW = "Raw";

// Frame events: where a raw sub-frame stands in its depth frame.
inline const FrameEvent FRAME_IN_SEQUENCE{0};
inline const FrameEvent FRAME_RESTART{1};
inline const FrameEvent FRAME_OUT_OF_SEQUENCE{2};
inline const FrameEvent FRAME_SEQUENCE_START{3};
inline const FrameEvent FRAME_SEQUENCE_COMPLETE{4};

}  // namespace QX77R4IppOpencl
