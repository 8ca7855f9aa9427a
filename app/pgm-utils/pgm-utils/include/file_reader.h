// Writers of the single-image files used by recording and snapshots.
//
// PGM: "P5", a comment block framed by "#METADATA BEGIN" / "#METADATA END",
// big-endian samples (1 byte for a maximum value up to 255, 2 bytes up to 65535).
// PFM: "Pf", a positive scale line and big-endian 32-bit floats. Rows are written
// in memory order, top row first (playback reads them back the same way).
//
// Each writer creates its file and never replaces one: the file is written
// under a temporary name beside it and takes its own only when complete. It
// returns 0, or -1 after logging the reason (also put into *failure when
// given): the file cannot be created, written or named ("File <path> cannot
// be written (<why>)"), something exists by its name ("File <path> exists:
// it is not replaced"), or the arguments describe no valid image. Nothing is
// then left of it. *reason, when given, gets the reason alone (the system's,
// or why the name or image was refused). With `held` given, the complete file
// stays unnamed in it, for publishTogether with others.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace fileio {
class NewFile;
}

// samples: 16-bit words for a maximum value above 255, else 32-bit words whose
// low byte is written. The byte count must hold at least width x height words.
// comment: nullptr or lines that each begin with '#' and end with '\n'.
int writePGM(const char* path, const void* samples, size_t byteCount, int width, int height,
             int maxValue, const char* comment = nullptr, std::string* failure = nullptr,
             fileio::NewFile* held = nullptr, std::string* reason = nullptr);

// byteCount / 4 floats, at least width x height. A scale of 0 or below is written
// as 1: a negative scale would mark the big-endian data as little-endian.
int writePFM(const char* path, const float* samples, size_t byteCount, int width, int height,
             int scale, std::string* failure = nullptr, fileio::NewFile* held = nullptr,
             std::string* reason = nullptr);

// The bytes unchanged.
int writeRaw(const char* path, const void* bytes, size_t byteCount,
             std::string* failure = nullptr, fileio::NewFile* held = nullptr,
             std::string* reason = nullptr);

// Gives held files their names as one: 0, or -1 after logging why (also into
// *failure, the file into *failedPath, the reason alone into *reason) when one
// of them cannot take its name; none of them then has it.
int publishTogether(std::vector<fileio::NewFile>& files, std::string* failure = nullptr,
                    std::string* failedPath = nullptr, std::string* reason = nullptr);
