/*
 * Writes recorded frames as sets of image files and reads them back. When recording, a frame gets
 * its text header and a file number unused in the folder, its images are written on the global
 * pool under no name, and they take their names together only if all succeeded. When reading, each
 * file is opened only if it is regular and small enough, its text lines are checked before memory
 * is taken for the samples, and a refusal is logged and returned as -1. The header travels as
 * comment lines of the depth image. Numbers in use are shared by the whole process under one
 * mutex.
 */
#include "recording_files.h"

#include <QCalendar>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QLocale>
#include <QtEndian>
#include <glog/logging.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cfloat>
#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "aligned_memory.h"
#include "file_reader.h"
#include "folder_combo_boxes.h"
#include "global_pool.h"
#include "regular_file.h"

using QX77R4IppOpencl::alignedAlloc;
using QX77R4IppOpencl::alignedFree;

namespace {

// Written as the maximum value of the depth images; readPGM takes 256 to 65535, so it must stay
// within that.
constexpr int kDepthMaxValue = 8191;
// The four images of every frame and up to 15 in-phase and quadrature ones.
// recordingBaseNameTooLong derives its longest name from this number too.
constexpr int kMaxComponents = 19;
constexpr int kMaxShortLine = 64;  // size, maximum-value and scale lines
// Largest image files read: magic, comments, two short lines and the samples.
constexpr uint64_t kMaxHeadBytes = 3 + kMaxCommentBytes + 2 * (kMaxShortLine + 1);
// A depth sample takes two bytes, a PFM sample four. A larger file is refused at opening, before
// any of it is parsed.
constexpr uint64_t kMaxPgmBytes = kMaxHeadBytes + 2 * uint64_t(kMaxRecordedSamples);
constexpr uint64_t kMaxPfmBytes = kMaxHeadBytes + 4 * uint64_t(kMaxRecordedSamples);

// ---- Writing -----------------------------------------------------------

QByteArray fixed3(double value) { return QByteArray::number(value, 'f', 3); }
// Here digits counts significant digits, not decimals: 0.1234567 with 6 gives 0.123457. The
// decimal point does not depend on the locale, so parseWhole can read it back.
QByteArray general(double value, int digits) { return QByteArray::number(value, 'g', digits); }

// The numbers that name recorded frames. A frame's own number (InsertionTime
// or serial) restarts with the program and the machine; moved on past the
// numbers of the recordings already in the folder, a new take never writes
// over an earlier one and plays after it. A name still taken (a file put there
// meanwhile, or two frames of one millisecond) gives the next free number.
class FrameNumbers {
public:
    // One instance for the process: frames recorded at the same time must see each other's
    // numbers, and an offset once found must hold for the rest of the take.
    static FrameNumbers& instance() {
        static FrameNumbers numbers;
        return numbers;
    }

    // The number for the frame's components, held until release(); nullopt
    // (logged) when none is free.
    std::optional<uint64_t> reserve(const RecordingSettings& settings, uint64_t own,
                                    const QStringList& components, int32_t serial, std::string* why) {
        // Must build names just as recordingFileName does, or the search for a free number would
        // test other files than the ones written.
        const QString stem = settings.dir + "/" + settings.basename + "_";
        // Held over the folder scan and the search, so that two frames cannot settle on the same
        // number.
        std::lock_guard<std::mutex> lock(mutex_);
        const QString key = seriesKey(settings);
        auto found = series_.find(key);
        // The folder is scanned only for the first frame of a series. Later frames add the same
        // offset, which keeps the distances between their own numbers.
        if (found == series_.end()) {
            found = series_.emplace(key, Series()).first;
            found->second.offset = offsetPast(settings, own);
        }
        Series& series = found->second;
        const uint64_t first = own + series.offset;
        // Never free whatever the number: said as what it is.
        const QString tooLong = recordingNameTooLong(settings, first, components);
        if (!tooLong.isEmpty()) {
            *why = tooLong.toStdString();
            LOG(ERROR) << "Cannot record frame " << uint32_t(serial) << ": " << *why;
            return std::nullopt;
        }
        uint64_t number = first;
        for (int tries = 0;; ++tries, ++number) {
            // Tries first to first + 999. A number below the frame's own means that the 64-bit sum
            // or count has wrapped round to 0, which would lead back among old recordings.
            if (tries == kMaxTries || number < own) {
                LOG(ERROR) << "No free file number for frame " << uint32_t(serial) << " from "
                           << (stem + QString::number(first)).toStdString() << "_* on";
                *why = "no free file number for frame " + std::to_string(uint32_t(serial)) + " in " +
                       settings.dir.toStdString();
                return std::nullopt;
            }
            // Both tests are needed: files being written have no name in the folder yet, so only
            // inFlight knows of them.
            if (series.inFlight.count(number) == 0 && !taken(stem, number, components)) break;
        }
        if (number != first)
            LOG(WARNING) << (stem + QString::number(first)).toStdString() << "_* is there already: frame "
                         << uint32_t(serial) << " is recorded as "
                         << (stem + QString::number(number)).toStdString() << "_*";
        series.inFlight.insert(number);
        return number;
    }

