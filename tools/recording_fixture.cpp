// Fixture writer for recording files: builds a file the way the engine writes
// one (its own 64-packet metadata header, then a transport stream), and prints
// the metadata of an existing recording. A test peer for library and playback tests.
//
// Usage:
//   recording_fixture [--json FILE] [--set NAME=VALUE]... [--int NAME=NUMBER]...
//                     [--payload FILE] [--raw-text FILE] [--rewrite] OUTPUT
//   recording_fixture --print FILE
//
//   --json FILE       metadata from a JSON object (read with the engine's own
//                     reader, so numbers that print back the same are integers);
//                     "-" reads standard input
//   --set NAME=VALUE  a string member (applied after --json, replacing)
//   --int NAME=NUMBER an integer member, e.g. --int StartTime=1700000000
//   --payload FILE    transport stream appended after the header, e.g. one made by
//                       ffmpeg -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine
//                         -t 5 -c:v mpeg2video -c:a mp2 -f mpegts out.ts
//   --raw-text FILE   lay this text into the header packets as it is instead of the
//                     metadata (for broken or cut-off headers)
//   --rewrite         replace only the header of the existing OUTPUT; the stream
//                     data after it stays as it is (--payload is refused)
//   --print FILE      write the header's metadata as one JSON line to standard
//                     output; exit status 1 when the header does not read
//
// A dictionary too large for the header is shortened as the engine does it; the
// members that were cut or dropped are named on standard error.
// Exit status: 0 done, 1 header unreadable (--print), 2 usage or file error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/buffer.h"
#include "core/dict.h"
#include "core/file.h"
#include "library/recording_file.h"
#include "net/json.h"

namespace {

void fail_usage(const char* why) {
  fputs("recording_fixture: ", stderr);
  fputs(why, stderr);
  fputs("\nusage: recording_fixture [--json FILE] [--set NAME=VALUE]... [--int NAME=NUMBER]...\n"
        "                         [--payload FILE] [--raw-text FILE] [--rewrite] OUTPUT\n"
        "       recording_fixture --print FILE\n",
        stderr);
  exit(2);
}

void fail_file(const char* what, const char* path) {
  fputs("recording_fixture: ", stderr);
  fputs(what, stderr);
  fputs(" ", stderr);
  fputs(path, stderr);
  fputs("\n", stderr);
  exit(2);
}

bool slurp(const char* path, std::string* out) {
  FILE* f = strcmp(path, "-") == 0 ? stdin : fopen(path, "rb");
  if (!f) return false;
  char chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) out->append(chunk, n);
  bool ok = !ferror(f);
  if (f != stdin) fclose(f);
  return ok;
}

struct json_load {
  dict* into;
  int objects = 0;
};

json_capture load_begin(void*, const char* path) {
  return strcmp(path, "{") == 0 ? json_capture::capture : json_capture::none;
}

void load_end(void* user, const char* path, dict* d) {
  auto* load = static_cast<json_load*>(user);
  if (strcmp(path, "{") != 0) return;
  load->objects++;
  for (const dict_entry* e = d->first; e; e = e->next) {
    if (e->string) dict_set_string(load->into, e->name, e->string);
    else dict_set_int(load->into, e->name, e->integer);
  }
}

void load_json(const char* path, dict* metadata) {
  std::string text;
  if (!slurp(path, &text)) fail_file("cannot read", path);
  json_reader* reader = json_reader_create();
  if (!reader) fail_file("out of memory reading", path);
  json_load load{metadata};
  json_reader_set_callbacks(reader, load_begin, load_end, &load);
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  bool ok = json_reader_feed_bytes(reader, bytes, bytes + text.size());
  // A bare value at the very end is only complete once something follows it.
  ok = ok && json_reader_feed_bytes(reader, reinterpret_cast<const uint8_t*>(" "),
                                    reinterpret_cast<const uint8_t*>(" ") + 1);
  ok = ok && json_reader_is_complete(reader) && load.objects == 1;
  json_reader_release(reader);
  if (!ok) fail_file("not one JSON object:", path);
}

