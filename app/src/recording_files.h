// Recording files: each recorded frame is one set of image files, the depth
// image as a 16-bit PGM whose comment block carries the recording header, the
// float images (ambient, amplitude, confidence, in-phase, quadrature) as PFM.
//
// Everything a person or another program reads is written and parsed in the C
// locale, whatever locale the application runs in. Files are untrusted when
// read back: every size is checked against the data before it is used.
#pragma once

#include <QByteArray>
#include <QSize>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cframedata.h"

class QIODevice;
namespace fileio {
class NewFile;
}

// What a frame is recorded with: the recording settings, and the display
// settings that its header keeps, as they were when the frame was recorded.
struct RecordingSettings {
    QString dir = "Records/User";
    QString basename = "record";
    bool useTimestamp = true;  // name files by InsertionTime, else by serial
    bool recordIQ = false;     // also the in-phase and quadrature buffers
    double exposureMs = 0.0;
    double confidence = 0.0;
    int32_t minDistanceLevel = 0;
    int32_t maxDistanceLevel = 32768;
};

// <dir>/<basename>_<number>_<component>
QString recordingFileName(const RecordingSettings& settings, uint64_t number,
                          const QString& component);

// Empty when every file of a frame numbered `number` can have its name in the
// settings' folder; else why not: the base name makes names longer than the
// folder's file system allows (its limit said). The components are those
// every frame has unless others are given.
QString recordingNameTooLong(const RecordingSettings& settings, uint64_t number,
                             const QStringList& components = {"ambient.pfm", "amplitude.pfm",
                                                              "confidence.pfm", "depth.pgm"});

// Empty when every file that any frame of a recording with these settings can
// write has a name the folder's file system allows: the largest frame number
// with the longest component name. Else why not, as recordingNameTooLong says.
QString recordingBaseNameTooLong(const RecordingSettings& settings);

// Appends the 19 lines of the recording header to the frame's header text.
void buildRecordHeader(CFrameData& frame, const RecordingSettings& settings);

// The PFM scale of a recorded float image: the integer part of
// 2^(log2(xScale) + 12) - 1, the exponent in single precision (4095 for an
// xScale of 1, 8191 for 2); -1 when xScale gives no positive number.
int recordingPfmScale(float xScale);

// Writes one component file of the frame with its image size: ".pgm" as the
// depth image with the header as comment, ".pfm" as floats, anything else as
// raw bytes. 0, or -1 after logging why (also put into *failure when given).
// Never writes over a file that is there; with `held`, the complete file
// stays unnamed in it (publishTogether).
int writeFrameComponent(const CFrameData& frame, const QString& path, const void* data,
                        size_t byteCount, std::string* failure = nullptr,
                        fileio::NewFile* held = nullptr);

// Builds the header and writes every component of the frame, one task per
// component on the global thread pool; never more samples than the frame's
// images hold. The frame's files all take their names once every one of them
// is complete, or none is left. The files are numbered by the frame's InsertionTime or serial,
// moved on past the numbers of the recordings already in the folder (logged):
// no file that is there is ever replaced. Returns the sum of the component
// results; when it is not 0, logs "Cannot record Frame ID: <serial>" and puts
// the first failure's text into *failure when given.
int recordFrameFiles(CFrameData& frame, const RecordingSettings& settings,
                     QString* failure = nullptr);

// Removes what writers killed while writing left (the hidden temporaries of
// processes that no longer run, fileio::RemoveStaleTemporaries) from the
// folders and every recording folder (the sub-folders of "Records"); each
// file removed is logged.
void removeStaleTemporaries(const QStringList& folders);

// Image memory of a recording read back (alignedAlloc, 1024-byte alignment).
struct AlignedFreer {
    void operator()(void* block) const;
};
template <typename T>
using AlignedImage = std::unique_ptr<T, AlignedFreer>;
constexpr uint64_t kRecordingAlignment = 1024;

// Largest image a recording may describe: both sides and the sample count.
constexpr int32_t kMaxRecordedSide = 16384;
constexpr int64_t kMaxRecordedSamples = 16 * 1024 * 1024;
// Largest comment block read from one file.
constexpr int kMaxCommentBytes = 64 * 1024;

// Reads the lines at the device's position that begin with '#' (each with its
// line end) and appends them to the text when one is given. False when they
// exceed kMaxCommentBytes.
bool readCommentLines(QIODevice& device, QByteArray* text);

// A depth PGM ("P5", 16-bit samples): the samples in host order, the comment
// lines (when asked for) and the image size. Returns width x height, or -1
// after logging why the file is refused (`name` names it in the message).
int32_t readPGM(QIODevice& device, const QString& name, AlignedImage<uint16_t>* samples,
                QByteArray* comment, QSize* size);
int32_t readPGM(const QString& path, AlignedImage<uint16_t>* samples, QByteArray* comment,
                QSize* size);

// A float PFM ("Pf", big-endian whatever the scale's sign): the samples in host
// order and the image size. Returns width x height, or -1 after logging why.
int32_t readPFM(QIODevice& device, const QString& name, AlignedImage<float>* samples,
                QSize* size);
int32_t readPFM(const QString& path, AlignedImage<float>* samples, QSize* size);

// The values of a recording header. Only text that holds "# Recorded from
// Ovidex" is parsed; a key that is absent leaves its value at the default.
struct RecordHeader {
    bool recorded = false;
    uint64_t insertionTime = 0;
    uint32_t durationInMs = 0;
    std::optional<double> confidence;
    std::optional<int32_t> minDistanceLevel, maxDistanceLevel;
    int32_t width = 0, height = 0, orientation = 0, temperature = 0;
    bool isZCompensated = false;
    float dmax_mm = 0, xCenter = 0, yCenter = 0, focal = 0, alpha = 0, xScale = 0, yScale = 0;
};

// Parses the header in the 8-bit text it was read as (keys are searched and
// numbers read in the same bytes). A missing timing key, a number that does
// not parse or one outside its field's range is logged and left at its default.
RecordHeader parseRecordHeaderText(const QByteArray& text);

// The frame's fields that the header carries.
void applyRecordHeader(const RecordHeader& header, CFrameData& frame);

// Reads the four images of the recorded frame <base>_depth.pgm,
// <base>_ambient.pfm, <base>_amplitude.pfm and <base>_confidence.pfm into the
// (empty) frame: images, sample count, their size (imageWidth, imageHeight)
// and the depth file's comment as header text. False, with the frame
// unchanged, when a file is refused or its size differs from the depth image's.
bool readRecordedImages(const QString& base, CFrameData& frame, QSize* size);