    // To be called once the files have their names or are gone. From then on the folder itself
    // tells whether the number is taken.
    void release(const RecordingSettings& settings, uint64_t number) {
        std::lock_guard<std::mutex> lock(mutex_);
        series_[seriesKey(settings)].inFlight.erase(number);
    }

private:
    static constexpr int kMaxTries = 1000;

    struct Series {
        uint64_t offset = 0;        // added to every frame's own number
        std::set<uint64_t> inFlight;  // numbers of frames being written
    };

    // The folder as it is now (the working folder may change), base name and naming.
    static QString seriesKey(const RecordingSettings& settings) {
        // Tick counts and serials get separate offsets, as their own numbers have nothing to do
        // with each other. Timestamped takes named "take" in /data share the key "/data/take_t".
        return QFileInfo(settings.dir).absoluteFilePath() + "/" + settings.basename + "_" +
               (settings.useTimestamp ? "t" : "s");
    }

    // A single component's name in use rules the number out, so files of two frames never mix
    // under one number.
    static bool taken(const QString& stem, uint64_t number, const QStringList& components) {
        const QString base = stem + QString::number(number) + "_";
        return std::any_of(components.begin(), components.end(), [&](const QString& c) {
            return fileio::NameTaken(QFile::encodeName(base + c).toStdString());
        });
    }

