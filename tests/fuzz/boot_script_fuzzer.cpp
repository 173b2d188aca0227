// The boot-script table is read back from memory the OS could have scribbled on, and `boardsim
// script` decodes any file: the decoder must turn every blob into a listing, with an error for a
// bad frame, and a listing it calls good must be one the resume path can walk safely.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "sim/s3/boot_script.h"

namespace {

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "boot-script decoder: %s\n", what);
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const sim::ScriptListing listing = sim::decodeBootScript(std::span(data, size));
  for (const auto& entry : listing.entries)
    (void)sim::describe(entry);
  // The listing form reads the fields of every PI opcode, and must stay inside each entry too.
  for (const auto& entry : sim::decodeBootScript(std::span(data, size), false, true).entries)
    (void)sim::describe(entry);
  if (!listing.ok())
    return 0;

  // A good listing is the whole table: header at 0, entries back to back, terminator last and
  // ending exactly at the header's total length, which lies inside the blob.
  const auto& entries = listing.entries;
  if (entries.size() < 2 || entries.front().opcode != sim::script::kHeaderOpcode ||
      entries.front().offset != 0)
    finding("a good listing does not start with the header");
  if (entries.back().opcode != sim::script::kTerminatorOpcode)
    finding("a good listing does not end with the terminator");
  const std::uint64_t total = entries.front().value;
  if (total > size || entries.back().offset + entries.back().length != total)
    finding("a good listing does not end at the table's total length");
  for (std::size_t i = 1; i < entries.size(); ++i)
    if (entries[i].offset != entries[i - 1].offset + entries[i - 1].length)
      finding("a good listing has a gap or an overlap between entries");
  return 0;
}
