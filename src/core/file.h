// File and file-system helpers: thin wrappers over the system's file calls that
// never follow a final symbolic link, create files 0664 and report failure as false.
#pragma once
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/buffer.h"
#include "core/fs_linux.h"  // fs_type_name, fs_space, fs_free

// An open file: one tracked record (package 128, type 2) holding the descriptor.
struct open_file {
  int descriptor;
};

// ---- opening and closing ------------------------------------------------------
// None of these follows a symbolic link at the last path component, and none
// opens anything but a regular file: a FIFO, socket, device or directory at the
// path is refused without waiting (errno file_error_not_regular; ELOOP for a
// link), so a name
// someone put into a shared folder cannot block the caller. Created files get
// permissions 0664 before the umask. Descriptors are close-on-exec.

// errno after an open refused what it found at the path because it is not a
// regular file; the same error the system gives for opening a socket.
inline constexpr int file_error_not_regular = ENXIO;

// Read-only; nullptr when the file cannot be opened.
open_file* file_open_read(const char* path);
// Read-write, created when missing, never truncated; nullptr on failure.
open_file* file_open_write(const char* path);
// Read-write, the file must exist; nullptr on failure.
open_file* file_open_update(const char* path);
// Take over a descriptor the caller opened itself, whatever it is (tests hold
// a pipe this way to stand for a slow disk); nullptr when out of memory, the
// descriptor then closed.
open_file* file_adopt(int descriptor);
// Close the descriptor and free the record. nullptr is ignored.
void file_close(open_file* file);
// The C library's buffered stream (fopen) for small text files such as the
// configuration file; nullptr on failure. The caller closes it with fclose.
FILE* file_open_stream(const char* path, const char* mode);

// ---- reading, writing, positioning ---------------------------------------------

// Read up to `n` bytes at the file position. Returns the bytes read: fewer than
// `n` only at the end of the file or after an error (0 for either straight away).
size_t file_read(open_file* file, void* destination, size_t n);
// Write the unread part (cursor to end) of every buffer in `chain` at the file
// position, with gathered writes of at most 128 buffers each, going on while each
// call wrote all it was given. Returns the bytes written; the caller compares it
// with what it handed over. The buffers' cursors do not move.
uint64_t file_write_chain(open_file* file, const buffer_chain* chain);
// Write `n` bytes at the file position; true when all of them were written.
bool file_write(open_file* file, const void* bytes, size_t n);
// Position changes; true on success.
bool file_seek(open_file* file, uint64_t position);
bool file_skip(open_file* file, uint64_t n);
bool file_back(open_file* file, uint64_t n);
bool file_seek_end(open_file* file);
// The file position, or `fallback` when it cannot be read.
uint64_t file_tell(open_file* file, uint64_t fallback);

// ---- paths and file systems ------------------------------------------------------

// True when `path` exists and is a directory (a link to a directory counts).
bool path_is_directory(const char* path);

// What a name listed by readdir is, for walks of a record path.
enum class directory_entry_kind : uint8_t { other, file, directory };
// The kind of the listed `item` whose full path is `path`: from the listing's
// type, or, on file systems whose listings do not say, from lstat. A symbolic
// link is `other` either way, so no walk follows one out of a record path.
directory_entry_kind directory_entry_type(const struct dirent* item, const char* path);
// True when the directory exists afterwards; only the last component is created,
// with permissions 0777 before the umask. A symbolic link (or anything else but
// a directory) already at the path gives false: it is not followed.
bool directory_create(const char* path);
// True when the (empty) directory was removed.
bool directory_remove(const char* path);
// True when the file was deleted; a missing file gives `missing_ok`.
bool file_delete(const char* path, bool missing_ok);
// Rename `from` to `to`; across file systems copy in 1 MiB pieces, flush the copy
// to disk and delete `from`. On failure no partial `to` is left behind and
// `from` is untouched. True when moved (and `from` is gone).
bool file_move(const char* from, const char* to);
// chdir; true on success.
[[nodiscard]] bool change_directory(const char* path);
