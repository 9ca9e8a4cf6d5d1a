#include "core/file.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/memory.h"
#include "../support/scratch_dir.h"

namespace {

using test_support::read_file;
using test_support::scratch_dir;

void write_bytes(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  fclose(f);
}

bool exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// Bytes that differ at every position, so a piece copied twice or skipped shows.
std::string pattern_bytes(size_t n) {
  std::string s(n, 0);
  uint32_t x = 12345;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245 + 12345;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

TEST(file, open_refuses_a_symbolic_link_at_the_last_component) {
  scratch_dir dir{"qv_file_"};
  ASSERT_TRUE(dir.ok());
  write_bytes(dir / "target", "data");
  ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(symlink((dir / "absent").c_str(), (dir / "dangling").c_str()), 0);

  using opener = open_file* (*)(const char*);
  struct {
    const char* name;
    opener open;
  } cases[] = {{"read", file_open_read}, {"write", file_open_write}, {"update", file_open_update}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.open((dir / "link").c_str()), nullptr);
    EXPECT_EQ(c.open((dir / "dangling").c_str()), nullptr);
  }
  // The link's target was not created through the dangling link.
  EXPECT_FALSE(exists(dir / "absent"));
  // A link in the middle of the path is followed.
  ASSERT_EQ(symlink(dir.path().c_str(), (dir / "dirlink").c_str()), 0);
  open_file* f = file_open_read((dir / "dirlink/target").c_str());
  ASSERT_NE(f, nullptr);
  file_close(f);
}

// Only regular files are opened: whatever else someone put at the path is
// refused at once, without waiting for a FIFO's writer or opening a device.
TEST(file, open_refuses_what_is_not_a_regular_file) {
  scratch_dir dir{"qv_file_"};
  ASSERT_TRUE(dir.ok());
  ASSERT_EQ(mkfifo((dir / "pipe.mpg").c_str(), 0666), 0);
  ASSERT_EQ(mkdir((dir / "folder.mpg").c_str(), 0777), 0);
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string socket_path = dir / "socket.mpg";
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A device node needs the right to make one; without it that row is left out.
  bool device = mknod((dir / "device.mpg").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;

  using opener = open_file* (*)(const char*);
  struct {
    const char* name;
    opener open;
  } openers[] = {{"read", file_open_read}, {"write", file_open_write}, {"update", file_open_update}};
  const char* kinds[] = {"pipe.mpg", "folder.mpg", "socket.mpg", "device.mpg"};
  for (const auto& o : openers) {
    for (const char* kind : kinds) {
      if (!device && strcmp(kind, "device.mpg") == 0) continue;
      SCOPED_TRACE(std::string(o.name) + " " + kind);
      errno = 0;
      open_file* f = o.open((dir / kind).c_str());
      EXPECT_EQ(f, nullptr);
      EXPECT_EQ(errno, file_error_not_regular);
      file_close(f);
    }
  }
  close(listener);
  // The copy of a move across file systems refuses a FIFO as its source too.
  scratch_dir there{"qv_file_", "/dev/shm"};
  struct stat here_info, there_info;
  if (there.ok() && stat(dir.path().c_str(), &here_info) == 0 && stat(there.path().c_str(), &there_info) == 0 &&
      here_info.st_dev != there_info.st_dev) {
    EXPECT_FALSE(file_move((dir / "pipe.mpg").c_str(), (there / "pipe.mpg").c_str()));
    EXPECT_FALSE(exists(there / "pipe.mpg"));
    EXPECT_TRUE(exists(dir / "pipe.mpg"));
  }
  // A regular file beside them still opens for each.
  write_bytes(dir / "plain.mpg", "data");
  for (const auto& o : openers) {
    open_file* f = o.open((dir / "plain.mpg").c_str());
    EXPECT_NE(f, nullptr) << o.name;
    file_close(f);
  }
}

TEST(file, open_modes) {
  scratch_dir dir{"qv_file_"};
  ASSERT_TRUE(dir.ok());
  mode_t old_mask = umask(0);
  std::string path = dir / "new";

  EXPECT_EQ(file_open_read(path.c_str()), nullptr);
  EXPECT_EQ(file_open_update(path.c_str()), nullptr);
  EXPECT_FALSE(exists(path));

  open_file* f = file_open_write(path.c_str());
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(tracked_is_valid(f));
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0664u);
  EXPECT_TRUE(file_write(f, "hello world", 11));
  file_close(f);
  umask(old_mask);

  // Opening for writing again keeps the content and starts at position 0.
  f = file_open_write(path.c_str());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(file_tell(f, 99), 0u);
  EXPECT_TRUE(file_write(f, "J", 1));
  file_close(f);
  EXPECT_EQ(read_file(path), "Jello world");

  f = file_open_update(path.c_str());
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(file_seek_end(f));
  EXPECT_TRUE(file_write(f, "!", 1));
  file_close(f);
  EXPECT_EQ(read_file(path), "Jello world!");

  // A read-only handle refuses writes.
  f = file_open_read(path.c_str());
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(file_write(f, "x", 1));
  file_close(f);
  file_close(nullptr);
}

TEST(file, read_and_positions) {
  scratch_dir dir{"qv_file_"};
  ASSERT_TRUE(dir.ok());
  write_bytes(dir / "f", "0123456789");
  open_file* f = file_open_read((dir / "f").c_str());
  ASSERT_NE(f, nullptr);
  char out[16];

  enum class op { seek, skip, back, end };
  struct {
    op what;
    uint64_t n;
    bool ok;
    uint64_t position;  // afterwards
    size_t want;        // bytes then asked for
    const char* text;   // what the read returns (the position moves past it)
  } steps[] = {
      {op::seek, 3, true, 3, 2, "34"},
      {op::skip, 2, true, 7, 1, "7"},
      {op::back, 4, true, 4, 3, "456"},
      {op::back, 8, false, 7, 0, ""},   // before the start: refused, position stays
      {op::end, 0, true, 10, 4, ""},    // at the end a read gives 0
      {op::seek, 20, true, 20, 4, ""},  // past the end is allowed
      {op::seek, UINT64_MAX, false, 20, 0, ""},
      {op::seek, 8, true, 8, 7, "89"},  // short read at the end
  };
  for (size_t i = 0; i < sizeof steps / sizeof steps[0]; i++) {
    SCOPED_TRACE(i);
    const auto& s = steps[i];
    bool ok = false;
    switch (s.what) {
    case op::seek: ok = file_seek(f, s.n); break;
    case op::skip: ok = file_skip(f, s.n); break;
    case op::back: ok = file_back(f, s.n); break;
    case op::end: ok = file_seek_end(f); break;
    }
    EXPECT_EQ(ok, s.ok);
    EXPECT_EQ(file_tell(f, 999), s.position);
    size_t got = file_read(f, out, s.want);
    EXPECT_EQ(std::string(out, got), s.text);
  }
  file_close(f);
}

TEST(file, tell_gives_the_fallback_when_the_position_cannot_be_read) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  open_file handle{pipe_fds[0]};
  EXPECT_EQ(file_tell(&handle, 77), 77u);
  EXPECT_FALSE(file_seek(&handle, 0));
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

TEST(file, write_chain_writes_unread_parts_and_leaves_cursors) {
  scratch_dir dir{"qv_file_"};
  ASSERT_TRUE(dir.ok());
  // 300 buffers, more than two gathered writes' worth, some of them fully read.
  constexpr size_t count = 300;
  std::vector<std::string> storage(count);
  std::vector<buffer> buffers(count);
  buffer_chain chain{nullptr, nullptr, 0};
  std::string expected;
  for (size_t i = 0; i < count; i++) {
    storage[i] = pattern_bytes(50 + i) + "#";
    buffer& b = buffers[i];
    b.next = nullptr;
    b.storage = reinterpret_cast<uint8_t*>(storage[i].data());
    b.storage_end = b.storage + storage[i].size();
    b.begin = b.storage;
    b.end = b.storage_end - 1;  // the spare byte stays outside the content
    b.cursor = b.begin + (i % 7 == 0 ? buffer_length(&b) : i % 5);
    expected.append(reinterpret_cast<char*>(b.cursor), buffer_remaining(&b));
    if (chain.last) chain.last->next = &b;
    else chain.first = &b;
    chain.last = &b;
    chain.count++;
  }
  open_file* f = file_open_write((dir / "chain").c_str());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(file_write_chain(f, &chain), expected.size());
  file_close(f);
  EXPECT_EQ(read_file(dir / "chain"), expected);
  for (size_t i = 0; i < count; i++)
    EXPECT_EQ(buffers[i].cursor, buffers[i].begin + (i % 7 == 0 ? buffer_length(&buffers[i]) : i % 5)) << i;

  buffer_chain empty{nullptr, nullptr, 0};
  f = file_open_read((dir / "chain").c_str());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(file_write_chain(f, &empty), 0u);
  // A read-only descriptor writes nothing and says so.
  EXPECT_EQ(file_write_chain(f, &chain), 0u);
  file_close(f);
}

TEST(file, delete_and_directories) {
  scratch_dir dir{"qv_file_"};
  ASSERT_TRUE(dir.ok());
  write_bytes(dir / "f", "x");
  std::string f = dir / "f", missing = dir / "missing", sub = dir / "sub";

  struct {
    std::string path;
    bool missing_ok;
    bool expected;
  } deletes[] = {
      {f, false, true},
      {f, false, false},       // gone now
      {missing, true, true},
      {missing, false, false},
      {dir.path(), true, false},  // a directory is not deleted as a file
  };
  for (const auto& d : deletes) {
    SCOPED_TRACE(d.path + (d.missing_ok ? " missing ok" : ""));
    EXPECT_EQ(file_delete(d.path.c_str(), d.missing_ok), d.expected);
  }

  write_bytes(dir / "plain", "x");
  scratch_dir elsewhere{"qv_file_"};
  ASSERT_TRUE(elsewhere.ok());
  ASSERT_EQ(symlink(elsewhere.path().c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0666), 0);
  struct {
    std::string path;
    bool created;
  } creates[] = {
      {sub, true},
      {sub, true},                  // already there
      {sub + "/", true},            // as recording folders are written
      {dir / "plain", false},       // a file is in the way
      {dir / "a/b", false},         // only the last component is created
      {dir / "link", false},        // a link to a folder elsewhere is not followed
      {dir / "link/", false},
      {dir / "pipe", false},
  };
  for (const auto& c : creates) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(directory_create(c.path.c_str()), c.created);
  }
  EXPECT_TRUE(path_is_directory(sub.c_str()));
  EXPECT_FALSE(path_is_directory((dir / "plain").c_str()));
  EXPECT_FALSE(path_is_directory(missing.c_str()));