    // What moves the first frame's own number past the highest number that
    // names in the folder carry (anything named <basename>_<digits>_...).
    static uint64_t offsetPast(const RecordingSettings& settings, uint64_t own) {
        const QString prefix = settings.basename + "_";
        // Hidden entries, folders and system entries such as dangling links count as well: each of
        // them occupies a name.
        const QStringList names = QDir(settings.dir).entryList(
            {prefix + "*"}, QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
        std::optional<uint64_t> highest;
        for (const QString& name : names) {
            // For base name "take", "take_512_depth.pgm" leaves "512_depth.pgm", and the part
            // before the underscore gives 512. Names with no second underscore or with other text
            // there are passed over.
            const QByteArray rest = name.mid(prefix.size()).toUtf8();
            const int end = rest.indexOf('_');
            uint64_t n = 0;
            if (end > 0 && parseNumber(rest.left(end), &n) && (!highest || n > *highest)) highest = n;
        }
        // No shift is needed when the frame is already past the highest number. A number in the
        // upper half of the 64-bit range is ignored, since counting on from it could soon
        // overflow.
        if (!highest || *highest < own || *highest >= UINT64_MAX / 2) return 0;
        // With a highest number of 5000 and an own number of 100 the offset is 4901: this frame
        // becomes 5001, and one with own number 133 becomes 5034.
        const uint64_t offset = *highest + 1 - own;
        LOG(WARNING) << (settings.dir + "/" + prefix).toStdString() << "* holds recorded frames up to "
                     << prefix.toStdString() << *highest << "_*: frames recorded from now on are numbered from "
                     << prefix.toStdString() << *highest + 1 << "_* on";
        return offset;
    }

    // All characters must be digits and the value must fit: "12a", "-3" and an empty text are
    // refused.
    static bool parseNumber(const QByteArray& digits, uint64_t* value) {
        const char* end = digits.constData() + digits.size();
        const std::from_chars_result r = std::from_chars(digits.constData(), end, *value);
        return r.ec == std::errc() && r.ptr == end;
    }

    std::mutex mutex_;
    std::map<QString, Series> series_;  // by folder, base name and naming
};

// ---- Reading -----------------------------------------------------------

// One line of at most maxBytes bytes with its line end; empty when the line is
// longer or the data ends first.
QByteArray readShortLine(QIODevice& device, int maxBytes = kMaxShortLine) {
    // One byte more than maxBytes leaves room for the line end after 64 characters. A longer line
    // comes back cut, without its line end, and is then dropped.
    QByteArray line = device.readLine(maxBytes + 1);
    return line.endsWith('\n') ? line : QByteArray();
}

// The text without surrounding blanks and line end.
QByteArray token(const QByteArray& text) { return text.trimmed(); }

// The number must fill the whole text: from_chars skips no blanks and takes no leading plus sign.
// On "12x" the result is false but *value is already 12, so callers must not use it after a
// failure.
template <typename T>
bool parseWhole(const QByteArray& text, T* value) {
    const char* begin = text.constData();
    const char* end = begin + text.size();
    if (begin == end) return false;
    const std::from_chars_result r = std::from_chars(begin, end, *value);
    return r.ec == std::errc() && r.ptr == end;
}

// The scale line of a PFM: a finite number; the reason otherwise. A line
// that is there is quoted: nan, inf and numbers a double cannot hold (1e400)
// are numbers, but not finite ones.
bool readScaleLine(QIODevice& device, QString* why) {
    const QByteArray line = token(readShortLine(device));
    if (line.isEmpty()) {
        *why = "no scale line";
        return false;
    }
    double scale = 0;
    const char* end = line.constData() + line.size();
    const std::from_chars_result r = std::from_chars(line.constData(), end, scale);
    // from_chars moves ptr past a number even when it is too large for a double, which is how the
    // message below tells "not finite" from "not a number". The scale is only checked, not handed
    // on.
    if (r.ptr == end && r.ec == std::errc() && std::isfinite(scale)) return true;
    *why = QString(r.ptr == end ? "scale \"%1\" is not a finite number" : "scale line \"%1\" is not a number")
               .arg(QString::fromLatin1(line));
    return false;
}

// "<width> <height>" with both sides in range; the reason otherwise.
bool readSizeLine(QIODevice& device, QSize* size, QString* why) {
    const QByteArray line = readShortLine(device);
    // Runs of blanks count as one separator, so "640   480" is read as two fields. Further fields
    // are ignored.
    const QList<QByteArray> fields = line.simplified().split(' ');
    if (line.isEmpty() || fields.size() < 2) {
        *why = "no size line";
        return false;
    }
    // Read as 64 bits so that a side like 5000000000 is reported as outside the range and not as
    // something other than a number.
    int64_t width = 0, height = 0;
    if (!parseWhole(fields[0], &width) || !parseWhole(fields[1], &height)) {
        *why = QString("size line \"%1\" is not two numbers").arg(QString::fromLatin1(token(line)));
        return false;
    }
    if (width < 1 || height < 1 || width > kMaxRecordedSide || height > kMaxRecordedSide) {
        *why = QString("image size %1x%2 is outside 1x1 to %3x%3")
                   .arg(width)
                   .arg(height)
                   .arg(kMaxRecordedSide);
        return false;
    }
    // The sides were bounded just before, so this product cannot overflow. Two sides that are each
    // allowed may still give too many samples.
    if (width * height > kMaxRecordedSamples) {
        *why = QString("image size %1x%2 has %3 samples, more than the %4 an image may have")
                   .arg(width)
                   .arg(height)
                   .arg(width * height)
                   .arg(kMaxRecordedSamples);
        return false;
    }
    *size = QSize(int(width), int(height));
    return true;
}

// Reads `count` big-endian samples of T into new aligned memory, host order.
template <typename T>
bool readSamples(QIODevice& device, int64_t count, AlignedImage<T>* out, QString* why) {
    const int64_t bytes = count * int64_t(sizeof(T));
    // Compared before allocating: a short file whose size line asks for a huge image costs no
    // memory. Bytes left over after the samples are not an error.
    const int64_t available = device.size() - device.pos();
    if (available < bytes) {
        *why = QString("%1 bytes of samples, fewer than the %2 its size line asks for")
                   .arg(std::max<int64_t>(available, 0))
                   .arg(bytes);
        return false;
    }
    // Owned from here on, so the block is freed on each early return below.
    AlignedImage<T> image(static_cast<T*>(alignedAlloc(uint64_t(bytes), kRecordingAlignment)));
    if (!image) {
        *why = QString("no memory for %1 bytes").arg(bytes);
        return false;
    }
    if (device.read(reinterpret_cast<char*>(image.get()), bytes) != bytes) {
        *why = "reading its samples failed: " + device.errorString();
        return false;
    }
    using Word = std::conditional_t<sizeof(T) == 2, quint16, quint32>;
    // Swaps in place, which Qt allows when source and target are the same pointer. Floats are
    // swapped as 32-bit integers, so that no half-converted pattern is ever handled as a float.
    qFromBigEndian<Word>(image.get(), count, image.get());
    // With no out the samples are still read in full and then dropped, so the caller learns
    // whether the file is good.
    if (out) *out = std::move(image);
    return true;
}

// Returns the value the readers give for failure, so that they can log and leave in one statement.
// Success is a sample count of at least 1.
int32_t refuse(const QString& name, const QString& why) {
    LOG(ERROR) << "Cannot read " << name.toStdString() << ": " << why.toStdString();
    return -1;
}

// The first line, when it is not the magic line: a line that ends in CR LF
// says so (a copy made as text), anything else is "not a <kind> file".
QString wrongMagic(const QByteArray& line, const char* magic, const char* kind) {
    // "P5\n" becomes "P5\r\n" here, four bytes long: that is why the readers peek at four bytes
    // although the magic line has three.
    if (line == QByteArray(magic).chopped(1) + "\r\n")
        return QString("its lines end in CR LF, not LF (a copy made as text?)");
    return QString("not a %1 file (no \"%2\" line)").arg(kind, QByteArray(magic).chopped(1));
}

// Opens the file only when it is a regular one of at most maxBytes: never a
// FIFO, folder or device, which would hold the GUI thread or feed it without end.
template <typename Reader>
int32_t withFile(const QString& path, uint64_t maxBytes, Reader read) {
    int fd = -1;
    std::string why;
    if (fileio::OpenRegularFile(QFile::encodeName(path).toStdString(), maxBytes, fd, why) !=
        fileio::FileRead::kRead)
        return refuse(path, QString::fromStdString(why));
    QFile file;
    // AutoCloseHandle passes the descriptor to the file, which closes it when this function
    // returns. If opening fails, the descriptor is still ours to close.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return refuse(path, file.errorString());
    }
    // The device ends with this call, so read must not keep a reference to it.
    return read(file);
}

// ---- Header ------------------------------------------------------------

struct IntKey {
    const char* key;
    // Kept as 64 bits, like the value parsed, so that a number too large for the int32_t field is
    // refused and not cut to fit.
    int64_t low, high;
    // A pointer to member lets one loop in parseRecordHeaderText fill every field of the table. A
    // new key needs a row here and a line in buildRecordHeader with the same text.
    int32_t RecordHeader::*field;
};
const IntKey kIntKeys[] = {
    {"Metadata width", 0, kMaxRecordedSide, &RecordHeader::width},
    {"Metadata height", 0, kMaxRecordedSide, &RecordHeader::height},
    {"Metadata orientation", 0, 255, &RecordHeader::orientation},
    {"Metadata temperature", INT32_MIN, INT32_MAX, &RecordHeader::temperature},
};
// These carry no bounds of their own: the parser takes whatever a float can hold.
struct FloatKey {
    const char* key;
    float RecordHeader::*field;
};
const FloatKey kFloatKeys[] = {
    {"Metadata dmax_mm", &RecordHeader::dmax_mm}, {"Metadata xCenter", &RecordHeader::xCenter},
    {"Metadata yCenter", &RecordHeader::yCenter}, {"Metadata focal", &RecordHeader::focal},
    {"Metadata alpha", &RecordHeader::alpha},     {"Metadata xScale", &RecordHeader::xScale},
    {"Metadata yScale", &RecordHeader::yScale},
};

// The text after "# <key>=" up to its line end (empty when the key has no
// '='); nullopt when the key is absent.
std::optional<QByteArray> headerValue(const QByteArray& text, const char* key) {
    // The first match in the text counts. In "# Confidence=3.5\r\n" the value is "3.5", as token
    // also drops the carriage return.
    const QByteArray tag = QByteArray("# ") + key;
    const int at = text.indexOf(tag);
    if (at < 0) return std::nullopt;
    const int start = at + tag.size();
    // An empty value is not the same as an absent key: numberValue logs the first as a parse error
    // and passes over the second silently.
    if (start >= text.size() || text[start] != '=') return QByteArray();
    int end = text.indexOf('\n', start);
    // The last line may lack its line end.
    if (end < 0) end = text.size();
    return token(text.mid(start + 1, end - start - 1));
}

// The key's number within [low, high]; nullopt when the key is absent, and,
// logged, when its value is no such number.
template <typename T>
std::optional<T> numberValue(const QByteArray& text, const char* key, T low, T high) {
    const std::optional<QByteArray> value = headerValue(text, key);
    if (!value) return std::nullopt;
    T v{};
    // from_chars accepts "nan", and NaN would slip through the range test below because both its
    // comparisons are false.
    if (!parseWhole(*value, &v) || !std::isfinite(double(v))) {
        LOG(ERROR) << "Error parsing " << key << " in file";
        return std::nullopt;
    }
    if (v < low || v > high) {
        LOG(ERROR) << key << " " << value->toStdString() << " in file is out of range " << low
                   << " to " << high << ": ignored";
        return std::nullopt;
    }
    return v;
}

}  // namespace

