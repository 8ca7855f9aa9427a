// Recordings come from disk: the PGM and PFM readers and the header parser
// must refuse any bytes cleanly, and what they accept must be whole.
#include <QBuffer>
#include <QByteArray>
#include <QSize>
#include <glog/logging.h>

#include <cstddef>
#include <cstdint>

#include "recording_files.h"

// Feeds one fuzz input to the PGM reader, the PFM reader and the header parser in turn. Refused
// bytes end there; for accepted ones the sample count must match the size and the last sample must
// be readable. A PGM comment that passes is parsed as a header too.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        FLAGS_minloglevel = google::GLOG_FATAL;  // every refusal logs
        return true;
    }();
    (void)quiet;
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));

    QBuffer pgm;
    pgm.setData(bytes);
    pgm.open(QIODevice::ReadOnly);
    AlignedImage<uint16_t> depth;
    QByteArray comment;
    QSize pgmSize;
    const int32_t depthSamples = readPGM(pgm, "fuzz.pgm", &depth, &comment, &pgmSize);
    if (depthSamples > 0) {
        if (depthSamples != pgmSize.width() * pgmSize.height() || !depth) __builtin_trap();
        // The volatile read cannot be optimised away, so a buffer shorter than the count shows up
        // under a memory checker.
        volatile uint16_t last = depth.get()[depthSamples - 1];
        (void)last;
        parseRecordHeaderText(comment);
    }

    QBuffer pfm;
    pfm.setData(bytes);
    pfm.open(QIODevice::ReadOnly);
    AlignedImage<float> image;
    QSize pfmSize;
    const int32_t floatSamples = readPFM(pfm, "fuzz.pfm", &image, &pfmSize);
    if (floatSamples > 0) {
        if (floatSamples != pfmSize.width() * pfmSize.height() || !image) __builtin_trap();
        volatile float last = image.get()[floatSamples - 1];
        (void)last;
    }

    // fromRawData() does not copy, so the parser gets bytes with no terminating NUL guaranteed.
    parseRecordHeaderText(QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size)));
    return 0;
}