  write_bytes(sub + "/inner", "x");
  EXPECT_FALSE(directory_remove(sub.c_str()));
  EXPECT_TRUE(file_delete((sub + "/inner").c_str(), false));
  EXPECT_TRUE(directory_remove(sub.c_str()));
  EXPECT_FALSE(path_is_directory(sub.c_str()));
  EXPECT_FALSE(directory_remove(sub.c_str()));

  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  EXPECT_TRUE(change_directory(dir.path().c_str()));
  EXPECT_TRUE(path_is_directory("."));
  EXPECT_FALSE(change_directory(missing.c_str()));
  EXPECT_TRUE(change_directory(here));
}

TEST(file, move_within_a_file_system) {
  scratch_dir dir{"qv_file_"};
  ASSERT_TRUE(dir.ok());
  write_bytes(dir / "a", "content");
  EXPECT_TRUE(file_move((dir / "a").c_str(), (dir / "b").c_str()));
  EXPECT_FALSE(exists(dir / "a"));
  EXPECT_EQ(read_file(dir / "b"), "content");
  EXPECT_FALSE(file_move((dir / "a").c_str(), (dir / "c").c_str()));
  EXPECT_FALSE(exists(dir / "c"));
}

// Both temporary directories when /tmp and /dev/shm are different file systems.
bool cross_device(const scratch_dir& a, const scratch_dir& b) {
  struct stat sa, sb;
  return a.ok() && b.ok() && stat(a.path().c_str(), &sa) == 0 && stat(b.path().c_str(), &sb) == 0 &&
         sa.st_dev != sb.st_dev;
}

