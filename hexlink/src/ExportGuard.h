// No C++ exception may reach a host through an export: its C caller cannot
// catch one, so the process would end. Every export's body is a function-try-
// block closed by HEXLINK_EXPORT_CATCH (or, for the exports that return a
// pointer, by a handler that calls ExportExceptionStatus and returns null).
#pragma once

#include <cstdint>

namespace hexlink {

// Pushes the text of the exception being handled (naming the export) onto
// the last-error stack and returns kTextualError. Only for catch handlers.
int64_t ExportExceptionStatus(const char* exportName) noexcept;

}  // namespace hexlink

#define HEXLINK_EXPORT_CATCH \
  catch (...) {              \
    return ::hexlink::ExportExceptionStatus(__func__); \
  }
