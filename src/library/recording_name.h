// Where a recording lives: the folder a recording belongs in below the record
// path, its full file path, and the cleaning that makes a text safe as a file name.
#pragma once
#include <cstddef>

#include "core/dict.h"

// Bytes of a recording path buffer in every caller, terminator included. A
// longer path fails the operation.
constexpr size_t recording_path_size = 256;

// Clean a UTF-8 name in place so it can serve as one file or folder name:
// code points below U+0020 and the nine characters " * / : < > ? \ | are
// dropped, leading code points are dropped up to the first one that is neither
// a space nor a full stop, and the text is cut after the last such one. Bytes
// that are not well-formed UTF-8 are dropped. Returns the new length (0 when
// nothing significant was left). Pure.
size_t recording_name_clean(char* text);

// The folder name (before cleaning) of a recording with this metadata, by its
// Category: "live" → "Live TV", "movie" → "Movies", "sport" → "Sporting
// Events" (exact, case-sensitive); any other or none → the Title, or "Other"
// without one. The text belongs to the dictionary or is a constant. Pure.
const char* recording_folder_name(const dict* metadata);

// Write "<record_path><folder>/" into [output, output_end): the record path as
// it is (it ends in '/'), then the folder name cleaned ("Other" when cleaning
// leaves nothing). With `create`, the folder is made when missing (only that
// last level). False when the record path is empty, the result does not fit,
// or the folder cannot be made. Never logs. Any thread; touches no shared state.
bool recording_folder_path_in(const char* record_path, char* output, char* output_end, const dict* metadata,
                              bool create);
// As recording_folder_path_in, then "<name>.<extension>" appended and cleaned
// as one piece. False also when that piece cleans to nothing or does not fit.
bool recording_file_path_in(const char* record_path, char* output, char* output_end, const dict* metadata,
                            const char* name, const char* extension, bool create);

// The same in the active record path. Without one, "RecordPath not specified"
// goes to the event log (category "Recorded") and the result is false.
bool recording_folder_path(char* output, char* output_end, const dict* metadata, bool create);
bool recording_file_path(char* output, char* output_end, const dict* metadata, const char* name,
                         const char* extension, bool create);