TEST(file, move_across_file_systems_copies_and_removes_the_source) {
  scratch_dir here("qv_file_", "/tmp"), there("qv_file_", "/dev/shm");
  if (!cross_device(here, there)) GTEST_SKIP() << "/tmp and /dev/shm share a file system";
  // 3 MiB and a bit: three whole pieces and a short last one; and exactly
  // 2 MiB, whose last read returns nothing.
  for (size_t size : {size_t(3 << 20) + 1234, size_t(2 << 20), size_t(0)}) {
    SCOPED_TRACE(size);
    std::string data = pattern_bytes(size);
    write_bytes(here / "rec.mpg", data);
    chmod((here / "rec.mpg").c_str(), 0444);  // a read-only source moves too
    uint64_t blocks = memory_block_count();
    EXPECT_TRUE(file_move((here / "rec.mpg").c_str(), (there / "rec.mpg").c_str()));
    EXPECT_EQ(memory_block_count(), blocks);  // the copy buffer was given back
    EXPECT_FALSE(exists(here / "rec.mpg"));
    EXPECT_EQ(read_file(there / "rec.mpg"), data);
    // and back again over an existing file, which is replaced
    write_bytes(here / "rec.mpg", "old");
    EXPECT_TRUE(file_move((there / "rec.mpg").c_str(), (here / "rec.mpg").c_str()));
    EXPECT_EQ(read_file(here / "rec.mpg"), data);
    EXPECT_FALSE(exists(there / "rec.mpg"));
    file_delete((here / "rec.mpg").c_str(), true);
  }
}

