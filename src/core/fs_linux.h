// File-system queries on Linux: the kind of file system behind a path, named the
// way the start-up checks compare it, and its size and free space.
#pragma once
#include <cstddef>
#include <cstdint>

// Bytes fs_type_name needs at most, including the terminating zero.
constexpr size_t fs_type_name_size = 16;

// The name of a file-system kind from the statfs f_type magic ("ext4", "xfs",
// "msdos", "cifs", "smb2", ...), or nullptr when the magic is not in the table.
// ext2, ext3 and ext4 share one magic and are all "ext4"; vfat and msdos share
// one and are "msdos"; every FUSE file system is "fuse".
const char* fs_magic_name(uint64_t magic);

// The type name of the file system holding `path` into `output` (`size` bytes,
// at least fs_type_name_size): true. A kind missing from the table is named "0x"
// and its eight hex digits. On failure the text "error" and false, errno kept.
bool fs_type_name(const char* path, char* output, size_t size);

// Total bytes (blocks × block size) and bytes available to unprivileged users
// of the file system holding `path`; 0 and 0 when it cannot be queried.
void fs_space(const char* path, uint64_t* total, uint64_t* free);
// Free bytes as fs_space reports them, or 0.
uint64_t fs_free(const char* path);
