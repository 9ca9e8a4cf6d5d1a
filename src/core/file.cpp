#include "core/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/memory.h"

namespace {

constexpr uint8_t file_type = 2;
constexpr mode_t file_mode = 0664;
constexpr int gather_max = 128;          // buffers per gathered write
constexpr size_t move_piece = 1 << 20;   // copy buffer of file_move

int open_nofollow(const char* path, int flags) {
  int fd;
  do fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC, file_mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// Something other than a regular file at `path`: a FIFO, socket, device,
// directory or link, with the errno that refuses it (a link gives ELOOP, as
// O_NOFOLLOW does). Tested before the open, so a device is never opened.
bool exists_not_regular(const char* path) {
  struct stat info;
  if (lstat(path, &info) != 0 || S_ISREG(info.st_mode)) return false;
  errno = S_ISLNK(info.st_mode) ? ELOOP : file_error_not_regular;
  return true;
}

// Record folders are often shares anyone may write into: only a regular file
// is ever opened. A FIFO would block open() (and every read) until a writer
// came, so the open does not wait, and the type is checked again on the
// descriptor in case the name was swapped after the lstat.
int open_regular(const char* path, int flags) {
  if (exists_not_regular(path)) return -1;
  int fd = open_nofollow(path, flags | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    errno = file_error_not_regular;
    return -1;
  }
  // Blocking again: reads and writes of regular files never wait for a peer.
  int status = fcntl(fd, F_GETFL);
  if (status >= 0) fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  return fd;
}

open_file* handle_open(const char* path, int flags) {
  int fd = open_regular(path, flags);
  if (fd < 0) return nullptr;
  return file_adopt(fd);
}

} // namespace

open_file* file_adopt(int fd) {
  if (fd < 0) return nullptr;
  auto* file = tracked_new<open_file>(pkg::infra, file_type);
  if (!file) {
    close(fd);
    return nullptr;
  }
  file->descriptor = fd;
  return file;
}

namespace {

// read() going on after interruptions and short reads; -1 on an error.
ssize_t read_full(int fd, void* destination, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = read(fd, static_cast<uint8_t*>(destination) + done, n - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

bool write_full(int fd, const void* bytes, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t put = write(fd, static_cast<const uint8_t*>(bytes) + done, n - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (put == 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

bool seek_to(open_file* file, off_t offset, int whence) {
  return lseek(file->descriptor, offset, whence) != static_cast<off_t>(-1);
}

// The copy of file_move across file systems. On failure `to` is removed again.
bool move_by_copy(const char* from, const char* to) {
  auto* piece = static_cast<uint8_t*>(tracked_alloc_raw(move_piece, pkg::infra, file_type));
  if (!piece) return false;
  // The source is only read; opening it read-only lets a read-only file move
  // across file systems just as rename moves it within one.
  int in = open_regular(from, O_RDONLY);
  int out = in < 0 ? -1 : open_regular(to, O_RDWR | O_CREAT | O_TRUNC);
  bool ok = in >= 0 && out >= 0;
  bool created = out >= 0;
  while (ok) {
    // A read error must not pass for the end of the file: that would delete
    // the source after copying only part of it.
    ssize_t got = read_full(in, piece, move_piece);
    if (got < 0 || !write_full(out, piece, static_cast<size_t>(got))) {
      ok = false;
      break;
    }
    if (static_cast<size_t>(got) < move_piece) break;
  }
  // The source goes away next, so the copy must be on disk first. File
  // systems that cannot sync at all report EINVAL; nothing more can be done.
  if (ok && fsync(out) != 0 && errno != EINVAL && errno != EROFS) ok = false;
  if (out >= 0 && close(out) != 0 && errno != EINTR) ok = false;
  if (in >= 0) close(in);
  tracked_free(piece);
  if (!ok) {
    if (created) unlink(to);
    return false;
  }
  return file_delete(from, false);
}

} // namespace

open_file* file_open_read(const char* path) { return handle_open(path, O_RDONLY); }

open_file* file_open_write(const char* path) { return handle_open(path, O_RDWR | O_CREAT); }

open_file* file_open_update(const char* path) { return handle_open(path, O_RDWR); }

void file_close(open_file* file) {
  if (!file) return;
  close(file->descriptor);
  tracked_free(file);
}

FILE* file_open_stream(const char* path, const char* mode) { return fopen(path, mode); }

size_t file_read(open_file* file, void* destination, size_t n) {
  ssize_t got = read_full(file->descriptor, destination, n);
  return got < 0 ? 0 : static_cast<size_t>(got);
}

uint64_t file_write_chain(open_file* file, const buffer_chain* chain) {
  uint64_t written = 0;
  const buffer* b = chain->first;
  while (b) {
    iovec parts[gather_max];
    int count = 0;
    size_t wanted = 0;
    for (; b && count < gather_max; b = b->next) {
      size_t n = buffer_remaining(b);
      if (n == 0) continue;
      parts[count].iov_base = b->cursor;
      parts[count].iov_len = n;
      wanted += n;
      count++;
    }
    if (count == 0) break;
    ssize_t put;
    do put = writev(file->descriptor, parts, count);
    while (put < 0 && errno == EINTR);
    if (put <= 0) break;
    written += static_cast<uint64_t>(put);
    if (static_cast<size_t>(put) != wanted) break;
  }
  return written;
}

bool file_write(open_file* file, const void* bytes, size_t n) { return write_full(file->descriptor, bytes, n); }

bool file_seek(open_file* file, uint64_t position) {
  if (position > static_cast<uint64_t>(INT64_MAX)) return false;
  return seek_to(file, static_cast<off_t>(position), SEEK_SET);
}

bool file_skip(open_file* file, uint64_t n) {
  if (n > static_cast<uint64_t>(INT64_MAX)) return false;
  return seek_to(file, static_cast<off_t>(n), SEEK_CUR);
}

bool file_back(open_file* file, uint64_t n) {
  if (n > static_cast<uint64_t>(INT64_MAX)) return false;
  return seek_to(file, -static_cast<off_t>(n), SEEK_CUR);
}

bool file_seek_end(open_file* file) { return seek_to(file, 0, SEEK_END); }

uint64_t file_tell(open_file* file, uint64_t fallback) {
  off_t at = lseek(file->descriptor, 0, SEEK_CUR);
  return at < 0 ? fallback : static_cast<uint64_t>(at);
}

bool path_is_directory(const char* path) {
  struct stat info;
  return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

directory_entry_kind directory_entry_type(const struct dirent* item, const char* path) {
  unsigned char type = item->d_type;
  if (type == DT_UNKNOWN) {
    struct stat info;
    if (lstat(path, &info) != 0) return directory_entry_kind::other;
    if (S_ISREG(info.st_mode)) return directory_entry_kind::file;
    if (S_ISDIR(info.st_mode)) return directory_entry_kind::directory;
    return directory_entry_kind::other;
  }
  if (type == DT_REG) return directory_entry_kind::file;
  if (type == DT_DIR) return directory_entry_kind::directory;
  return directory_entry_kind::other;
}

bool directory_create(const char* path) {
  if (mkdir(path, 0777) == 0) return true;
  if (errno != EEXIST) return false;
  // A link where the folder should be is not followed out of the record path.
  struct stat info;
  size_t length = strlen(path);
  char bare[4096];
  if (length == 0 || length >= sizeof bare) return false;
  memcpy(bare, path, length + 1);
  while (length > 1 && bare[length - 1] == '/') bare[--length] = 0;  // "x/" would resolve a link x
  return lstat(bare, &info) == 0 && S_ISDIR(info.st_mode);
}

bool directory_remove(const char* path) { return rmdir(path) == 0; }

bool file_delete(const char* path, bool missing_ok) {
  if (unlink(path) == 0) return true;
  return errno == ENOENT && missing_ok;
}

bool file_move(const char* from, const char* to) {
  if (rename(from, to) == 0) return true;
  if (errno != EXDEV) return false;
  return move_by_copy(from, to);
}

bool change_directory(const char* path) { return chdir(path) == 0; }
