#include "tools/fwpack/fv.h"

#include <algorithm>
#include <bit>
#include <set>

#include <fmt/format.h>

#include "tools/fwpack/error.h"

namespace fwpack::fv {

namespace {

// Byte offsets of the header fields, shared by build and parse. Bytes 0-15 are the zero vector;
// byte 54 has no constant and stays zero in a volume built here.
constexpr std::size_t kFileSystemAt = 16, kLengthAt = 32, kSignatureAt = 40, kAttributesAt = 44,
                      kHeaderLengthAt = 48, kChecksumAt = 50, kExtHeaderAt = 52, kRevisionAt = 55,
                      kBlockMapAt = 56;
constexpr std::uint8_t kRevision = 2;
// Fill value for free space, gaps and pad files. It has to agree with the erasePolarity bit in
// kAttributes: a volume with polarity 0 would need 0x00 here.
constexpr std::uint8_t kErased = 0xFF;

namespace attr { // EFI_FVB_ATTRIBUTES_2
constexpr std::uint32_t readEnabledCap = 0x0002, readStatus = 0x0004, stickyWrite = 0x0200,
                        memoryMapped = 0x0400, erasePolarity = 0x0800;
// Parsed::alignment() in fv.h repeats this shift as a literal 16, so the two must change together.
constexpr unsigned alignmentShift = 16; // bits 16-20: the volume's base alignment, log2
} // namespace attr

// Readable flash mapped into memory; a bit written to 0 stays so until its block is erased, and
// erased flash reads as ones.
constexpr std::uint32_t kAttributes = attr::readEnabledCap | attr::readStatus | attr::stickyWrite |
                                      attr::memoryMapped | attr::erasePolarity;

// The reset vector at 4 GiB - 16: cli; hlt; jmp back to the hlt. Real-mode code that parks a
// processor reset into this volume instead of running erased flash.
constexpr std::uint8_t kResetVector[16] = {0xFA, 0xF4, 0xEB, 0xFD, 0x90, 0x90, 0x90, 0x90,
                                           0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90};

// Sums the header as little-endian 16-bit words modulo 0x10000. build runs it while the checksum
// field is zero and stores the negated sum, so that a valid header sums to 0 in parse: a sum of
// 0x1234 is stored as 0xEDCC. An odd last byte would be left out, which is why parse insists on an
// even HeaderLength.
std::uint16_t headerChecksum(std::span<const std::uint8_t> header) {
  std::uint16_t sum = 0;
  for (std::size_t i = 0; i + 1 < header.size(); i += 2)
    sum = static_cast<std::uint16_t>(sum + le::read<std::uint16_t>(header, i));
  return sum;
}

// A pad file of `size` bytes: erased data, no checksum, the erased GUID as its name.
Bytes padFile(std::size_t size) {
  // `size` counts the 24-byte file header too, so it must be at least 24 or the subtraction below
  // wraps. build rejects or skips smaller gaps before it calls padTo.
  ffs::FileSpec spec;
  std::fill(spec.name.bytes.begin(), spec.name.bytes.end(), kErased);
  spec.type = ffs::file_type::pad;
  spec.checksum = false;
  spec.raw.assign(size - ffs::kFileHeaderSize, kErased);
  return ffs::build(spec);
}

// A 24-byte header plus the 16-byte vector, 40 bytes in all. Placed at size - 40 in a volume that
// ends at 4 GiB, its data lands exactly at 4 GiB - 16.
Bytes volumeTopFile() {
  ffs::FileSpec spec{sim::Guid::parse(kVolumeTopFileGuid), ffs::file_type::raw, true, 0, {}, {}};
  spec.raw.assign(std::begin(kResetVector), std::end(kResetVector));
  return ffs::build(spec);
}

std::string hex(std::uint64_t v) {
  return fmt::format("0x{:X}", v);
}

} // namespace

// Works in one pass without backtracking: pos moves forward, and skipped space becomes a pad file
// that no later input can use. An input with an in-place address must therefore come after the
// inputs that lie below it.
Volume build(const std::vector<Input>& inputs, const Options& options) {
  const std::uint64_t size = options.size ? options.size : kTop - options.base;
  // Testing the base first matters: with a base above 4 GiB the subtraction wraps. Comparing
  // against the remaining room also avoids overflow in base + size.
  if (options.base >= kTop || size > kTop - options.base)
    throw FwpackError(fmt::format("a volume of {} bytes at {} does not fit below 4 GiB", hex(size),
                                  hex(options.base)));
  if (options.blockSize < kFileAlignment || !std::has_single_bit(options.blockSize))
    throw FwpackError(
        fmt::format("block size {} is not a power of two of at least 8", hex(options.blockSize)));
  // The block count is stored in a 32-bit field of the block map, hence the upper limit.
  if (size % options.blockSize != 0 || size / options.blockSize > 0xFFFF'FFFF)
    throw FwpackError(fmt::format("volume size {} is not a whole number of {}-byte blocks",
                                  hex(size), hex(options.blockSize)));
  const bool top = options.base + size == kTop;
  const Bytes vtf = top ? volumeTopFile() : Bytes{};
  // The minimum is 72 bytes, or 72 + 40 = 112 when the volume ends at 4 GiB. The check also keeps
  // the subtraction for `end` from wrapping.
  if (size < kHeaderSize + vtf.size())
    throw FwpackError(fmt::format("a volume of {} bytes cannot hold its header", hex(size)));
  const std::size_t end = static_cast<std::size_t>(size) - vtf.size(); // room for the files

  Volume out;
  // Starting from erased bytes means that free space and the few bytes between a file's end and
  // the next 8-aligned offset need no further writes; parse refuses anything else there.
  out.bytes.assign(static_cast<std::size_t>(size), kErased);
  // Alignments are powers of two, so the largest one seen is a multiple of all the others.
  std::uint32_t alignment = kFileAlignment;
  std::set<sim::Guid> names;
  // Next free offset, kept 8-aligned. The header's 0x48 bytes already end on such a boundary.
  std::size_t pos = kHeaderSize;
  // Copies without a bounds check, so callers must have made sure that the file ends at or before
  // the volume's end.
  auto place = [&](const Bytes& file, std::size_t at, Placement placement) {
    std::copy(file.begin(), file.end(), out.bytes.begin() + static_cast<std::ptrdiff_t>(at));
    placement.offset = at;
    placement.size = static_cast<std::uint32_t>(file.size());
    out.files.push_back(std::move(placement));
    pos = static_cast<std::size_t>(alignUp(at + file.size(), kFileAlignment));
  };
  auto padTo = [&](std::size_t at) {
    if (at > pos)
      place(padFile(at - pos), pos, {"pad", 0, 0, {}, ffs::file_type::pad});
  };

  for (const auto& input : inputs) {
    // Parsing with the default Checksums::enforce stops a damaged input before it gets into the
    // volume.
    const ffs::File file = ffs::parse(input.ffs, input.origin);
    if (file.name == sim::Guid::parse(kVolumeTopFileGuid))
      throw FwpackError(fmt::format("{}: the name {} is reserved for the volume top file, which "
                                    "fwpack adds itself",
                                    input.origin, file.name.str()));
    if (!names.insert(file.name).second)
      throw FwpackError(
          fmt::format("{}: a second file named {} in the volume", input.origin, file.name.str()));
    const std::uint32_t dataAlign = file.dataAlignment();
    alignment = std::max(alignment, dataAlign);
    // The alignment applies to the data behind the 24-byte header, not to the file's start. For
    // 4096 and an aligned base, a file at 0xFE8 is right, since its data begins at 0x1000.
    auto dataAligned = [&](std::size_t at) {
      return (options.base + at + ffs::kFileHeaderSize) % dataAlign == 0;
    };
    std::size_t at = pos;
    if (const auto address = ffs::inPlaceAddress(file, input.origin)) {
      // The lower bound is tested first so that the subtraction cannot wrap for an address below
      // the base.
      if (*address < options.base || *address - options.base >= end)
        throw FwpackError(fmt::format("{}: packaged to run in place at {}, outside the volume's "
                                      "room for files {}-{}",
                                      input.origin, hex(*address), hex(options.base),
                                      hex(options.base + end - 1)));
      at = static_cast<std::size_t>(*address - options.base);
      if (at % kFileAlignment != 0 || !dataAligned(at))
        throw FwpackError(fmt::format("{}: packaged to run in place at {}, which is not 8-aligned "
                                      "in the volume or does not honour its data alignment {}",
                                      input.origin, hex(*address), dataAlign));
      if (at < pos)
        throw FwpackError(fmt::format(
            "{}: packaged to run in place at {}, but the volume is taken up to {} by {}",
            input.origin, hex(*address), hex(options.base + pos - 1),
            out.files.empty() ? std::string("its header") : out.files.back().what));
      // An in-place file cannot be shifted to widen the gap, so a gap of 8 or 16 bytes is an error
      // here, whereas the other branch moves on to a later offset.
      if (at > pos && at - pos < ffs::kFileHeaderSize)
        throw FwpackError(fmt::format("{}: packaged to run in place at {}; the {}-byte gap before "
                                      "it cannot hold a pad file",
                                      input.origin, hex(*address), at - pos));
    } else {
      // A candidate must suit the data alignment and leave either no gap or room for a pad file's
      // header. With data alignment 16, a base that is a multiple of 16 and pos 0x50, offset 0x58
      // is aligned but leaves 8 bytes; 0x68 leaves 24 and is taken.
      while (!dataAligned(at) || (at != pos && at - pos < ffs::kFileHeaderSize))
        at += kFileAlignment;
    }
    if (at + input.ffs.size() > end)
      throw FwpackError(fmt::format("{}: {} bytes at volume offset {} run past {} (the volume's "
                                    "room for files)",
                                    input.origin, input.ffs.size(), hex(at), hex(end)));
    // The pad goes first, because place appends to out.files, which is kept in volume order, and
    // moves pos past what it wrote.
    padTo(at);
    place(input.ffs, at, {input.origin, 0, 0, file.name, file.type});
    out.used = at + input.ffs.size();
  }
  // This has to wait until all files are placed, since `alignment` is final only now. An aligned
  // base makes alignment within the volume and in flash the same thing.
  if (options.base % alignment != 0)
    throw FwpackError(fmt::format("volume base {} is not aligned to {}, the largest alignment its "
                                  "files need",
                                  hex(options.base), alignment));
  if (top) {
    // Both offsets are 8-aligned, so the gaps refused here are 8 and 16 bytes. A gap of zero needs
    // no pad.
    if (end > pos && end - pos < ffs::kFileHeaderSize)
      throw FwpackError(fmt::format("the {}-byte gap before the volume top file cannot hold a pad "
                                    "file",
                                    end - pos));
    padTo(end);
    place(vtf, end,
          {"volume top file", 0, 0, sim::Guid::parse(kVolumeTopFileGuid), ffs::file_type::raw});
  }

  Bytes& b = out.bytes;
  // Replaces the erased fill with zeros: the zero vector, the extended header offset and the block
  // map terminator stay that way, and the checksum field must be zero while the sum is taken.
  std::fill_n(b.begin(), kHeaderSize, 0);
  const auto fs = sim::Guid::parse(kFfs2Guid);
  std::copy(fs.bytes.begin(), fs.bytes.end(), b.begin() + kFileSystemAt);
  le::write<std::uint64_t>(b, kLengthAt, size);
  le::write<std::uint32_t>(b, kSignatureAt, kSignature);
  // The alignment is stored as its log2: 4096 gives 12 in bits 16-20, so the field becomes
  // 0x000C0E06.
  le::write<std::uint32_t>(b, kAttributesAt,
                         kAttributes | static_cast<std::uint32_t>(std::countr_zero(alignment))
                                           << attr::alignmentShift);
  le::write<std::uint16_t>(b, kHeaderLengthAt, kHeaderSize);
  b[kRevisionAt] = kRevision;
  le::write<std::uint32_t>(b, kBlockMapAt, static_cast<std::uint32_t>(size / options.blockSize));
  le::write<std::uint32_t>(b, kBlockMapAt + 4, options.blockSize);
  // The terminating {0, 0} entry is already zero.
  le::write<std::uint16_t>(
      b, kChecksumAt, static_cast<std::uint16_t>(-headerChecksum(std::span(b).first(kHeaderSize))));
  return out;
}

// The 56-byte minimum covers every fixed field, so parse can read them all after this test; block
// map entries are bounds-checked separately.
bool isVolume(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= kBlockMapAt && le::read<std::uint32_t>(bytes, kSignatureAt) == kSignature;
}

Parsed parse(std::span<const std::uint8_t> bytes, const std::string& origin) {
  auto fail = [&](const std::string& what) -> void {
    throw FwpackError(fmt::format("{}: corrupt firmware volume: {}", origin, what));
  };
  if (!isVolume(bytes))
    fail("no volume header (signature _FVH at offset 40)");
  Parsed v;
  if (std::any_of(bytes.begin(), bytes.begin() + kFileSystemAt, [](auto c) { return c != 0; }))
    fail("the zero vector (bytes 0-15) is not zero");
  sim::Guid fs;
  std::copy_n(bytes.begin() + kFileSystemAt, 16, fs.bytes.begin());
  if (fs != sim::Guid::parse(kFfs2Guid))
    fail(fmt::format("file system {} is not FFS2 ({}), the only one fwpack reads", fs.str(),
                     kFfs2Guid));
  v.length = le::read<std::uint64_t>(bytes, kLengthAt);
  v.attributes = le::read<std::uint32_t>(bytes, kAttributesAt);
  v.headerLength = le::read<std::uint16_t>(bytes, kHeaderLengthAt);
  v.checksum = le::read<std::uint16_t>(bytes, kChecksumAt);
  v.extHeaderOffset = le::read<std::uint16_t>(bytes, kExtHeaderAt);
  v.revision = bytes[kRevisionAt];
  if (v.length != bytes.size())
    fail(
        fmt::format("FvLength says {} bytes, the volume has {}", hex(v.length), hex(bytes.size())));
  if (v.revision != kRevision)
    fail(fmt::format("revision {} is not {}", v.revision, kRevision));
  if (v.headerLength < kBlockMapAt + 8 || v.headerLength > bytes.size() || v.headerLength % 2)
    fail(fmt::format("HeaderLength {} does not fit the volume", hex(v.headerLength)));
  if (const auto sum = headerChecksum(bytes.first(v.headerLength)); sum != 0)
    fail(fmt::format("bad header checksum: the header's words sum to 0x{:04X} instead of 0", sum));
  if (!(v.attributes & attr::erasePolarity))
    fail("erase polarity 0; fwpack reads volumes whose erased flash reads as ones");
  std::uint64_t mapped = 0;
  for (std::size_t at = kBlockMapAt;; at += 8) {
    if (at + 8 > v.headerLength)
      fail("the block map has no terminating {0, 0} entry inside the header");
    const auto blocks = le::read<std::uint32_t>(bytes, at),
               length = le::read<std::uint32_t>(bytes, at + 4);
    if (blocks == 0 && length == 0)
      break;
    v.blockMap.emplace_back(blocks, length);
    mapped += std::uint64_t{blocks} * length;
  }
  if (mapped != v.length)
    fail(fmt::format("the block map covers {} bytes, the volume has {}", hex(mapped),
                     hex(v.length)));

  std::size_t pos = static_cast<std::size_t>(alignUp(v.headerLength, kFileAlignment));
  const auto erased = [](std::span<const std::uint8_t> s) {
    return std::all_of(s.begin(), s.end(), [](auto c) { return c == kErased; });
  };
  while (pos + ffs::kFileHeaderSize <= bytes.size() &&
         !erased(bytes.subspan(pos, ffs::kFileHeaderSize))) {
    const auto size = static_cast<std::uint32_t>(le::readField(bytes, pos + 20, 3));
    if (size < ffs::kFileHeaderSize || size > bytes.size() - pos)
      fail(fmt::format("the file at offset {} has Size {}, which does not fit the volume", hex(pos),
                       hex(size)));
    v.files.push_back({pos, ffs::parse(bytes.subspan(pos, size),
                                       fmt::format("{}: file at offset {}", origin, hex(pos)))});
    // A pad file only holds space; data in one is lost to the next tool that rebuilds the volume.
    if (v.files.back().file.type == ffs::file_type::pad && !erased(v.files.back().file.raw))
      fail(fmt::format("the pad file at {} holds data that is not erased", hex(pos)));
    const std::size_t next = std::min<std::size_t>(
        static_cast<std::size_t>(alignUp(pos + size, kFileAlignment)), bytes.size());
    if (!erased(bytes.subspan(pos + size, next - pos - size)))
      fail(fmt::format("the bytes between the file at {} and {} are not erased", hex(pos),
                       hex(next)));
    pos = next;
  }
  v.freeSpace = std::min(pos, bytes.size());
  if (!erased(bytes.subspan(v.freeSpace)))
    fail(fmt::format("the free space from offset {} holds bytes that are not erased",
                     hex(v.freeSpace)));
  const auto vtfName = sim::Guid::parse(kVolumeTopFileGuid);
  for (std::size_t i = 0; i < v.files.size(); ++i)
    if (v.files[i].file.name == vtfName &&
        (i + 1 != v.files.size() || v.files[i].offset + v.files[i].file.size != v.length))
      fail(
          fmt::format("the volume top file at {} does not end the volume", hex(v.files[i].offset)));
  return v;
}

// A base that is given or follows from the volume top file is still tested against each in-place
// file. Without either, the first in-place file sets it: address 0xFFF00068 at offset 0x68 gives
// 0xFFF00000, and later ones must agree or the call throws.
std::optional<std::uint64_t> baseAddress(const Parsed& volume, std::optional<std::uint64_t> base,
                                         const std::string& origin) {
  const auto vtfName = sim::Guid::parse(kVolumeTopFileGuid);
  if (!base && !volume.files.empty() && volume.files.back().file.name == vtfName)
    base = kTop - volume.length;
  for (const auto& f : volume.files) {
    const std::string what = fmt::format("{}: file at offset {}", origin, hex(f.offset));
    const auto address = ffs::inPlaceAddress(f.file, what);
    if (!address)
      continue;
    if (!base)
      base = *address - f.offset;
    else if (*base + f.offset != *address)
      throw FwpackError(fmt::format("{} ({}) runs in place at {}, but the volume puts it at {}",
                                    what, f.file.name.str(), hex(*address), hex(*base + f.offset)));
  }
  return base;
}

std::string describe(const Parsed& v, std::optional<std::uint64_t> base,
                     const std::string& origin) {
  base = baseAddress(v, base, origin);
  std::string out = fmt::format("{}: firmware volume, {} bytes", origin, v.length);
  out += base ? fmt::format(" at 0x{:X}-0x{:X}\n", *base, *base + v.length - 1) : "\n";
  out += fmt::format("  File system     {} (FFS2)\n", kFfs2Guid);
  // Each name found is put in front, so the text lists the loop's entries in reverse, with the
  // alignment last.
  std::string attrs = fmt::format("alignment {}", v.alignment());
  for (const auto& [bit, name] : {std::pair{attr::memoryMapped, "memory mapped"},
                                  {attr::stickyWrite, "sticky write"},
                                  {attr::readStatus, "read enabled"},
                                  {attr::erasePolarity, "erase polarity 1"}})
    if (v.attributes & bit)
      attrs = std::string(name) + ", " + attrs;
  out += fmt::format("  Attributes      0x{:08X} ({})\n", v.attributes, attrs);
  // The word "valid" rests on parse, which refuses a header whose checksum fails.
  out += fmt::format(
      "  Header          {} bytes, revision {}, checksum 0x{:04X} valid{}\n", v.headerLength,
      v.revision, v.checksum,
      v.extHeaderOffset ? fmt::format(", extended header at 0x{:X}", v.extHeaderOffset) : "");
  for (const auto& [blocks, length] : v.blockMap)
    out += fmt::format("  Block map       {} blocks of 0x{:X} bytes\n", blocks, length);
  out += fmt::format("  Files           {}, free space from offset 0x{:X} ({} bytes)\n",
                     v.files.size(), v.freeSpace, v.length - v.freeSpace);
  for (const auto& f : v.files) {
    const std::string where = base ? fmt::format("0x{:06X} (0x{:X})", f.offset, *base + f.offset)
                                   : fmt::format("0x{:06X}", f.offset);
    // The file's own listing, indented under the volume.
    const std::string text = ffs::describe(f.file, fmt::format("file at {}", where));
    // Copies one line per turn, newline included. The step to eol + 1 relies on the listing ending
    // in a newline.
    for (std::size_t at = 0, eol; at < text.size(); at = eol + 1) {
      eol = text.find('\n', at);
      out += "  " + text.substr(at, eol - at + 1);
    }
  }
  return out;
}

} // namespace fwpack::fv
