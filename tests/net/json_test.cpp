/*
 * Tests a streaming JSON reader and the tokenizer beneath it. Each document is fed whole, one byte
 * per feed, and split at every offset, and all three runs must give the same callback trace,
 * completion flag and error flag. A recorder turns the begin and end callbacks into a compact
 * trace string, and a list of rules chooses the capture mode for each path. Further tests probe
 * the limits on path and token length, the tokenizer's element stream, releasing or resetting from
 * inside callbacks, and owner-side calls. Allocated block counts are compared before and after
 * each test to show that everything was freed.
 */
#include "net/json.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/memory.h"

// Tracked memory's report logs; the logging module is not linked into this
// test, so a quiet stand-in serves (a real definition takes precedence).
__attribute__((weak)) void log_message(const char*, const char*, ...) {}

namespace {

// ---- a reader that writes down every callback ---------------------------------
//
// Trace syntax: "B<path>;" for a begin, "E<path>|<entries>;" for an end, the
// entries as name=s<text> or name=i<number>, separated by ','.

struct rule {
  // Matched against the callback's path by exact string comparison, so "[{" matches only objects
  // directly inside a top-level array.
  const char* path;
  json_capture mode;
};

// Shared through the callbacks' user pointer: the rules are read on every begin, and the trace
// only grows.
struct recorder {
  std::vector<rule> rules;
  std::string trace;
};

// Logs the begin, then returns the mode of the first rule whose path matches. If two rules name
// the same path, the later one is ignored. A path that matches no rule gets none.
json_capture on_begin(void* user, const char* path) {
  auto* rec = static_cast<recorder*>(user);
  rec->trace += "B";
  rec->trace += path;
  rec->trace += ";";
  for (const rule& r : rec->rules)
    if (strcmp(r.path, path) == 0) return r.mode;
  return json_capture::none;
}

// Walks the delivered entries in list order. The expected traces list them sorted by name rather
// than in document order (N,M,F,Z,B,E comes back as B,E,F,M,N,Z), so the tests depend on the order
// the dict keeps.
void on_end(void* user, const char* path, dict* d) {
  auto* rec = static_cast<recorder*>(user);
  rec->trace += "E";
  rec->trace += path;
  rec->trace += "|";
  for (const dict_entry* e = d->first; e; e = e->next) {
    if (e != d->first) rec->trace += ",";
    rec->trace += e->name;
    // An entry with a string is written as text, otherwise as its integer. Values that were not
    // read as integers, such as 007 or true, therefore show as s.
    if (e->string) {
      rec->trace += "=s";
      rec->trace += e->string;
    } else {
      rec->trace += "=i" + std::to_string(e->integer);
    }
  }
  rec->trace += ";";
}

// The defaulted == compares every field, so a split run must match the whole run in trace, flags
// and feed results alike.
struct outcome {
  std::string trace;
  bool complete = false;
  bool error = false;
  bool feeds_ok = true; // every feed returned true
  bool operator==(const outcome&) const = default;
};

// Lets gtest print a readable outcome when an EXPECT_EQ on two outcomes fails.
std::ostream& operator<<(std::ostream& os, const outcome& o) {
  return os << "{trace=\"" << o.trace << "\" complete=" << o.complete << " error=" << o.error
            << " feeds_ok=" << o.feeds_ok << "}";
}

// Feed `doc` cut into pieces at the given offsets (ascending, inside the text).
outcome run_pieces(const std::string& doc, const std::vector<rule>& rules, const std::vector<size_t>& cuts) {
  recorder rec{rules, {}};
  json_reader* r = json_reader_create();
  EXPECT_NE(r, nullptr);
  json_reader_set_callbacks(r, on_begin, on_end, &rec);
  outcome o;
  const auto* bytes = reinterpret_cast<const uint8_t*>(doc.data());
  size_t from = 0;
  // Makes cuts.size()+1 feeds, the last one running to the end. With a 10-byte doc and cuts {3,7}
  // the pieces are [0,3), [3,7) and [7,10). A cut at 0 or at doc.size() produces an empty feed,
  // which the split test relies on being harmless.
  for (size_t i = 0; i <= cuts.size(); i++) {
    size_t to = i < cuts.size() ? cuts[i] : doc.size();
    // Uses &= so that a single false return is kept for the whole run.
    o.feeds_ok &= json_reader_feed_bytes(r, bytes + from, bytes + to);
    from = to;
  }
  // Everything is copied out of the reader before the release below, since after it the reader is
  // not touched again.
  o.trace = rec.trace;
  o.complete = json_reader_is_complete(r);
  o.error = r->error;
  json_reader_release(r);
  return o;
}

outcome run_whole(const std::string& doc, const std::vector<rule>& rules) { return run_pieces(doc, rules, {}); }

const std::vector<rule> none = {};
const std::vector<rule> capture_top_object = {{"{", json_capture::capture}};
const std::vector<rule> capture_top_array = {{"[", json_capture::capture}};
const std::vector<rule> capture_array_objects = {{"[{", json_capture::capture}};

// How a document leaves the reader.
enum end_state { done, failed, open };

struct reader_case {
  const char* name;
  std::string doc;
  std::vector<rule> rules;
  std::string trace;
  end_state end;
};

// In these traces a captured container arrives as one end whose entry names are relative paths:
// keys follow their marker and array elements carry their index, as in L[0=sx. Outside a capture,
// every scalar is delivered by its own end with an empty entry name and the key appended to the
// path, as in E{a|=i1. Only plain decimals within the 64-bit range become integers; -0, 01,
// 9223372036854775808 and 1-2 stay strings.
const reader_case reader_cases[] = {
    {"array of two captured objects",
     R"([{"GuideNumber":"2.1","URL":"http://t/v2.1"},{"GuideNumber":"4.1","URL":"http://t/v4.1"}])",
     capture_array_objects,
     "B[;B[{;E[{|GuideNumber=s2.1,URL=shttp://t/v2.1;B[{;E[{|GuideNumber=s4.1,URL=shttp://t/v4.1;E[|;", done},
    {"integers and other bare values", R"({"N":42,"M":-7,"F":1.5,"Z":007,"B":true,"E":1e5})", capture_top_object,
     "B{;E{|B=strue,E=s1e5,F=s1.5,M=i-7,N=i42,Z=s007;", done},
    {"integer edges",
     R"({"a":0,"b":-0,"c":01,"d":9223372036854775807,"e":-9223372036854775808,"f":9223372036854775808,"g":null,"h":1-2})",
     capture_top_object,
     "B{;E{|a=i0,b=s-0,c=s01,d=i9223372036854775807,e=i-9223372036854775808,f=s9223372036854775808,g=snull,h=s1-2;",
     done},
    {"nested members get path keys", R"({"A":"a","B":{"C":"c"},"L":["x","y"]})", capture_top_object,
     "B{;E{|A=sa,B{C=sc,L[0=sx,L[1=sy;", done},
    {"objects in an array are numbered", R"({"Items":[{"x":1},{"x":2}],"n":3})", capture_top_object,
     "B{;E{|Items[0{x=i1,Items[1{x=i2,n=i3;", done},
    {"indices count within each array", R"({"L":[["a","b"],["c"]],"M":["d"]})", capture_top_object,
     "B{;E{|L[0[0=sa,L[0[1=sb,L[1[0=sc,M[0=sd;", done},
    {"captured top-level array", R"([1,"two",[3],{"k":4}])", capture_top_array,
     "B[;E[|0=i1,1=stwo,2[0=i3,3{k=i4;", done},
    {"escapes", R"({"a":"\u00e9","b":"x\ty","c":"\"\\\/","d":"\n\r\b\f\q"})", capture_top_object,
     "B{;E{|a=su00e9,b=sx\ty,c=s\"\\/,d=s\n\rbfq;", done},
    {"control byte in a value becomes ?", "{\"a\":\"x\x01y\",\"b\":\"\\\x02\"}", capture_top_object,
     "B{;E{|a=sx?y,b=s?;", done},
    {"control byte in an array string is fatal", "[\"x\x01y\"]", capture_top_array, "B[;", failed},
    {"control byte in a key is fatal", "{\"k\x01\":1}", capture_top_object, "B{;", failed},
    {"escaped control byte in a key is fatal", "{\"k\\\x01\":1}", capture_top_object, "B{;", failed},
    {"tab, newline and return stay", "{\"a\":\"1\t2\n3\r\"}", capture_top_object, "B{;E{|a=s1\t2\n3\r;", done},
    {"UTF-8 passes", "{\"a\":\"\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBD\"}", capture_top_object,
     "B{;E{|a=s\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBD;", done},
    {"invalid UTF-8 in a value becomes ?",
     "{\"a\":\"\xFF|\xC3(|\xED\xA0\x80|\xEF\xBF\xBE|\xF0\x9F\x98\x80|\xC0\x80|\x80\"}", capture_top_object,
     "B{;E{|a=s?|?(|?|?|????|?|?;", done},
    {"overlong forms are read as their character", "{\"a\":\"\xC1\xBF\xE0\x80\xA2\"}", capture_top_object,
     "B{;E{|a=s\x7F\";", done},
    {"invalid UTF-8 in an array string is fatal", "[\"\xC3(\"]", none, "B[;", failed},
    {"invalid UTF-8 outside strings is fatal", "{\"a\":\xC3\xA9}", capture_top_object, "B{;", failed},
    {"trailing comma in an array", "[1,2,]", capture_top_array, "B[;E[|0=i1,1=i2;", done},
    {"trailing comma in an object", R"({"a":1,})", capture_top_object, "B{;E{|a=i1;", done},
    {"leading comma", "[,1]", none, "B[;", failed},
    {"empty containers", R"({"a":[],"b":{}})", capture_top_object, "B{;E{|;", done},
    {"mismatched marker", "[1}", none, "B[;E[|=i1;", failed},
    {"mismatched nested marker", R"({"a":[1}})", capture_top_object, "B{;", failed},
    {"close without open", "]", none, "", failed},
    {"unclosed document", R"({"a":[1,2])", capture_top_object, "B{;", open},
    {"empty input", "", none, "", done},
    {"whitespace only", " \t\r\n ", none, "", done},
    {"top-level number is never delivered", "42", none, "", done},
    {"top-level string", R"("hi")", none, "E|=shi;", done},
    {"top-level string with a control byte", "\"h\x01i\"", none, "E|=sh?i;", done},
    {"top-level close bracket", "}", none, "", failed},
    {"loose scalars outside a capture", R"({"a":1,"b":[true,"x"]})", none,
     "B{;E{a|=i1;B{b[;E{b[|=strue;E{b[|=sx;E{b[|;E{|;", done},
    {"skip mode passes over a container",
     R"({"a":1,"Skip":{"b":2,"c":{"d":3},"e":[4]},"f":5,"g":{"h":6}})",
     {{"{Skip{", json_capture::skip}},
     "B{;E{a|=i1;B{Skip{;E{f|=i5;B{g{;E{g{h|=i6;E{g{|;E{|;", done},
    {"capture of a keyed object", R"({"x":{"y":[1,{"z":2}]},"w":3})", {{"{x{", json_capture::capture}},
     "B{;B{x{;E{x{|y[0=i1,y[1{z=i2;E{w|=i3;E{|;", done},
    {"keys holding markers do not confuse nesting", R"([{"a{":{"b":1},"c[":[2],"d":"e"}])", capture_array_objects,
     "B[;B[{;E[{|a{{b=i1,c[[0=i2,d=se;E[|;", done},
    {"whitespace everywhere", " { \"a\" : \"b\" ,\n\"c\" : [ 1 , 2 ] , \"d\" : x } ", capture_top_object,
     "B{;E{|a=sb,c[0=i1,c[1=i2,d=sx;", done},
    {"bare value before whitespace", "[ 1 ,2 ]", capture_top_array, "B[;E[|0=i1,1=i2;", done},
    {"plus sign is not a word character", "[+1]", capture_top_array, "B[;", failed},
    {"bare value then junk", "[1:2]", capture_top_array, "B[;", failed},
    {"two values without comma", "[1 2]", capture_top_array, "B[;", failed},
    {"double colon", R"({"a"::1})", capture_top_object, "B{;", failed},
    {"string then junk", R"({"a":"b"c})", capture_top_object, "B{;", failed},
    {"key without value is a loose string", R"(["a","b":1])", none, "B[;E[|=sa;E[b|=i1;E[|;", done},
    {"documents after one another", R"({"a":1},{"a":2})", capture_top_object, "B{;E{|a=i1;B{;E{|a=i2;", done},
    {"same key twice keeps the later value", R"({"a":1,"a":"x"})", capture_top_object, "B{;E{|a=sx;", done},
    {"empty key", R"({"":1})", capture_top_object, "B{;E{|=i1;", done},
    {"unicode key", "{\"\xC3\xA9t\xC3\xA9\":1}", capture_top_object, "B{;E{|\xC3\xA9t\xC3\xA9=i1;", done},
};

// Lets gtest print a parameter by its case name instead of dumping the struct's bytes.
void PrintTo(const reader_case& c, std::ostream* os) { *os << c.name; }

// The fixture records the block count before each case and requires the same count afterwards, so
// every table case also checks that nothing leaks.
class reader_table : public testing::TestWithParam<reader_case> {
protected:
  void SetUp() override { blocks = memory_block_count(); }
  void TearDown() override { EXPECT_EQ(memory_block_count(), blocks) << "everything was freed"; }
  uint64_t blocks = 0;
};

// feeds_ok must hold even for the failed cases, because a syntax error only sets the reader's
// error flag.
TEST_P(reader_table, whole_document) {
  const reader_case& c = GetParam();
  outcome o = run_whole(c.doc, c.rules);
  EXPECT_EQ(o.trace, c.trace);
  EXPECT_EQ(o.complete, c.end == done);
  EXPECT_EQ(o.error, c.end == failed);
  EXPECT_TRUE(o.feeds_ok) << "a syntax error does not fail the feed";
}

// Cuts at 1..size-1 give one feed per byte. An empty or one-byte doc makes no cuts and degenerates
// into the whole run.
TEST_P(reader_table, one_byte_per_feed) {
  const reader_case& c = GetParam();
  std::vector<size_t> cuts;
  for (size_t i = 1; i < c.doc.size(); i++) cuts.push_back(i);
  EXPECT_EQ(run_pieces(c.doc, c.rules, cuts), run_whole(c.doc, c.rules));
}

// i runs from 0 through size inclusive, so an empty first feed and an empty last feed are both
// covered.
TEST_P(reader_table, split_at_every_position) {
  const reader_case& c = GetParam();
  outcome whole = run_whole(c.doc, c.rules);
  for (size_t i = 0; i <= c.doc.size(); i++)
    EXPECT_EQ(run_pieces(c.doc, c.rules, {i}), whole) << "split at " << i;
}

// gtest accepts only alphanumerics and underscores in parameter names, so every other character
// becomes '_': "escapes" stays as it is, and "empty input" becomes empty_input.
INSTANTIATE_TEST_SUITE_P(cases, reader_table, testing::ValuesIn(reader_cases),
                         [](const testing::TestParamInfo<reader_case>& info) {
                           std::string n;
                           for (const char* p = info.param.name; *p; p++)
                             n += (isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
                           return n;
                         });

// ---- limits ---------------------------------------------------------------------

TEST(json_reader_limits, path_of_255_characters_is_the_most) {
  // Paths stop at 255 characters: 255 nested '[' complete, while 256 set the error.
  struct {
    std::string doc;
    bool complete;
  } cases[] = {
      {std::string(255, '[') + std::string(255, ']'), true},
      {std::string(256, '[') + std::string(256, ']'), false},
      // "{" + key + "{" then the member "a": 1 + 251 + 1 + 1 = 254 characters and the terminator.
      {"{\"" + std::string(251, 'k') + "\":{\"a\":1}}", true},
      {"{\"" + std::string(252, 'k') + "\":{\"a\":1}}", false},
      // The key alone: 1 + 253 plus the terminator is 255 bytes; the marker makes 255 characters.
      {"{\"" + std::string(253, 'k') + "\":{}}", true},
      {"{\"" + std::string(254, 'k') + "\":{}}", false},
      {"{\"" + std::string(253, 'k') + "\":1}", true},
      {"{\"" + std::string(254, 'k') + "\":1}", false},
  };
  // Whenever a case does not complete, the error flag must be set and the feed must still return
  // true, since the path limit counts as a syntax-level failure.
  for (const auto& c : cases) {
    outcome o = run_whole(c.doc, none);
    EXPECT_EQ(o.complete, c.complete) << c.doc.size();
    EXPECT_EQ(o.error, !c.complete) << c.doc.size();
    EXPECT_TRUE(o.feeds_ok);
  }
}

// Without a capture, 130 nested arrays make a 130-character path. Inside the captured top array
// each level adds its marker and an index, about two characters, so 130 levels pass 255.
TEST(json_reader_limits, deep_indices_count_against_the_path) {
  // Inside a capture every array element carries its index; nesting of
  // "[0" pairs reaches the limit twice as fast.
  std::string deep;
  for (int i = 0; i < 130; i++) deep += "[";
  for (int i = 0; i < 130; i++) deep += "]";
  // Uses none, so no array is captured and the path stays at one character per level.
  EXPECT_TRUE(run_whole(deep, none).complete);
  outcome o = run_whole(deep, capture_top_array);
  EXPECT_FALSE(o.complete);
  EXPECT_TRUE(o.error);
}

// Each document holds a 200000-byte token, more than the 131072-byte limit. The three shapes are
// an object string value, an array string and a bare number, and the object rule simply matches
// nothing for the two arrays.
TEST(json_reader_limits, a_200000_byte_string_is_a_resource_error) {
  uint64_t blocks = memory_block_count();
  for (const std::string& doc : {"{\"a\":\"" + std::string(200000, 'x') + "\"}",
                                 "[\"" + std::string(200000, 'x') + "\"]",
                                 "[" + std::string(200000, '1') + "]"}) {
    outcome o = run_whole(doc, capture_top_object);
    EXPECT_FALSE(o.complete);
    EXPECT_TRUE(o.error);
    // Unlike a syntax error, a resource error makes the feed itself return false.
    EXPECT_FALSE(o.feeds_ok) << "the feed reports the resource error";
    // In 1000-byte pieces the token grows across feeds and hits the same limit.
    std::vector<size_t> cuts;
    // Cuts fall at 1000, 2000 and so on, so the token grows by 1000 bytes per feed until it
    // crosses the limit.
    for (size_t i = 1000; i < doc.size(); i += 1000) cuts.push_back(i);
    outcome pieces = run_pieces(doc, capture_top_object, cuts);
    EXPECT_FALSE(pieces.complete);
    EXPECT_FALSE(pieces.feeds_ok);
  }
  // The failed runs must have freed their partly grown tokens.
  EXPECT_EQ(memory_block_count(), blocks);
}

TEST(json_reader_limits, a_string_just_under_the_limit_passes) {
  // 131072 plain bytes is the most a token may hold.
  std::string value(131072, 'v');
  outcome o = run_whole("{\"a\":\"" + value + "\"}", capture_top_object);
  EXPECT_TRUE(o.complete);
  EXPECT_EQ(o.trace, "B{;E{|a=s" + value + ";");
  // One byte more, at 131073, no longer completes.
  EXPECT_FALSE(run_whole("{\"a\":\"" + value + "v\"}", capture_top_object).complete);
}

TEST(json_reader_limits, a_large_feed_with_a_split_character_is_fine) {
  // A character cut between feeds is carried over; the next feed may be big.
  std::string doc = "{\"a\":\"\xE2\x82\xAC" + std::string(10, ' ') + "\"}" + std::string(150000, ' ');
  // "{\"a\":\"" is six bytes, so the cut at 7 keeps only 0xE2 in the first feed. The second feed
  // starts with the two carried-over bytes and exceeds 131072 bytes, but its tail is whitespace
  // after the document, so no token reaches the limit.
  outcome o = run_pieces(doc, capture_top_object, {7});
  EXPECT_TRUE(o.complete);
  EXPECT_TRUE(o.feeds_ok);
  EXPECT_EQ(o.trace, "B{;E{|a=s\xE2\x82\xAC" + std::string(10, ' ') + ";");
}

// ---- the tokenizer on its own ------------------------------------------------------

struct element_log {
  std::string trace;
  int refuse_kind = -1; // return non-zero on this kind
};

// Appends the kind as a number, then the name and value from each buffer's cursor to its end. It
// returns non-zero only for refuse_kind, and the tokenizer treats that as a refusal.
int log_element(void* user, json_element kind, buffer* name, buffer* value) {
  auto* log = static_cast<element_log*>(user);
  log->trace += std::to_string(static_cast<int>(kind));
  if (name) log->trace += ":" + std::string(reinterpret_cast<char*>(buffer_cursor(name)), buffer_remaining(name));
  if (value) log->trace += ":" + std::string(reinterpret_cast<char*>(buffer_cursor(value)), buffer_remaining(value));
  log->trace += ";";
  return static_cast<int>(kind) == log->refuse_kind;
}

// The rewind puts the cursor at the first byte before feeding. An empty text skips the reserve and
// is fed as an empty buffer.
bool feed_text(json_tokenizer* t, const std::string& text) {
  buffer* b = buffer_create();
  if (!text.empty()) {
    buffer_reserve(b, text.size());
    buffer_put_bytes(b, text.data(), text.size());
  }
  buffer_rewind(b);
  bool ok = json_tokenizer_feed(t, b);
  // Every feed must consume its whole buffer, even when it emits nothing or the tokenizer is dead.
  EXPECT_EQ(buffer_cursor(b), buffer_end(b));
  buffer_free(b);
  return ok;
}

// A bare value is emitted only once a following byte ends it: "nul" alone yields nothing, while
// "nul " yields it. "{\"a\"}" turns the lone string into a value with no name, and "[1,,2]" stops
// at the second comma.
TEST(json_tokenizer, element_kinds_and_buffers) {
  struct {
    std::string doc;
    std::string elements;
  } cases[] = {
      {R"({"a":[1,"x"],"b":{}})", "4:;2:a;7::1;6::x;3;4:b;5;5;"},
      {R"(["k":v,"s"])", "2:;7:k:v;6::s;3;"},
      {R"({"a":"b"})", "4:;6:a:b;5;"},
      {R"({"a"})", "4:;6::a;5;"},
      {"[1,,2]", "2:;7::1;1;"},
      {"nul", ""},
      {"nul ", "7::nul;"},
      {"{\"a\":1x}", "4:;7:a:1x;5;"},
      {"{\"a\":1#", "4:;7:a:1;1;"},
  };
  for (const auto& c : cases) {
    element_log log;
    json_tokenizer* t = json_tokenizer_create(log_element, &log);
    EXPECT_TRUE(feed_text(t, c.doc));
    EXPECT_EQ(log.trace, c.elements) << c.doc;
    json_tokenizer_release(t);
  }
}

// Refusing the first bare value makes the tokenizer dead. The next feed still returns true and
// consumes its bytes, but nothing more is logged until a reset.
TEST(json_tokenizer, refused_element_makes_it_dead) {
  element_log log;
  log.refuse_kind = 7;
  json_tokenizer* t = json_tokenizer_create(log_element, &log);
  EXPECT_TRUE(feed_text(t, "[1,2"));
  EXPECT_TRUE(feed_text(t, ",3]"));
  EXPECT_EQ(log.trace, "2:;7::1;");
  EXPECT_EQ(t->state, json_state::dead);
  // After the reset the tokenizer parses a new document from scratch, and the log simply
  // continues.
  json_tokenizer_reset(t);
  log.refuse_kind = -1;
  EXPECT_TRUE(feed_text(t, "[5]"));
  EXPECT_EQ(log.trace, "2:;7::1;2:;7::5;3;");
  json_tokenizer_release(t);
}

// The lone backslash is kept as parser state. The first two bytes of the three-byte character are
// held in carry, and the third byte completes it and clears carry. The escaped character comes out
// as itself, as \q does in the reader table.
TEST(json_tokenizer, incomplete_character_is_carried_over) {
  element_log log;
  json_tokenizer* t = json_tokenizer_create(log_element, &log);
  EXPECT_TRUE(feed_text(t, "[\"\\"));
  EXPECT_EQ(t->carry, nullptr) << "a backslash alone is a state, not carried bytes";
  EXPECT_TRUE(feed_text(t, "\xE2\x82"));
  ASSERT_NE(t->carry, nullptr);
  EXPECT_EQ(buffer_length(t->carry), 2u);
  EXPECT_TRUE(feed_text(t, "\xAC\"]"));
  EXPECT_EQ(t->carry, nullptr);
  EXPECT_EQ(log.trace, "2:;6::\xE2\x82\xAC;3;");
  json_tokenizer_release(t);
}

// ---- re-entrancy: release and reset from inside callbacks --------------------------

struct reentrant {
  json_reader* reader = nullptr;
  // Indices are compared against the counts before they are incremented, so 0 means the first
  // call.
  int release_at = -1; // release the reader at this end call
  int reset_at = -1;   // reset the reader at this end call
  int release_at_begin = -1;
  int ends = 0;
  int begins = 0;
  std::string trace;
};

// Post-increment: with release_at_begin = 1 the release happens on the second begin, which is the
// first "[{" object.
json_capture reentrant_begin(void* user, const char* path) {
  auto* s = static_cast<reentrant*>(user);
  if (s->begins++ == s->release_at_begin) json_reader_release(s->reader);
  return strcmp(path, "[{") == 0 ? json_capture::capture : json_capture::none;
}

// Records each captured object's "n", or "?" if it has none. The count is taken before release and
// reset run, so each one triggers at most once.
void reentrant_end(void* user, const char* path, dict* d) {
  auto* s = static_cast<reentrant*>(user);
  if (strcmp(path, "[{") == 0) s->trace += dict_get_string(d, "n", "?");
  int n = s->ends++;
  if (n == s->release_at) json_reader_release(s->reader);
  if (n == s->reset_at) json_reader_reset(s->reader);
}

// The test holds the only reference. Releasing it inside the first end makes the feed return false
// and stop before object b, and the block count shows that the reader is gone once the feed
// returns.
TEST(json_reader_reentry, release_inside_end_callback_stops_the_feed) {
  uint64_t blocks = memory_block_count();
  reentrant s;
  s.reader = json_reader_create();
  s.release_at = 0;
  json_reader_set_callbacks(s.reader, reentrant_begin, reentrant_end, &s);
  std::string doc = R"([{"n":"a"},{"n":"b"}])";
  EXPECT_FALSE(json_reader_feed_bytes(s.reader, reinterpret_cast<const uint8_t*>(doc.data()),
                                      reinterpret_cast<const uint8_t*>(doc.data() + doc.size())));
  EXPECT_EQ(s.trace, "a");
  EXPECT_EQ(s.ends, 1);
  EXPECT_EQ(memory_block_count(), blocks) << "the reader was freed when the feed ended";
}

// The reader is released before any object is delivered, so no end ever runs.
TEST(json_reader_reentry, release_inside_begin_callback_stops_the_feed) {
  uint64_t blocks = memory_block_count();
  reentrant s;
  s.reader = json_reader_create();
  s.release_at_begin = 1;
  json_reader_set_callbacks(s.reader, reentrant_begin, reentrant_end, &s);
  std::string doc = R"([{"n":"a"},{"n":"b"}])";
  EXPECT_FALSE(json_reader_feed_bytes(s.reader, reinterpret_cast<const uint8_t*>(doc.data()),
                                      reinterpret_cast<const uint8_t*>(doc.data() + doc.size())));
  EXPECT_EQ(s.ends, 0);
  EXPECT_EQ(memory_block_count(), blocks);
}

// The extra reference means the release inside the callback does not end the feed: both objects
// arrive and the feed returns true. The final release drops the last reference.
TEST(json_reader_reentry, extra_reference_keeps_the_reader) {
  reentrant s;
  s.reader = json_reader_create();
  json_reader_retain(s.reader);
  s.release_at = 0;
  json_reader_set_callbacks(s.reader, reentrant_begin, reentrant_end, &s);
  std::string doc = R"([{"n":"a"},{"n":"b"}])";
  EXPECT_TRUE(json_reader_feed_bytes(s.reader, reinterpret_cast<const uint8_t*>(doc.data()),
                                     reinterpret_cast<const uint8_t*>(doc.data() + doc.size())));
  EXPECT_EQ(s.trace, "ab");
  EXPECT_TRUE(json_reader_is_complete(s.reader));
  json_reader_release(s.reader);
}

// A reset inside the first end discards the rest of that buffer but still returns true. Feeding
// the same text again starts from a fresh document, so the trace becomes "aab".
TEST(json_reader_reentry, reset_inside_end_callback_ends_the_feed_and_allows_reuse) {
  reentrant s;
  s.reader = json_reader_create();
  s.reset_at = 0;
  json_reader_set_callbacks(s.reader, reentrant_begin, reentrant_end, &s);
  std::string doc = R"([{"n":"a"},{"n":"b"}])";
  auto feed = [&] {
    return json_reader_feed_bytes(s.reader, reinterpret_cast<const uint8_t*>(doc.data()),
                                  reinterpret_cast<const uint8_t*>(doc.data() + doc.size()));
  };
  EXPECT_TRUE(feed());
  EXPECT_EQ(s.trace, "a") << "the rest of the buffer was not parsed";
  EXPECT_TRUE(json_reader_is_complete(s.reader)) << "the reset left a fresh reader";
  EXPECT_TRUE(feed());
  EXPECT_EQ(s.trace, "aab");
  EXPECT_TRUE(json_reader_is_complete(s.reader));
  json_reader_release(s.reader);
}

// ---- owner-side calls ---------------------------------------------------------------

void take_entries(void* user, const char*, dict* d) {
  auto* kept = static_cast<dict*>(user);
  dict_clear(kept);
  kept->first = d->first; // take the whole list
  // Emptying d gives the entries a single owner. kept is cleared at the end of the test, and the
  // block count must then match.
  d->first = nullptr;
}

json_capture want_top_object(void*, const char* path) {
  return strcmp(path, "{") == 0 ? json_capture::capture : json_capture::none;
}

TEST(json_reader_owner, feed_starts_at_the_cursor_and_reset_allows_reuse) {
  uint64_t blocks = memory_block_count();
  dict kept = {};
  json_reader* r = json_reader_create();
  json_reader_set_callbacks(r, want_top_object, take_entries, &kept);

  buffer* b = buffer_create();
  std::string text = "garbage{\"a\":\"b\"}";
  buffer_reserve(b, text.size());
  buffer_put_bytes(b, text.data(), text.size());
  buffer_rewind(b);
  // Skips the seven bytes of "garbage", since the feed reads from the cursor rather than from the
  // buffer's start.
  buffer_advance(b, 7);
  EXPECT_TRUE(json_reader_feed(r, b));
  EXPECT_EQ(buffer_cursor(b), buffer_end(b));
  buffer_free(b);
  EXPECT_TRUE(json_reader_is_complete(r));
  EXPECT_STREQ(dict_get_string(&kept, "a", ""), "b");

  std::string broken = "{\"a\":";
  json_reader_feed_bytes(r, reinterpret_cast<const uint8_t*>(broken.data()),
                         reinterpret_cast<const uint8_t*>(broken.data() + broken.size()));
  // The object is still open after the feed, so the reader is not complete. The reset discards
  // that partial state.
  EXPECT_FALSE(json_reader_is_complete(r));
  json_reader_reset(r);
  EXPECT_TRUE(json_reader_is_complete(r));
  std::string next = "{\"c\":5}";
  EXPECT_TRUE(json_reader_feed_bytes(r, reinterpret_cast<const uint8_t*>(next.data()),
                                     reinterpret_cast<const uint8_t*>(next.data() + next.size())));
  EXPECT_TRUE(json_reader_is_complete(r));
  EXPECT_EQ(dict_get_int(&kept, "c", -1), 5);
  // take_entries replaced the whole list, so "a" from the first document is gone.
  EXPECT_EQ(dict_find(&kept, "a"), nullptr);

  // After a syntax error later feeds do nothing until a reset.
  json_reader_reset(r);
  std::string bad = "{\"x\":1]";
  json_reader_feed_bytes(r, reinterpret_cast<const uint8_t*>(bad.data()),
                         reinterpret_cast<const uint8_t*>(bad.data() + bad.size()));
  EXPECT_TRUE(r->error);
  // After the error, further feeds return true but are ignored: the reader stays incomplete and
  // kept still holds the earlier c=5.
  EXPECT_TRUE(json_reader_feed_bytes(r, reinterpret_cast<const uint8_t*>(next.data()),
                                     reinterpret_cast<const uint8_t*>(next.data() + next.size())));
  EXPECT_FALSE(json_reader_is_complete(r));
  EXPECT_EQ(dict_get_int(&kept, "c", -1), 5) << "nothing new was delivered";

  json_reader_release(r);
  dict_clear(&kept);
  EXPECT_EQ(memory_block_count(), blocks);
}

// Without callbacks the reader still parses to completion, and nothing is left in its dictionary.
TEST(json_reader_owner, no_callbacks_is_allowed) {
  json_reader* r = json_reader_create();
  std::string doc = R"({"a":[1,{"b":2}],"c":"d"})";
  EXPECT_TRUE(json_reader_feed_bytes(r, reinterpret_cast<const uint8_t*>(doc.data()),
                                     reinterpret_cast<const uint8_t*>(doc.data() + doc.size())));
  EXPECT_TRUE(json_reader_is_complete(r));
  EXPECT_EQ(r->dictionary.first, nullptr);
  json_reader_release(r);
}

} // namespace
