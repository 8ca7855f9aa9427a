// Writers of the single-image files used by recording and snapshots.
//
// PGM: "P5", a comment block framed by "#METADATA BEGIN" / "#METADATA END",
// big-endian samples (1 byte for a maximum value up to 255, 2 bytes up to 65535).
// PFM: "Pf", a positive scale line and big-endian 32-bit floats. Rows are written
// in memory order, top row first (playback reads them back the same way).
//
// Each writer creates its file and never replaces one: it returns 0, or -1
// after logging the reason (also put into *failure when given): the file
// cannot be created ("File  <path> not found (<why>)"), something exists by
// its name ("File  <path> exists: it is not replaced"), the arguments
// describe no valid image (it is then not created), or a write fails.
#pragma once

#include <cstddef>
#include <string>

// samples: 16-bit words for a maximum value above 255, else 32-bit words whose
// low byte is written. The byte count must hold at least width x height words.
// comment: nullptr or lines that each begin with '#' and end with '\n'.
int writePGM(const char* path, const void* samples, size_t byteCount, int width, int height,
             int maxValue, const char* comment = nullptr, std::string* failure = nullptr);

// byteCount / 4 floats, at least width x height. A scale of 0 or below is written
// as 1: a negative scale would mark the big-endian data as little-endian.
int writePFM(const char* path, const float* samples, size_t byteCount, int width, int height,
             int scale, std::string* failure = nullptr);

// The bytes unchanged.
int writeRaw(const char* path, const void* bytes, size_t byteCount,
             std::string* failure = nullptr);