// ---- Writing -----------------------------------------------------------

QString recordingFileName(const RecordingSettings& settings, uint64_t number,
                          const QString& component) {
    // For example "/data/take_512_depth.pgm". offsetPast relies on the number standing right after
    // the base name, between two underscores.
    return settings.dir + "/" + settings.basename + "_" + QString::number(number) + "_" + component;
}

QString recordingNameTooLong(const RecordingSettings& settings, uint64_t number,
                             const QStringList& components) {
    int longest = 0;
    // The limit counts bytes as stored, not characters: in UTF-8 an umlaut takes two. Only the
    // file name is measured, without its folder.
    for (const QString& c : components)
        longest = std::max(longest, int(QFile::encodeName(QFileInfo(recordingFileName(settings, number, c))
                                                              .fileName())
                                            .size()));
    // pathconf gives -1 when the folder cannot be asked, for example because it does not exist, or
    // has no limit; NAME_MAX then stands in.
    const long limit = ::pathconf(QFile::encodeName(settings.dir).constData(), _PC_NAME_MAX);
    const int allowed = limit > 0 ? int(std::min(limit, long(INT_MAX))) : NAME_MAX;
    // An empty text means that the names fit.
    if (longest <= allowed) return {};
    return QString("the base name is too long: its file names in %1 have up to %2 bytes, more than the %3 "
                   "the file system allows")
        .arg(settings.dir)
        .arg(longest)
        .arg(allowed);
}