void set_member(dict* metadata, const char* assignment, bool integer) {
  const char* equals = strchr(assignment, '=');
  if (!equals || equals == assignment) fail_usage("members are given as NAME=VALUE");
  std::string name(assignment, static_cast<size_t>(equals - assignment));
  if (!integer) {
    dict_set_string(metadata, name.c_str(), equals + 1);
    return;
  }
  char* end;
  long long value = strtoll(equals + 1, &end, 10);
  if (*end || end == equals + 1) fail_usage("--int takes a decimal number");
  dict_set_int(metadata, name.c_str(), value);
}

int print_header(const char* path) {
  open_file* f = file_open_read(path);
  if (!f) fail_file("cannot open", path);
  dict metadata = {};
  bool ok = recording_header_read(&metadata, f);
  file_close(f);
  if (!ok) {
    fputs("recording_fixture: the header does not read\n", stderr);
    return 1;
  }
  buffer* b = buffer_create();
  if (!b || !recording_metadata_format(&metadata, b, 0, nullptr)) fail_file("out of memory printing", path);
  fwrite(buffer_begin(b), 1, buffer_length(b), stdout);
  fputs("\n", stdout);
  buffer_free(b);
  dict_clear(&metadata);
  return 0;
}

void append_payload(open_file* out, const char* path) {
  FILE* in = fopen(path, "rb");
  if (!in) fail_file("cannot read", path);
  static char chunk[1 << 20];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, in)) > 0)
    if (!file_write(out, chunk, n)) fail_file("cannot write the payload after the header of", path);
  if (ferror(in)) fail_file("cannot read", path);
  fclose(in);
}

} // namespace

int main(int argc, char** argv) {
  dict metadata = {};
  const char* payload = nullptr;
  const char* raw_text = nullptr;
  const char* output = nullptr;
  bool rewrite = false;
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    bool has_value = i + 1 < argc;
    if (strcmp(a, "--print") == 0 && has_value) return print_header(argv[++i]);
    if (strcmp(a, "--json") == 0 && has_value) load_json(argv[++i], &metadata);
    else if (strcmp(a, "--set") == 0 && has_value) set_member(&metadata, argv[++i], false);
    else if (strcmp(a, "--int") == 0 && has_value) set_member(&metadata, argv[++i], true);
    else if (strcmp(a, "--payload") == 0 && has_value) payload = argv[++i];
    else if (strcmp(a, "--raw-text") == 0 && has_value) raw_text = argv[++i];
    else if (strcmp(a, "--rewrite") == 0) rewrite = true;
    else if (a[0] == '-' && a[1]) fail_usage("unknown option or missing value");
    else if (!output) output = a;
    else fail_usage("one output file only");
  }
  if (!output) fail_usage("no output file");
  if (rewrite && payload) fail_usage("--rewrite keeps the stream data; --payload cannot go with it");

  static uint8_t header[recording_header_size];
  if (raw_text) {
    std::string text;
    if (!slurp(raw_text, &text)) fail_file("cannot read", raw_text);
    recording_header_pack(reinterpret_cast<const uint8_t*>(text.data()), text.size(), header);
  } else {
    recording_header_cut cut;
    if (!recording_header_build(&metadata, header, &cut)) fail_file("out of memory building the header of", output);
    if (cut.written_length != cut.full_length) {
      fputs("recording_fixture: metadata shortened to fit the header: ", stderr);
      fputs(cut.members, stderr);
      fputs("\n", stderr);
    }
  }
  dict_clear(&metadata);

  if (!rewrite && !file_delete(output, true)) fail_file("cannot replace", output);
  open_file* out = rewrite ? file_open_update(output) : file_open_write(output);
  if (!out) fail_file("cannot open", output);
  if (!file_write(out, header, sizeof header)) fail_file("cannot write", output);
  if (payload) append_payload(out, payload);
  file_close(out);
  return 0;
}
