#include "core/fs_linux.h"

#include <gtest/gtest.h>
#include <sys/vfs.h>

#include <cstring>

namespace {

TEST(fs_linux, magic_names) {
  struct {
    uint64_t magic;
    const char* name;  // nullptr: not in the table
  } cases[] = {
      {0xEF53, "ext4"},  // also ext2 and ext3
      {0x58465342, "xfs"},
      {0x9123683E, "btrfs"},
      {0x2FC12FC1, "zfs"},
      {0x01021994, "tmpfs"},
      {0x6969, "nfs"},
      {0x794C7630, "overlay"},
      {0x4D44, "msdos"},  // also vfat
      {0x2011BAB0, "exfat"},
      {0x5346544E, "ntfs"},
      {0xFF534D42, "cifs"},
      {0xFE534D42, "smb2"},
      {0x65735546, "fuse"},
      {0x9FA0, "proc"},
      {0, nullptr},
      {0x12345678, nullptr},
      {0xFFFFFFFFFF534D42ull, nullptr},  // a sign-extended magic is not a match
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.magic);
    const char* name = fs_magic_name(c.magic);
    if (!c.name) {
      EXPECT_EQ(name, nullptr);
    } else {
      ASSERT_NE(name, nullptr);
      EXPECT_STREQ(name, c.name);
    }
  }
}

TEST(fs_linux, type_name_follows_the_kernel_magic) {
  // Whatever /tmp and /dev/shm are, the name must be the table's or the hex form.
  for (const char* path : {"/", "/tmp", "/dev/shm", "/proc"}) {
    SCOPED_TRACE(path);
    struct statfs info;
    if (statfs(path, &info) != 0) continue;
    char name[fs_type_name_size];
    ASSERT_TRUE(fs_type_name(path, name, sizeof name));
    const char* known = fs_magic_name(static_cast<uint32_t>(info.f_type));
    if (known) {
      EXPECT_STREQ(name, known);
    } else {
      char hex[fs_type_name_size];
      snprintf(hex, sizeof hex, "0x%08x", static_cast<unsigned>(info.f_type));
      EXPECT_STREQ(name, hex);
    }
  }
}

} // namespace