QString recordingBaseNameTooLong(const RecordingSettings& settings) {
    // A frame's number is its tick count or serial moved past the numbers in
    // the folder: any the type holds.
    constexpr uint64_t kLargestNumber = std::numeric_limits<uint64_t>::max();
    // The largest number has 20 digits, so a base name accepted with it has room for any number a
    // frame can get.
    if (!settings.recordIQ) return recordingNameTooLong(settings, kLargestNumber);
    // The in-phase and quadrature images take the places the four images of
    // every frame leave; a quadrature image in the last one has the longest name.
    constexpr int kEveryFrame = 4;
    return recordingNameTooLong(settings, kLargestNumber,
                                {QString("quadrature_%1.pfm").arg(kMaxComponents - kEveryFrame - 1)});
}

// Qt 5 makes its Gregorian calendar when a date is first used, and lists it
// before it is whole: pool threads that write their first headers at once can
// call it half made ("pure virtual method called"). It is made here, as the
// program loads, on the one thread there is then.
static const QCalendar gregorianMadeAtLoad;

// The tags must match, letter for letter, the keys parseRecordHeaderText looks up: "# ", the key,
// then "=". The exposure is written for people only; the parser here does not read it back.
void buildRecordHeader(CFrameData& frame, const RecordingSettings& settings) {
    // The date as Qt's text date format gives it in the C locale.
    const QString date =
        QLocale::c().toString(QDateTime::currentDateTime(), "ddd MMM d HH:mm:ss yyyy");
    QByteArray h;
    h += "# Recorded from Ovidex, " + date.toLatin1() + "\n";
    h += "# InsertionTime=" + QByteArray::number(qulonglong(frame.InsertionTime)) + "\n";
    h += "# DurationInMs=" + QByteArray::number(frame.DurationInMs) + "\n";
    h += "# ExposureInMs=" + fixed3(settings.exposureMs) + "\n";
    h += "# Confidence=" + general(settings.confidence, 6) + "\n";
    h += "# MinDistance=" + fixed3(settings.minDistanceLevel) + "\n";
    h += "# MaxDistance=" + fixed3(settings.maxDistanceLevel) + "\n";
    h += "# Metadata width=" + QByteArray::number(frame.width) + "\n";
    h += "# Metadata height=" + QByteArray::number(frame.height) + "\n";
    h += "# Metadata orientation=" + QByteArray::number(frame.orientation) + "\n";
    h += "# Metadata temperature=" + QByteArray::number(frame.temperature) + "\n";
    h += "# Metadata isZCompensated=" + QByteArray(frame.isZCompensated ? "1" : "0") + "\n";
    h += "# Metadata dmax_mm=" + fixed3(frame.dmax_mm) + "\n";
    h += "# Metadata xCenter=" + fixed3(frame.xCenter) + "\n";
    h += "# Metadata yCenter=" + fixed3(frame.yCenter) + "\n";
    h += "# Metadata focal=" + fixed3(frame.focal) + "\n";
    h += "# Metadata alpha=" + general(frame.alpha, 3) + "\n";
    h += "# Metadata xScale=" + fixed3(frame.xScale) + "\n";
    h += "# Metadata yScale=" + fixed3(frame.yScale) + "\n";
    // Appended, so text already in the header stays in front, and headerValue finds its tags
    // first.
    frame.header += QString::fromLatin1(h);
}

int recordingPfmScale(float xScale) {
    // Works out to floor(xScale * 4096 - 1): 1.0 gives 4095 and 0.5 gives 2047.
    const float exponent = std::log2(xScale) + 12.0f;
    const double scale = std::floor(std::exp2(double(exponent)) - 1.0);
    // Written as a negated comparison because NaN, from a negative xScale, fails every comparison.
    // Zero and values below 1/2048 end here too.
    if (!(scale >= 1.0)) return -1;  // also NaN
    // Converting a double beyond the range of int is undefined, hence the cap.
    return scale >= double(INT_MAX) ? INT_MAX : int(scale);
}

