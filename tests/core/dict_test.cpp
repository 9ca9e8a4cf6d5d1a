/*
 * Exercises a dictionary of named entries, each holding either a string or an integer, kept in a
 * linked list starting at `first`. The tests check byte-order sorting and that setting an existing
 * name replaces its entry. They also cover lookups and deletes of missing names, that stored names
 * and values are copies, and storing the rest of a buffer. The fixture records the memory block
 * count in SetUp and, after `dict_clear`, requires it again in TearDown, so any test that leaks an
 * entry fails there.
 */
#include "core/dict.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/memory.h"

namespace {

// Follows `next` from `first`, so the result shows the order the entries are stored in.
std::vector<std::string> names(const dict& d) {
  std::vector<std::string> v;
  for (const dict_entry* e = d.first; e; e = e->next) v.push_back(e->name);
  return v;
}

class dict_fixture : public testing::Test {
protected:
  void SetUp() override { blocks = memory_block_count(); }
  void TearDown() override {
    dict_clear(&d);
    EXPECT_EQ(d.first, nullptr);
    EXPECT_EQ(memory_block_count(), blocks) << "every entry was freed";
  }
  dict d = {};
  uint64_t blocks = 0;
};

TEST_F(dict_fixture, names_are_kept_sorted) {
  struct {
    std::vector<const char*> inserts;
    std::vector<std::string> expected;
  } cases[] = {
      {{"beta", "alpha", "gamma"}, {"alpha", "beta", "gamma"}},
      {{"a", "B", "ab", "_x"}, {"B", "_x", "a", "ab"}},  // byte order, not case-folded
      {{"x", "x", "x"}, {"x"}},
  };
  // The fixture's dictionary is shared by all cases, so it is cleared first; otherwise names from
  // an earlier case would show up in the next one's expected list.
  for (const auto& c : cases) {
    dict_clear(&d);
    for (const char* name : c.inserts) ASSERT_NE(dict_set_string(&d, name, "v"), nullptr);
    EXPECT_EQ(names(d), c.expected);
  }
}

TEST_F(dict_fixture, kinds_replace_each_other) {
  const char* stored = dict_set_string(&d, "Title", "News");
  ASSERT_NE(stored, nullptr);
  EXPECT_STREQ(stored, "News");
  EXPECT_STREQ(dict_get_string(&d, "Title", "none"), "News");
  // A string entry read as an integer yields the caller's default, here -1.
  EXPECT_EQ(dict_get_int(&d, "Title", -1), -1);

  ASSERT_TRUE(dict_set_int(&d, "Title", 7));
  EXPECT_STREQ(dict_get_string(&d, "Title", "none"), "none");
  EXPECT_EQ(dict_get_int(&d, "Title", -1), 7);
  EXPECT_EQ(names(d).size(), 1u);

  ASSERT_NE(dict_set_string(&d, "Title", "Back"), nullptr);
  EXPECT_STREQ(dict_get_string(&d, "Title", "none"), "Back");
  EXPECT_EQ(dict_get_int(&d, "Title", -1), -1);
  EXPECT_EQ(memory_block_count(), blocks + 1) << "replaced entries are freed";
}

TEST_F(dict_fixture, no_conversion_between_strings_and_integers) {
  dict_set_string(&d, "Count", "5");
  EXPECT_EQ(dict_get_int(&d, "Count", 99), 99);
  // INT64_MIN comes back unchanged, and reading it as a string gives the null default.
  dict_set_int(&d, "Big", INT64_MIN);
  EXPECT_EQ(dict_get_int(&d, "Big", 0), INT64_MIN);
  EXPECT_STREQ(dict_get_string(&d, "Big", nullptr), nullptr);
}

TEST_F(dict_fixture, missing_names) {
  EXPECT_EQ(dict_find(&d, "x"), nullptr);
  EXPECT_STREQ(dict_get_string(&d, "x", "default"), "default");
  EXPECT_EQ(dict_get_int(&d, "x", 3), 3);
  EXPECT_FALSE(dict_delete(&d, "x"));
  dict_set_int(&d, "m", 1);
  // With only "m" stored, "a" falls before the first entry and "z" after the last, so both ends of
  // the list are searched.
  EXPECT_EQ(dict_find(&d, "a"), nullptr);
  EXPECT_EQ(dict_find(&d, "z"), nullptr);
  EXPECT_FALSE(dict_delete(&d, "a"));
  EXPECT_FALSE(dict_delete(&d, "z"));
}

TEST_F(dict_fixture, delete_unlinks_and_frees) {
  dict_set_int(&d, "a", 1);
  dict_set_int(&d, "b", 2);
  dict_set_int(&d, "c", 3);
  EXPECT_TRUE(dict_delete(&d, "b"));
  EXPECT_EQ(names(d), (std::vector<std::string>{"a", "c"}));
  // Each of the two remaining entries accounts for one block.
  EXPECT_EQ(memory_block_count(), blocks + 2);
  EXPECT_TRUE(dict_delete(&d, "a"));
  EXPECT_TRUE(dict_delete(&d, "c"));
  EXPECT_EQ(d.first, nullptr);
}

TEST_F(dict_fixture, stored_values_are_copies) {
  char name[] = "Path";
  char value[] = "/mnt/a";
  const char* stored = dict_set_string(&d, name, value);
  // Overwriting the caller's arrays leaves the stored text unchanged, which shows the dictionary
  // holds its own copies.
  strcpy(name, "XXXX");
  strcpy(value, "/zzz/z");
  EXPECT_STREQ(stored, "/mnt/a");
  EXPECT_STREQ(dict_get_string(&d, "Path", nullptr), "/mnt/a");
  // setting a value taken from the dictionary itself is safe
  const char* again = dict_set_string(&d, "Path", dict_get_string(&d, "Path", ""));
  EXPECT_STREQ(again, "/mnt/a");
  EXPECT_STREQ(dict_find(&d, "Path")->name, "Path");
}

TEST_F(dict_fixture, set_string_from_buffer_takes_cursor_to_end) {
  buffer* b = buffer_create();
  ASSERT_TRUE(buffer_reserve(b, 11));
  buffer_put_bytes(b, "Key: value!", 11);
  // "Key: value!" minus the final byte, with the cursor moved 5 bytes past "Key: ", leaves exactly
  // "value" between cursor and end.
  buffer_end_back(b, 1);
  buffer_rewind(b);
  buffer_advance(b, 5);
  const char* stored = dict_set_string_from_buffer(&d, "Key", b);
  EXPECT_STREQ(stored, "value");
  EXPECT_EQ(b->cursor, b->end);
  // nothing left: an empty text
  EXPECT_STREQ(dict_set_string_from_buffer(&d, "Empty", b), "");
  buffer_free(b);
}

} // namespace
