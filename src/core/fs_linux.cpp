#include "core/fs_linux.h"

#include <sys/vfs.h>

#include <cerrno>
#include <cstring>

namespace {

struct fs_kind {
  uint64_t magic;
  const char* name;
};

// The magics the kernel reports in f_type (linux/magic.h and the file systems
// that keep theirs to themselves). Names are the mount type names, except where
// several kinds share one magic.
constexpr fs_kind fs_kinds[] = {
    {0xEF53, "ext4"},       // ext2, ext3 and ext4
    {0x58465342, "xfs"},
    {0x9123683E, "btrfs"},
    {0x2FC12FC1, "zfs"},
    {0xCA451A4E, "bcachefs"},
    {0xF2F52010, "f2fs"},
    {0x3153464A, "jfs"},
    {0x52654973, "reiserfs"},
    {0x3434, "nilfs2"},
    {0x01161970, "gfs2"},
    {0x7461636F, "ocfs2"},
    {0x00011954, "ufs"},
    {0x01021994, "tmpfs"},
    {0x858458F6, "ramfs"},
    {0x958458F6, "hugetlbfs"},
    {0x6969, "nfs"},
    {0x00C36400, "ceph"},
    {0x01021997, "9p"},
    {0x5346414F, "afs"},
    {0x794C7630, "overlay"},
    {0x73717368, "squashfs"},
    {0xE0F5E1E2, "erofs"},
    {0x28CD3D45, "cramfs"},
    {0x9660, "iso9660"},
    {0x15013346, "udf"},
    {0x4D44, "msdos"},      // msdos and vfat
    {0x2011BAB0, "exfat"},
    {0x5346544E, "ntfs"},   // ntfs and ntfs3
    {0x4244, "hfs"},
    {0x482B, "hfsplus"},
    {0xFF534D42, "cifs"},
    {0xFE534D42, "smb2"},
    {0x517B, "smbfs"},
    {0x65735546, "fuse"},   // fuse and fuseblk
    {0xF15F, "ecryptfs"},
    {0x9FA0, "proc"},
    {0x62656572, "sysfs"},
    {0x1CD1, "devpts"},
    {0x27E0EB, "cgroup"},
    {0x63677270, "cgroup2"},
};

} // namespace

const char* fs_magic_name(uint64_t magic) {
  for (const fs_kind& kind : fs_kinds)
    if (kind.magic == magic) return kind.name;
  return nullptr;
}

bool fs_type_name(const char* path, char* output, size_t size) {
  if (size == 0) return false;
  struct statfs info;
  if (statfs(path, &info) != 0) {
    int error = errno;
    strncpy(output, "error", size - 1);
    output[size - 1] = 0;
    errno = error;
    return false;
  }
  // f_type is a signed word on some architectures; the magics are 32-bit.
  uint64_t magic = static_cast<uint32_t>(info.f_type);
  const char* name = fs_magic_name(magic);
  char unknown[11];
  if (!name) {
    static const char digits[] = "0123456789abcdef";
    unknown[0] = '0';
    unknown[1] = 'x';
    for (int i = 0; i < 8; i++) unknown[2 + i] = digits[(magic >> (28 - 4 * i)) & 15];
    unknown[10] = 0;
    name = unknown;
  }
  strncpy(output, name, size - 1);
  output[size - 1] = 0;
  return true;
}

void fs_space(const char* path, uint64_t* total, uint64_t* free) {
  struct statfs info;
  if (statfs(path, &info) != 0) {
    *total = 0;
    *free = 0;
    return;
  }
  // Block counts are in fragment units; f_bsize is only the preferred I/O size.
  uint64_t unit = info.f_frsize ? static_cast<uint64_t>(info.f_frsize) : static_cast<uint64_t>(info.f_bsize);
  *total = static_cast<uint64_t>(info.f_blocks) * unit;
  *free = static_cast<uint64_t>(info.f_bavail) * unit;
}

uint64_t fs_free(const char* path) {
  uint64_t total, free;
  fs_space(path, &total, &free);
  return free;
}