TEST(file, failed_copy_leaves_no_partial_file_and_keeps_the_source) {
  scratch_dir here("qv_file_", "/tmp"), there("qv_file_", "/dev/shm");
  if (!cross_device(here, there)) GTEST_SKIP() << "/tmp and /dev/shm share a file system";
  std::string data = pattern_bytes(3 << 20);
  write_bytes(here / "rec.mpg", data);

  // Missing source and a destination that cannot be created.
  EXPECT_FALSE(file_move((here / "none").c_str(), (there / "x").c_str()));
  EXPECT_FALSE(exists(there / "x"));
  EXPECT_FALSE(file_move((here / "rec.mpg").c_str(), (there / "no/such/dir").c_str()));
  EXPECT_EQ(read_file(here / "rec.mpg"), data);

  // A write that stops half-way: the file-size limit cuts the copy at 1.5 MiB.
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct sigaction ignore {}, old_action{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old_action);
  struct rlimit small = old_limit;
  small.rlim_cur = (3 << 20) / 2;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  bool moved = file_move((here / "rec.mpg").c_str(), (there / "rec.mpg").c_str());
  setrlimit(RLIMIT_FSIZE, &old_limit);
  sigaction(SIGXFSZ, &old_action, nullptr);

  EXPECT_FALSE(moved);
  EXPECT_FALSE(exists(there / "rec.mpg"));
  EXPECT_EQ(read_file(here / "rec.mpg"), data);
}

TEST(file, file_system_queries) {
  char name[fs_type_name_size];
  errno = 0;
  EXPECT_FALSE(fs_type_name("/no/such/path/at/all", name, sizeof name));
  EXPECT_STREQ(name, "error");
  EXPECT_EQ(errno, ENOENT);

  uint64_t total = 1, free = 1;
  fs_space("/no/such/path/at/all", &total, &free);
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(free, 0u);
  EXPECT_EQ(fs_free("/no/such/path/at/all"), 0u);

  scratch_dir dir{"qv_file_"};
  ASSERT_TRUE(dir.ok());
  EXPECT_TRUE(fs_type_name(dir.path().c_str(), name, sizeof name));
  EXPECT_STRNE(name, "error");
  EXPECT_GT(strlen(name), 0u);
  fs_space(dir.path().c_str(), &total, &free);
  EXPECT_GT(total, 0u);
  EXPECT_LE(free, total);

  // /proc is always proc.
  EXPECT_TRUE(fs_type_name("/proc/self", name, sizeof name));
  EXPECT_STREQ(name, "proc");
  // A small output is cut, still terminated.
  char tiny[3];
  EXPECT_TRUE(fs_type_name("/proc/self", tiny, sizeof tiny));
  EXPECT_STREQ(tiny, "pr");
}

TEST(file, stream_for_small_text_files) {
  scratch_dir dir{"qv_file_"};
  ASSERT_TRUE(dir.ok());
  FILE* s = file_open_stream((dir / "conf").c_str(), "w");
  ASSERT_NE(s, nullptr);
  fputs("Port=5004\n", s);
  fclose(s);
  EXPECT_EQ(read_file(dir / "conf"), "Port=5004\n");
  EXPECT_EQ(file_open_stream((dir / "missing").c_str(), "r"), nullptr);
}

} // namespace

namespace {

// The one rule for names in a listing: files and folders are what they are,
// a symbolic link is neither, whether the listing gives the type or lstat must.
TEST(file, directory_entry_types) {
  scratch_dir dir("qv_entries_");
  ASSERT_FALSE(dir.path().empty());
  std::string base = dir.path() + "/";
  ASSERT_EQ(mkdir((base + "folder").c_str(), 0755), 0);
  FILE* f = fopen((base + "file.mpg").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fclose(f);
  ASSERT_EQ(symlink((base + "folder").c_str(), (base + "link_to_folder").c_str()), 0);
  ASSERT_EQ(symlink((base + "file.mpg").c_str(), (base + "link_to_file").c_str()), 0);
  ASSERT_EQ(mkfifo((base + "pipe").c_str(), 0600), 0);
  struct {
    const char* name;
    unsigned char listed;  // d_type as the file system lists it
    directory_entry_kind kind;
  } rows[] = {
      {"folder", DT_DIR, directory_entry_kind::directory},
      {"file.mpg", DT_REG, directory_entry_kind::file},
      {"link_to_folder", DT_LNK, directory_entry_kind::other},
      {"link_to_file", DT_LNK, directory_entry_kind::other},
      {"pipe", DT_FIFO, directory_entry_kind::other},
      {"gone", DT_UNKNOWN, directory_entry_kind::other},
  };
  for (const auto& row : rows) {
    std::string path = base + row.name;
    dirent item{};
    item.d_type = row.listed;
    EXPECT_EQ(directory_entry_type(&item, path.c_str()), row.kind) << row.name << " as listed";
    item.d_type = DT_UNKNOWN;  // a file system without types in its listings
    EXPECT_EQ(directory_entry_type(&item, path.c_str()), row.kind) << row.name << " from lstat";
  }
}

} // namespace