int writeFrameComponent(const CFrameData& frame, const QString& path, const void* data,
                        size_t byteCount, std::string* failure, fileio::NewFile* held) {
    const QByteArray local = QFile::encodeName(path);
    // The suffix alone picks the format. Only the PGM is given the header, so the depth image is
    // the one file that carries a frame's metadata.
    const QString suffix = QFileInfo(path).suffix();
    if (suffix == "pgm") {
        const QByteArray comment = frame.header.toUtf8();
        return writePGM(local.constData(), data, byteCount, frame.imageWidth, frame.imageHeight,
                        kDepthMaxValue, comment.isEmpty() ? nullptr : comment.constData(), failure,
                        held);
    }
    if (suffix == "pfm")
        return writePFM(local.constData(), static_cast<const float*>(data), byteCount,
                        frame.imageWidth, frame.imageHeight, recordingPfmScale(frame.xScale), failure,
                        held);
    return writeRaw(local.constData(), data, byteCount, failure, held);
}

// Returns 0 when every file has its name. Otherwise *failure, if given, gets one reason and none
// of this frame's written files should be relied on.
int recordFrameFiles(CFrameData& frame, const RecordingSettings& settings, QString* failure) {
    // Must come before the jobs start, as the depth job writes frame.header while others read the
    // frame.
    buildRecordHeader(frame, settings);
    struct Component {
        QString name;
        const void* data;
        int64_t samplesHeld;
        int64_t bytesPerSample;
    };
    // The four images every frame has come first, so the cut to kMaxComponents below can only drop
    // in-phase and quadrature ones.
    std::vector<Component> components = {
        {"depth.pgm", frame.depth, frame.sampleCount, 2},
        {"ambient.pfm", frame.ambient, frame.sampleCount, 4},
        {"amplitude.pfm", frame.amplitude, frame.sampleCount, 4},
        {"confidence.pfm", frame.confidence, frame.sampleCount, 4},
    };
    if (settings.recordIQ) {
        for (int i = 0; i < frame.inphaseBuffers.size(); ++i)
            components.push_back({QString("inphase_%1.pfm").arg(i), frame.inphaseBuffers[i],
                                  frame.iqSampleCount, 4});
        for (int i = 0; i < frame.quadratureBuffers.size(); ++i)
            components.push_back({QString("quadrature_%1.pfm").arg(i),
                                  frame.quadratureBuffers[i], frame.iqSampleCount, 4});
    }
    if (components.size() > size_t(kMaxComponents)) components.resize(kMaxComponents);

    QStringList names;
    for (const Component& c : components) names << c.name;
    // Through uint32_t a negative serial stays a 32-bit number: -1 becomes 4294967295 and not the
    // largest 64-bit value.
    const uint64_t own = settings.useTimestamp ? frame.InsertionTime : uint32_t(frame.serial);
    // One slot for each component, so the jobs need no lock, and one at the end for publishing.
    // reserve may use the first slot because no job runs yet.
    std::vector<std::string> failures(components.size() + 1);
    const std::optional<uint64_t> number =
        FrameNumbers::instance().reserve(settings, own, names, frame.serial, &failures.front());
    int sum = -1;
    if (number) {
        // A frame is all of its files or none: each is written unnamed, and
        // they take their names together once all are complete.
        std::vector<fileio::NewFile> files(components.size());
        // Multiplied as 64 bits; a negative side counts as 0.
        const int64_t samples =
            int64_t(std::max(frame.imageWidth, 0)) * std::max(frame.imageHeight, 0);
        std::vector<std::function<int()>> jobs;
        for (size_t i = 0; i < components.size(); ++i) {
            const Component& c = components[i];
            const QString path = recordingFileName(settings, *number, c.name);
            std::string* why = &failures[i];
            // The jobs keep pointers into files and failures, so neither vector may change its
            // size until they have all run.
            fileio::NewFile* held = &files[i];
            jobs.push_back([&frame, c, path, why, held, samples] {
                if (!c.data) {
                    *why = "Frame " + std::to_string(uint32_t(frame.serial)) + " has no " +
                           c.name.toStdString() + " image";
                    LOG(ERROR) << *why;
                    return -1;
                }
                // The image size comes from the model; the images may hold less.
                if (samples > c.samplesHeld) {
                    *why = "Frame " + std::to_string(uint32_t(frame.serial)) + ": " +
                           c.name.toStdString() + " holds " + std::to_string(c.samplesHeld) +
                           " samples, fewer than its image size " + std::to_string(frame.imageWidth) +
                           "x" + std::to_string(frame.imageHeight);
                    LOG(ERROR) << *why;
                    return -1;
                }
                return writeFrameComponent(frame, path, c.data, size_t(samples * c.bytesPerSample), why,
                                           held);
            });
        }
        sum = runOnPoolInOrder(std::move(jobs));
        // Any failed job keeps the whole frame from being named.
        if (sum == 0) sum = publishTogether(files, &failures.back());
        files.clear();  // what a failed frame left goes
        // Released last: the published names are in the folder by now, so the next search finds
        // them there, and unfinished files have been dropped.
        FrameNumbers::instance().release(settings, *number);
    }
    // Also reached when no number was free, since sum starts at -1.
    if (sum != 0) {
        LOG(ERROR) << "Cannot record Frame ID: " << uint32_t(frame.serial);
        // Reports the first reason in component order, whichever job failed first in time. The
        // publishing reason sits in the last slot.
        if (failure)
            for (const std::string& why : failures)
                if (!why.empty()) {
                    *failure = QString::fromStdString(why);
                    break;
                }
    }
    return sum;
}

void removeStaleTemporaries(const QStringList& folders) {
    // Sweeps the folders given and those directly inside the records folder, not deeper ones.
    QStringList all = folders;
    for (const QString& name : QDir(SourceComboBox::kRecordsDir).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        all << QString(SourceComboBox::kRecordsDir) + "/" + name;
    std::set<QString> swept;
    for (const QString& folder : all) {
        // The absolute path makes "rec" and its full path one folder, so it is swept and logged
        // once.
        if (folder.isEmpty() || !swept.insert(QFileInfo(folder).absoluteFilePath()).second) continue;
        for (const std::string& name : fileio::RemoveStaleTemporaries(QFile::encodeName(folder).toStdString()))
            LOG(WARNING) << "Removed " << (folder + "/").toStdString() << name
                         << ", left by a program that ended while writing it";
    }
}

// ---- Reading -----------------------------------------------------------

void AlignedFreer::operator()(void* block) const { alignedFree(block); }

bool readCommentLines(QIODevice& device, QByteArray* text) {
    int64_t total = 0;
    char next = 0;
    // Only peeks, because the first byte that is not '#' belongs to the size line.
    while (device.peek(&next, 1) == 1 && next == '#') {
        // The + 1 lets a line that is too long show itself. It also keeps the argument from
        // reaching 0 when the block is exactly full, which Qt takes as no limit.
        const QByteArray line = device.readLine(kMaxCommentBytes - total + 1);
        total += line.size();
        // A line without its end was cut by the limit, unless the data ends there; the size line
        // is then found missing.
        if (!line.endsWith('\n') && !device.atEnd()) return false;
        if (total > kMaxCommentBytes) return false;
        if (text) text->append(line);
    }
    return true;
}

// samples, comment and size may each be null. size and samples are set only on success, but
// comment may already hold text when a later line is refused.
int32_t readPGM(QIODevice& device, const QString& name, AlignedImage<uint16_t>* samples,
                QByteArray* comment, QSize* size) {
    const QByteArray magic = device.peek(4);
    if (!magic.startsWith("P5\n")) return refuse(name, wrongMagic(magic, "P5\n", "PGM"));
    device.read(3);
    if (!readCommentLines(device, comment))
        return refuse(name, QString("comment block longer than %1 bytes").arg(kMaxCommentBytes));
    QSize s;
    QString why;
    if (!readSizeLine(device, &s, &why)) return refuse(name, why);
    const QByteArray maxLine = token(readShortLine(device));
    int64_t maxValue = 0;
    if (!parseWhole(maxLine, &maxValue))
        return refuse(name, "no maximum-value line");
    // In a PGM a maximum below 256 means samples of one byte, which the two-byte reading below
    // would take in pairs.
    if (maxValue < 256 || maxValue > 65535)
        return refuse(name, QString("maximum value %1 is not one of 16-bit samples").arg(maxValue));
    const int64_t count = int64_t(s.width()) * s.height();
    if (!readSamples(device, count, samples, &why)) return refuse(name, why);
    if (size) *size = s;
    return int32_t(count);
}

int32_t readPGM(const QString& path, AlignedImage<uint16_t>* samples, QByteArray* comment,
                QSize* size) {
    return withFile(path, kMaxPgmBytes,
                    [&](QIODevice& d) { return readPGM(d, path, samples, comment, size); });
}

// Goes through the same steps as readPGM, with a scale line in place of the maximum value. Comment
// lines are allowed but dropped.
int32_t readPFM(QIODevice& device, const QString& name, AlignedImage<float>* samples,
                QSize* size) {
    const QByteArray magic = device.peek(4);
    if (!magic.startsWith("Pf\n")) return refuse(name, wrongMagic(magic, "Pf\n", "float PFM"));
    device.read(3);
    if (!readCommentLines(device, nullptr))
        return refuse(name, QString("comment block longer than %1 bytes").arg(kMaxCommentBytes));
    QSize s;
    QString why;
    if (!readSizeLine(device, &s, &why)) return refuse(name, why);
    if (!readScaleLine(device, &why)) return refuse(name, why);
    const int64_t count = int64_t(s.width()) * s.height();
    if (!readSamples(device, count, samples, &why)) return refuse(name, why);
    if (size) *size = s;
    return int32_t(count);
}

int32_t readPFM(const QString& path, AlignedImage<float>* samples, QSize* size) {
    return withFile(path, kMaxPfmBytes, [&](QIODevice& d) { return readPFM(d, path, samples, size); });
}

RecordHeader parseRecordHeaderText(const QByteArray& text) {
    RecordHeader h;
    // Without this marker the result keeps its defaults and recorded stays false, which makes
    // applyRecordHeader leave the frame alone.
    if (!text.contains("# Recorded from Ovidex")) return h;
    h.recorded = true;

    std::optional<QByteArray> value = headerValue(text, "InsertionTime");
    if (!value) {
        LOG(ERROR) << "Warning: No InsertionTime tag found in file comments, playback could be "
                      "wrong...";
    } else if (!parseWhole(*value, &h.insertionTime)) {
        LOG(ERROR) << "Error parsing InsertionTime in file";
        // Reset because parseWhole may have stored the leading digits of a value such as "12x".
        h.insertionTime = 0;
    }
    value = headerValue(text, "DurationInMs");
    if (!value) {
        LOG(ERROR) << "Warning: No DurationInMs tag found in file comments, playback could be "
                      "wrong...";
    } else if (!parseWhole(*value, &h.durationInMs)) {
        LOG(ERROR) << "Error parsing DurationInMs in file";
        h.durationInMs = 0;
    }

    h.confidence = numberValue(text, "Confidence", 0.0, double(FLT_MAX));
    // Parsed as a floating-point number since the header writes three decimals; the fraction is
    // cut off, so "1500.750" gives 1500.
    if (const auto level = numberValue(text, "MinDistance", 0.0, 32768.0))
        h.minDistanceLevel = int32_t(*level);
    if (const auto level = numberValue(text, "MaxDistance", 0.0, 32768.0))
        h.maxDistanceLevel = int32_t(*level);

    // A key that is absent or out of range leaves its field at the default, and the rest of the
    // header still counts.
    for (const IntKey& k : kIntKeys)
        if (const auto v = numberValue<int64_t>(text, k.key, k.low, k.high)) h.*k.field = int32_t(*v);
    if (const auto v = numberValue<int64_t>(text, "Metadata isZCompensated", 0, 1))
        h.isZCompensated = *v != 0;
    // Parsed and bounded as double first, so the conversion to float cannot go out of range.
    for (const FloatKey& k : kFloatKeys)
        if (const auto v = numberValue(text, k.key, -double(FLT_MAX), double(FLT_MAX)))
            h.*k.field = float(*v);
    return h;
}

// Confidence and the two distance levels stay in the header and are not copied. The image size and
// samples come from readRecordedImages.
void applyRecordHeader(const RecordHeader& header, CFrameData& frame) {
    if (!header.recorded) return;
    frame.InsertionTime = header.insertionTime;
    frame.DurationInMs = header.durationInMs;
    frame.width = header.width;
    frame.height = header.height;
    frame.orientation = header.orientation;
    frame.temperature = header.temperature;
    frame.isZCompensated = header.isZCompensated;
    frame.dmax_mm = header.dmax_mm;
    frame.xCenter = header.xCenter;
    frame.yCenter = header.yCenter;
    frame.focal = header.focal;
    frame.alpha = header.alpha;
    frame.xScale = header.xScale;
    frame.yScale = header.yScale;
}

// All four images or nothing: frame and size are untouched when it returns false.
bool readRecordedImages(const QString& base, CFrameData& frame, QSize* size) {
    AlignedImage<uint16_t> depth;
    QByteArray comment;
    QSize depthSize;
    const int32_t count = readPGM(base + "_depth.pgm", &depth, &comment, &depthSize);
    if (count < 1) return false;
    const char* const names[3] = {"_ambient.pfm", "_amplitude.pfm", "_confidence.pfm"};
    // Held here until every file has passed, so a failure at the third image frees the first ones
    // by itself.
    AlignedImage<float> images[3];
    for (int i = 0; i < 3; ++i) {
        const QString path = base + names[i];
        QSize imageSize;
        if (readPFM(path, &images[i], &imageSize) < 0) return false;
        // One sampleCount serves all four images, so their sizes must agree. Equal counts are not
        // enough: 640x480 and 480x640 hold the same number of samples.
        if (imageSize != depthSize) {
            refuse(path, QString("its size %1x%2 differs from the depth image's %3x%4")
                             .arg(imageSize.width())
                             .arg(imageSize.height())
                             .arg(depthSize.width())
                             .arg(depthSize.height()));
            return false;
        }
    }
    // Ownership passes to the frame as plain pointers. They replace those it held, so the caller
    // must have dealt with any earlier images.
    frame.depth = depth.release();
    frame.ambient = images[0].release();
    frame.amplitude = images[1].release();
    frame.confidence = images[2].release();
    frame.sampleCount = count;
    frame.imageWidth = depthSize.width();
    frame.imageHeight = depthSize.height();
    // The raw comment block, with its "# " marks, as buildRecordHeader wrote it. Its values reach
    // the frame's fields only through parseRecordHeaderText and applyRecordHeader.
    frame.header = QString::fromUtf8(comment);
    if (size) *size = depthSize;
    return true;
}
