#include "tools/fwpack/ffs.h"

#include <algorithm>
#include <functional>
#include <numeric>
#include <optional>

#include <fmt/format.h>

#include "tools/fwpack/depex.h"
#include "tools/fwpack/error.h"
#include "tools/fwpack/lzma_section.h"
#include "tools/fwpack/bytes.h"
#include "sim/pe/te_image.h"

namespace fwpack::ffs {

namespace {

constexpr std::size_t kHeaderChecksumAt = 16, kFileChecksumAt = 17, kTypeAt = 18,
                      kAttributesAt = 19, kSizeAt = 20, kStateAt = 23;
// The file checksum byte of a file without the checksum attribute.
constexpr std::uint8_t kNoFileChecksum = 0xAA;
constexpr std::uint32_t kExtendedSize = 0xFF'FFFF; // marks a section with a 32-bit size after it
constexpr std::uint8_t kReservedAttribute = 0x80;
// GUID-defined section: after the common header, the definition GUID, DataOffset (from the
// section's first byte to the encoded data) and Attributes.
constexpr std::size_t kGuidedHeaderSize = kSectionHeaderSize + 16 + 2 + 2;
constexpr std::uint16_t kGuidedProcessingRequired = 0x01;
constexpr std::uint16_t kGuidedAuthStatusValid = 0x02;
// Encapsulations inside encapsulations: more than our files ever nest, few enough that a crafted
// file cannot recurse deeply.
constexpr int kMaxNesting = 4;

// Sums modulo 256. A checksum byte is the negated sum of the bytes it covers, so a correct range
// including its checksum adds up to 0: bytes totalling 0x3C get 0xC4.
std::uint8_t sum8(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint8_t>(std::accumulate(bytes.begin(), bytes.end(), 0u));
}

// The 24-bit sizes of files and sections.
std::uint32_t read24(std::span<const std::uint8_t> b, std::size_t off) {
  return static_cast<std::uint32_t>(le::readField(b, off, 3));
}

void write24(std::span<std::uint8_t> b, std::size_t off, std::uint32_t v) {
  le::writeField(b, off, 3, v);
}

// The header checksum covers the header as it is before the file is finished: State and the
// file checksum change afterwards, so they count as zero.
std::uint8_t headerSum(std::span<const std::uint8_t> header) {
  return static_cast<std::uint8_t>(sum8(header.first(kFileHeaderSize)) - header[kFileChecksumAt] -
                                   header[kStateAt]);
}

// Each character becomes its byte and a zero, then two zeros end the string: "AB" gives 41 00 42
// 00 00 00. A character above 0x7F is refused because a single byte of, say, UTF-8 is not a UCS-2
// unit.
Bytes ucs2(const std::string& text, const char* what) {
  Bytes out;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) > 0x7F)
      throw FwpackError(fmt::format("{} \"{}\": only ASCII characters are supported", what, text));
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(0);
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

// A NUL-terminated UCS-2 string filling `data` exactly; nullopt when it is not one.
std::optional<std::string> fromUcs2(std::span<const std::uint8_t> data) {
  if (data.size() < 2 || data.size() % 2 != 0 || le::read<std::uint16_t>(data, data.size() - 2) != 0)
    return std::nullopt;
  std::string out;
  // Stops before the terminator, whose presence was tested above. A unit of 0x80 or more is shown
  // as an escape with four hex digits, so the result stays ASCII.
  for (std::size_t i = 0; i + 2 < data.size(); i += 2) {
    const auto unit = le::read<std::uint16_t>(data, i);
    if (unit == 0)
      return std::nullopt; // an embedded NUL hides the rest from every reader
    out += unit < 0x80 ? std::string(1, static_cast<char>(unit)) : fmt::format("\\u{:04X}", unit);
  }
  return out;
}

// The file types the format defines: RAW to MM_CORE_STANDALONE, the OEM and debug ranges, and
// FFS_PAD.
bool fileTypeDefined(std::uint8_t type) {
  return (type >= file_type::raw && type <= 0x0F) || (type >= 0xC0 && type <= file_type::pad);
}

bool isDepex(std::uint8_t type) {
  return type == section_type::peiDepex || type == section_type::dxeDepex || type == 0x1C;
}

// With erase polarity 1 a state bit is set by clearing it, so the stored byte is inverted first:
// 0xF8 becomes 0x07 and gives "header construction, header valid, data valid".
std::string stateText(std::uint8_t stored) {
  static const char* const bits[] = {"header construction", "header valid", "data valid",
                                     "marked for update",   "deleted",      "header invalid"};
  const std::uint8_t state = static_cast<std::uint8_t>(~stored); // erase polarity 1
  std::string out;
  for (unsigned i = 0; i < 6; ++i)
    if (state & (1u << i))
      out += std::string(out.empty() ? "" : ", ") + bits[i];
  if (state & 0xC0)
    out +=
        std::string(out.empty() ? "" : ", ") + fmt::format("reserved bits 0x{:02X}", state & 0xC0);
  return out.empty() ? "none" : out;
}

std::string machineName(sim::pe::Machine m) {
  return m == sim::pe::Machine::i386 ? "IA-32" : "x64";
}

// Types 0x03 and 0x04 are what fileTypeName calls SECURITY_CORE and PEI_CORE. For these and PEIMs
// an image base is taken as a flash address; for the rest it is not used to place the file.
bool runsInPlace(std::uint8_t fileType) {
  return fileType == 0x03 || fileType == 0x04 || fileType == file_type::peim;
}

// The address of the file's first byte at which a PE32 or TE image at `sectionDataOffset` in the
// file runs where it was linked or rebased for; the image's base says where the file belongs.
std::uint64_t imageFileAddress(const ParsedSection& s, std::uint64_t sectionDataOffset,
                               const std::string& what) {
  // A PE32 image starts at its base, so a base of 0xFFE00080 with the data at 0x80 in the file
  // puts the file at 0xFFE00000.
  if (s.type == section_type::pe32)
    return parsePe(s.data, what).imageBase() - sectionDataOffset;
  const auto t = peCall([&] { return te::parse(s.data, what); });
  // Making a TE image cuts strippedSize bytes off the front and puts the TE header in their place,
  // while the base still refers to the unstripped image. The header thus lies at base +
  // strippedSize - kHeaderSize, and the file begins sectionDataOffset bytes before it.
  return t.imageBase + t.strippedSize - te::kHeaderSize - sectionDataOffset;
}

std::string guidedText(const ParsedSection& s) {
  std::string text = s.definition.str();
  if (s.definition == sim::Guid::parse(lzma::kSectionGuid))
    text += " (LZMA)";
  text +=
      fmt::format(", DataOffset 0x{:X}, attributes 0x{:X}", s.guidedDataOffset, s.guidedAttributes);
  if (s.guidedAttributes & kGuidedProcessingRequired)
    text += " processing required";
  if (s.guidedAttributes & kGuidedAuthStatusValid)
    text += " auth status valid";
  return text;
}

// `inPlace`: the file's modules run from flash, so an image's base says where the file belongs.
std::string describeContents(const ParsedSection& s, std::uint64_t sectionDataOffset, bool inPlace,
                             const std::string& origin) {
  const std::string what = fmt::format("{} section at offset 0x{:X}", origin, s.offset);
  switch (s.type) {
  case section_type::pe32: {
    // parse does not look inside PE32 and TE sections, so a damaged image can pass it and still
    // make the listing throw here.
    const auto pe = parsePe(s.data, what);
    std::string text =
        fmt::format("{} {} image, entry RVA 0x{:X}, ImageBase 0x{:X}", machineName(pe.machine()),
                    pe.isPe32Plus() ? "PE32+" : "PE32", pe.entryRva(), pe.imageBase());
    if (inPlace)
      text += fmt::format(" (the file at 0x{:X})", imageFileAddress(s, sectionDataOffset, what));
    return text + fmt::format(", {} relocations", pe.relocations().size());
  }
  case section_type::te: {
    const auto t = peCall([&] { return te::parse(s.data, what); });
    const std::uint64_t teAddress = t.imageBase + t.strippedSize - te::kHeaderSize;
    return fmt::format("{} TE image, {} sections, StrippedSize 0x{:X}, entry RVA 0x{:X}, "
                       "ImageBase 0x{:X} (TE header at 0x{:X}, the file at 0x{:X}), "
                       "relocations 0x{:X}+0x{:X}",
                       machineName(t.machine), t.sections.size(), t.strippedSize, t.entryRva,
                       t.imageBase, teAddress, teAddress - sectionDataOffset, t.relocations.rva,
                       t.relocations.size);
  }
  case section_type::guidDefined:
    return guidedText(s);
  case section_type::userInterface:
    // Dereferenced without a test: parseSections has refused a USER_INTERFACE or VERSION section
    // whose string does not decode, so the ParsedSection must come from there.
    return fmt::format("\"{}\"", *fromUcs2(s.data));
  case section_type::version:
    return fmt::format("build {}, \"{}\"", le::read<std::uint16_t>(s.data, 0),
                       *fromUcs2(std::span(s.data).subspan(2)));
  case section_type::raw:
    return std::all_of(s.data.begin(), s.data.end(), [](std::uint8_t b) { return b == 0; })
               ? "zeros (alignment pad)"
               : "";
  default:
    if (isDepex(s.type))
      return depex::toString(depex::decode(s.data, what));
    return "";
  }
}

} // namespace

// Takes the first of the eight codes whose alignment is at least `needed` and a multiple of it, so
// that data placed on that boundary also meets the requested one. `needed` is a divisor and must
// not be zero.
std::uint8_t dataAlignmentCode(std::uint32_t needed) {
  for (std::uint8_t code = 0; code < 8; ++code)
    if (kDataAlignments[code] >= needed && kDataAlignments[code] % needed == 0)
      return code;
  throw FwpackError(fmt::format("an alignment of 0x{:X} bytes cannot be expressed in an FFS "
                                "file's data-alignment attribute",
                                needed));
}

// This list also decides what parse accepts: a type without a name gives null, and parseSections
// refuses the file for it. A type added here is thus let through, with its content unchecked
// unless parseSections tests it.
const char* sectionTypeName(std::uint8_t type) {
  switch (type) {
  case 0x01:
    return "COMPRESSION";
  case 0x02:
    return "GUID_DEFINED";
  case 0x03:
    return "DISPOSABLE";
  case 0x10:
    return "PE32";
  case 0x11:
    return "PIC";
  case 0x12:
    return "TE";
  case 0x13:
    return "DXE_DEPEX";
  case 0x14:
    return "VERSION";
  case 0x15:
    return "USER_INTERFACE";
  case 0x16:
    return "COMPATIBILITY16";
  case 0x17:
    return "FIRMWARE_VOLUME_IMAGE";
  case 0x18:
    return "FREEFORM_SUBTYPE_GUID";
  case 0x19:
    return "RAW";
  case 0x1B:
    return "PEI_DEPEX";
  case 0x1C:
    return "MM_DEPEX";
  default:
    return nullptr;
  }
}

// Unlike sectionTypeName this never gives null: parse accepts types that have no name here, such
// as 0x0C, and the listing shows them as "unknown".
const char* fileTypeName(std::uint8_t type) {
  switch (type) {
  case 0x01:
    return "RAW";
  case 0x02:
    return "FREEFORM";
  case 0x03:
    return "SECURITY_CORE";
  case 0x04:
    return "PEI_CORE";
  case 0x05:
    return "DXE_CORE";
  case 0x06:
    return "PEIM";
  case 0x07:
    return "DRIVER";
  case 0x08:
    return "COMBINED_PEIM_DRIVER";
  case 0x09:
    return "APPLICATION";
  case 0x0A:
    return "MM";
  case 0x0B:
    return "FIRMWARE_VOLUME_IMAGE";
  case 0xF0:
    return "FFS_PAD";
  default:
    return type >= 0xC0 && type <= 0xDF ? "OEM" : "unknown";
  }
}

Bytes userInterface(const std::string& name) {
  return ucs2(name, "user-interface name");
}

// The build number takes two little-endian bytes and the string follows at offset 2, where
// parseSections and describeContents look for it: build 1 with "1.0" gives 2 + 8 = 10 bytes.
Bytes version(std::uint16_t buildNumber, const std::string& versionString) {
  Bytes out(2);
  le::write<std::uint16_t>(out, 0, buildNumber);
  const Bytes text = ucs2(versionString, "version string");
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

namespace {

// Sections back to back, each 4-aligned from the start of `out` (a file, or the stream inside an
// encapsulation), zero gaps.
void appendSections(Bytes& out, const std::vector<Section>& sections) {
  for (const auto& s : sections) {
    // Padding goes in front of a section, not behind the last one, and counts in no section's
    // size. After the 24-byte file header, a section with 5 data bytes has size 9 and ends at 33,
    // so the next one starts at 36 after three zeros.
    out.resize(nextSectionOffset(out.size()), 0);
    const std::size_t size = kSectionHeaderSize + s.data.size();
    if (size >= kExtendedSize)
      throw FwpackError(fmt::format("a section of 0x{:X} bytes is too large for fwpack", size));
    const std::size_t at = out.size();
    out.resize(at + kSectionHeaderSize);
    write24(out, at, static_cast<std::uint32_t>(size));
    out[at + 3] = s.type;
    out.insert(out.end(), s.data.begin(), s.data.end());
  }
}

} // namespace

Section lzmaCompressed(const std::vector<Section>& sections) {
  // The inner sections are aligned from the start of their own stream, not from their place in the
  // file, as they are read only after decoding.
  Bytes stream;
  appendSections(stream, sections);
  Bytes data(kGuidedHeaderSize - kSectionHeaderSize);
  const auto guid = sim::Guid::parse(lzma::kSectionGuid);
  std::copy(guid.bytes.begin(), guid.bytes.end(), data.begin());
  // DataOffset counts from the section's first byte, including the common header that `data`
  // leaves out: the encoded bytes begin at index 20 of `data` but at 24 in the section.
  // appendSections adds that header later.
  le::write<std::uint16_t>(data, 16, kGuidedHeaderSize);
  le::write<std::uint16_t>(data, 18, kGuidedProcessingRequired);
  const Bytes compressed = lzma::compress(stream);
  data.insert(data.end(), compressed.begin(), compressed.end());
  return {section_type::guidDefined, std::move(data)};
}

Bytes build(const FileSpec& spec) {
  if (spec.alignmentCode > 7)
    throw FwpackError(fmt::format("data-alignment code {} is not 0-7", spec.alignmentCode));
  Bytes out(kFileHeaderSize, 0);
  if (hasSections(spec.type))
    appendSections(out, spec.sections);
  else
    out.insert(out.end(), spec.raw.begin(), spec.raw.end());
  if (out.size() > kMaxSize)
    throw FwpackError(fmt::format("a file of 0x{:X} bytes is too large for fwpack (no large-file "
                                  "support)",
                                  out.size()));
  std::copy(spec.name.bytes.begin(), spec.name.bytes.end(), out.begin());
  out[kTypeAt] = spec.type;
  // The alignment code sits in bits 3 to 5, so code 3 gives 0x18; a code above 7 would spill into
  // bit 6, which is why it was refused above.
  out[kAttributesAt] =
      static_cast<std::uint8_t>((spec.checksum ? attrib::checksum : 0) | spec.alignmentCode << 3);
  write24(out, kSizeAt, static_cast<std::uint32_t>(out.size()));
  // Name, type, attributes and size must be in place by now, and the checksum byte itself still
  // zero, so that storing the negated sum brings the header to 0. The file checksum and State can
  // follow, as headerSum leaves them out.
  out[kHeaderChecksumAt] = static_cast<std::uint8_t>(-headerSum(out));
  out[kFileChecksumAt] =
      spec.checksum ? static_cast<std::uint8_t>(-sum8(std::span(out).subspan(kFileHeaderSize)))
                    : kNoFileChecksum;
  out[kStateAt] = kStateFinishedPolarity1;
  return out;
}

namespace {

using Fail = std::function<void(const std::string&)>;

void parseGuided(ParsedSection& s, const std::string& origin, const std::string& where, int depth,
                 const Fail& fail);

// The sections from `pos` to the end of `bytes` (a file, or the decoded stream of an
// encapsulation, named `container` in messages); `fail` throws.
std::vector<ParsedSection> parseSections(std::span<const std::uint8_t> bytes, std::size_t pos,
                                         const std::string& container, int depth,
                                         const std::string& origin, const Fail& fail) {
  std::vector<ParsedSection> sections;
  // The last section needs no padding behind it: one that ends at 0x2D moves pos on to 0x30, which
  // ends the loop for a file of 0x2D bytes.
  while (pos < bytes.size()) {
    if (bytes.size() - pos < kSectionHeaderSize)
      fail(fmt::format("truncated section header at offset 0x{:X}: {} bytes left in {}", pos,
                       bytes.size() - pos, container));
    const std::uint32_t size = read24(bytes, pos);
    const std::uint8_t type = bytes[pos + 3];
    const char* name = sectionTypeName(type);
    if (!name)
      fail(fmt::format("unknown section type 0x{:02X} at offset 0x{:X}", type, pos));
    if (size == kExtendedSize)
      fail(fmt::format("{} section at offset 0x{:X} uses the extended size form, which fwpack does "
                       "not read",
                       name, pos));
    // Without this a size of 0 would leave pos where it is and loop forever, and the copy below
    // would have its end before its start.
    if (size < kSectionHeaderSize)
      fail(fmt::format("{} section at offset 0x{:X} has size {}, smaller than its header", name,
                       pos, size));
    if (size > bytes.size() - pos)
      fail(fmt::format("{} section at offset 0x{:X} of 0x{:X} bytes runs past the end of {}", name,
                       pos, size, container));
    ParsedSection s;
    s.offset = pos;
    s.type = type;
    s.data.assign(bytes.begin() + pos + kSectionHeaderSize, bytes.begin() + pos + size);
    // depex::decode throws its own error instead of using `fail`, so the name passed to it has to
    // contain the origin.
    const std::string where = fmt::format("{}: {} section at offset 0x{:X}", origin, name, pos);
    if (isDepex(type))
      depex::decode(s.data, where);
    if (type == section_type::userInterface && !fromUcs2(s.data))
      fail(fmt::format("USER_INTERFACE section at offset 0x{:X} is not a NUL-terminated UCS-2 "
                       "string",
                       pos));
    if (type == section_type::version &&
        (s.data.size() < 2 || !fromUcs2(std::span(s.data).subspan(2))))
      fail(fmt::format("VERSION section at offset 0x{:X} is not a build number and a "
                       "NUL-terminated UCS-2 string",
                       pos));
    if (type == section_type::guidDefined)
      parseGuided(s, origin, where, depth, fail);
    sections.push_back(std::move(s));
    pos = nextSectionOffset(pos + size);
  }
  return sections;
}

// Reads a GUID-defined section's header and, for LZMA, decodes the stream and reads the
// sections inside it.
void parseGuided(ParsedSection& s, const std::string& origin, const std::string& where, int depth,
                 const Fail& fail) {
  const std::string section = fmt::format("GUID_DEFINED section at offset 0x{:X}", s.offset);
  // `data` starts after the 4-byte common header, so 20 bytes are needed: GUID at 0, DataOffset at
  // 16 and Attributes at 18.
  if (s.data.size() < kGuidedHeaderSize - kSectionHeaderSize)
    fail(fmt::format("{}: {} bytes cannot hold the GUID-defined section header", section,
                     kSectionHeaderSize + s.data.size()));
  std::copy_n(s.data.begin(), 16, s.definition.bytes.begin());
  s.guidedDataOffset = le::read<std::uint16_t>(s.data, 16);
  s.guidedAttributes = le::read<std::uint16_t>(s.data, 18);
  // DataOffset may exceed 0x18, and what lies between is skipped; it may also equal the section's
  // whole size, which leaves no encoded bytes. The lower bound keeps the subtraction for subspan
  // below from wrapping.
  if (s.guidedDataOffset < kGuidedHeaderSize ||
      s.guidedDataOffset > kSectionHeaderSize + s.data.size())
    fail(fmt::format("{}: DataOffset 0x{:X} lies outside the section's data", section,
                     s.guidedDataOffset));
  if (s.definition != sim::Guid::parse(lzma::kSectionGuid))
    return; // an encoding fwpack does not know: listed, not opened
  // File-level sections have depth 0, so encapsulations at depths 0 to 3 are opened and a fifth
  // one inside them is refused before its stream is decompressed.
  if (depth >= kMaxNesting)
    fail(fmt::format("{}: encapsulations nested more than {} deep", section, kMaxNesting));
  const Bytes decoded =
      lzma::decompress(std::span(s.data).subspan(s.guidedDataOffset - kSectionHeaderSize), where);
  // Adds which stream the fault is in and passes it to the outer `fail`, so a fault two levels
  // down names both encapsulations. It throws as well, which the code after each test in
  // parseSections relies on.
  const Fail inner = [&](const std::string& what) {
    fail(fmt::format("in the decoded {}: {}", section, what));
  };
  s.encapsulated =
      parseSections(decoded, 0, fmt::format("the decoded stream (0x{:X} bytes)", decoded.size()),
                    depth + 1, fmt::format("{}: decoded {}", origin, section), inner);
}

} // namespace

std::optional<std::string> notAFile(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kFileHeaderSize)
    return std::nullopt; // too short to tell: parse calls it truncated
  if (!fileTypeDefined(bytes[kTypeAt]))
    return fmt::format("its Type byte 0x{:02X} is no file type", bytes[kTypeAt]);
  if (bytes[kAttributesAt] & kReservedAttribute)
    return fmt::format("its Attributes byte 0x{:02X} sets the reserved bit 7", bytes[kAttributesAt]);
  const std::uint32_t size = read24(bytes, kSizeAt);
  // Either sign alone is not enough: a bad sum with a matching Size is a damaged file, and a wrong
  // Size under a good sum is a truncated or overlong one, both left for parse to report. The two
  // together mean that it is no FFS file.
  if (const std::uint8_t sum = headerSum(bytes); sum != 0 && size != bytes.size())
    return fmt::format("its header sums to 0x{:02X} instead of 0 and its Size 0x{:X} is not its "
                       "0x{:X} bytes",
                       sum, size, bytes.size());
  return std::nullopt;
}

File parse(std::span<const std::uint8_t> bytes, const std::string& origin, Checksums checksums) {
  auto fail = [&](const std::string& what) -> void {
    throw FwpackError(fmt::format("{}: corrupt FFS file: {}", origin, what));
  };
  // Recorded for a listing, or refused.
  auto checksumFails = [&](std::string& error, const std::string& what) {
    // Under enforce this throws; otherwise the text is kept in the File and parsing goes on, so
    // describe can print it after "BAD:". Faults given to `fail` directly throw in either mode.
    if (checksums == Checksums::enforce)
      fail(what);
    error = what;
  };
  if (bytes.size() < kFileHeaderSize)
    fail(fmt::format("truncated: {} bytes, the file header alone needs 24", bytes.size()));
  if (const auto why = notAFile(bytes))
    throw FwpackError(fmt::format("{}: not an FFS file: {}", origin, *why));
  File f;
  std::copy_n(bytes.begin(), 16, f.name.bytes.begin());
  f.headerChecksum = bytes[kHeaderChecksumAt];
  f.fileChecksum = bytes[kFileChecksumAt];
  f.type = bytes[kTypeAt];
  f.attributes = bytes[kAttributesAt];
  f.size = read24(bytes, kSizeAt);
  f.state = bytes[kStateAt];
  if (const std::uint8_t s = headerSum(bytes); s != 0)
    checksumFails(f.headerChecksumError,
                  fmt::format("bad header checksum: the header sums to 0x{:02X} instead of 0", s));
  if (f.attributes & attrib::largeFile)
    fail("large-file attribute (32-bit size) is not supported");
  if (f.attributes & attrib::dataAlignment2)
    fail("the extended data-alignment attribute (0x02) is not supported");
  // The three tests on Size leave just an exact match with the input, of 24 bytes or more, so the
  // subtraction below cannot wrap and the subspan stays inside it.
  if (f.size < kFileHeaderSize)
    fail(fmt::format("Size 0x{:X} is smaller than the 24-byte header", f.size));
  if (f.size > bytes.size())
    fail(fmt::format("truncated: Size says 0x{:X} bytes, the file has 0x{:X}", f.size,
                     bytes.size()));
  if (f.size < bytes.size())
    fail(fmt::format("0x{:X} bytes follow the end of the file (Size 0x{:X})", bytes.size() - f.size,
                     f.size));
  const auto data = bytes.subspan(kFileHeaderSize, f.size - kFileHeaderSize);
  if (f.attributes & attrib::checksum) {
    if (const std::uint8_t s = static_cast<std::uint8_t>(sum8(data) + f.fileChecksum); s != 0)
      checksumFails(f.fileChecksumError,
                    fmt::format("bad file checksum: the data and checksum 0x{:02X} sum to 0x{:02X} "
                                "instead of 0",
                                f.fileChecksum, s));
  } else if (f.fileChecksum != kNoFileChecksum) {
    checksumFails(f.fileChecksumError,
                  fmt::format("file checksum byte 0x{:02X} should be 0xAA without the checksum "
                              "attribute",
                              f.fileChecksum));
  }

  // The sections are parsed with the header still in front, so that their offsets and their
  // alignment count from the file's first byte.
  if (hasSections(f.type))
    f.sections = parseSections(bytes.first(f.size), kFileHeaderSize,
                               fmt::format("the file (Size 0x{:X})", f.size), 0, origin, fail);
  else
    f.raw.assign(data.begin(), data.end());
  return f;
}

namespace {

void findImages(const std::vector<ParsedSection>& sections,
                std::vector<const ParsedSection*>& found) {
  for (const auto& s : sections) {
    if (s.type == section_type::pe32 || s.type == section_type::te)
      found.push_back(&s);
    // Descends into decoded sections, so an image inside an LZMA section is found as well. The
    // pointers lead into the File's own vectors and hold as long as those are left unchanged.
    findImages(s.encapsulated, found);
  }
}

void describeSections(std::string& out, const std::vector<ParsedSection>& sections, bool inPlace,
                      const std::string& origin, int depth) {
  for (const auto& s : sections) {
    // Only a section at file level has a place in flash; a decoded one runs from memory.
    const std::string contents =
        describeContents(s, s.offset + kSectionHeaderSize, inPlace && depth == 0, origin);
    out += fmt::format("    {:{}}0x{:04X} {:<16} 0x{:02X} {:5} bytes{}{}\n", "", 4 * depth,
                       s.offset, sectionTypeName(s.type), s.type,
                       kSectionHeaderSize + s.data.size(), contents.empty() ? "" : ": ", contents);
    if (!s.encapsulated.empty())
      out += fmt::format("    {:{}}decoded:\n", "", 4 * depth + 2);
    describeSections(out, s.encapsulated, inPlace, origin, depth + 1);
  }
}

} // namespace

// With two images it would be unclear which is meant, so this refuses rather than picks. The
// reference returned points into `file`, which must outlive it.
const ParsedSection& imageSection(const File& file, const std::string& origin) {
  std::vector<const ParsedSection*> found;
  findImages(file.sections, found);
  if (found.size() > 1)
    throw FwpackError(fmt::format("{}: more than one image section (at 0x{:X} and 0x{:X})", origin,
                                  found[0]->offset, found[1]->offset));
  if (found.empty())
    throw FwpackError(fmt::format("{}: the file has no PE32 or TE section", origin));
  return *found[0];
}

std::vector<sim::pe::CodeInFile> imageCode(const File& file, const std::string& origin) {
  const ParsedSection& image = imageSection(file, origin);
  // imageSection gives a reference to the element itself, so comparing addresses tells a
  // file-level section from a decoded one, whose offset would count from its stream.
  const bool inFile = std::ranges::any_of(file.sections, [&](const ParsedSection& s) { return &s == &image; });
  if (!inFile)
    throw FwpackError(fmt::format("{}: the image lies inside an encapsulation section, not in the file", origin));
  const std::uint64_t data = image.offset + kSectionHeaderSize;
  std::vector<sim::pe::CodeInFile> code =
      image.type == section_type::pe32
          ? sim::pe::PeImage::parse(image.data, origin + " (PE32 section)").codeInFile()
          : sim::pe::te::codeInFile(sim::pe::te::parse(image.data, origin + " (TE section)"));
  // From offsets in the image to offsets in the file: a section at 0x7C has its data at 0x80, so
  // code at 0x200 in the image is at 0x280.
  for (auto& range : code)
    range.offset += data;
  return code;
}

std::optional<std::string> userInterfaceName(const File& file) {
  for (const auto& s : file.sections)
    if (s.type == section_type::userInterface)
      return fromUcs2(s.data); // parse has checked that it is a string
  return std::nullopt;
}

std::optional<std::uint64_t> inPlaceAddress(const File& file, const std::string& origin) {
  if (!runsInPlace(file.type))
    return std::nullopt;
  // Looks at file level only and takes the first image; unlike imageSection, it accepts a file
  // with none or several.
  for (const auto& s : file.sections)
    if (s.type == section_type::pe32 || s.type == section_type::te)
      return imageFileAddress(s, s.offset + kSectionHeaderSize,
                              fmt::format("{}: {} section at offset 0x{:X}", origin,
                                          sectionTypeName(s.type), s.offset));
  return std::nullopt; // compressed, or no image: nothing that runs from flash
}

std::string describe(const File& f, const std::string& origin) {
  std::string out = fmt::format("{}: FFS file, {} bytes\n", origin, f.size);
  out += fmt::format("  Name            {}\n", f.name.str());
  out += fmt::format("  Type            0x{:02X} {}\n", f.type, fileTypeName(f.type));
  std::string attrs = fmt::format("data alignment {}", f.dataAlignment());
  if (f.attributes & attrib::checksum)
    attrs = "checksum, " + attrs;
  if (f.attributes & attrib::fixed)
    attrs = "fixed, " + attrs;
  out += fmt::format("  Attributes      0x{:02X} ({})\n", f.attributes, attrs);
  out += fmt::format("  Size            0x{:06X}\n", f.size);
  out += fmt::format("  State           0x{:02X} ({}; erase polarity 1)\n", f.state,
                     stateText(f.state));
  // An error text is present only when parse ran without enforcing checksums; an empty one stands
  // for a check that passed.
  const auto verdict = [](const std::string& error, const char* good) {
    return error.empty() ? std::string(good) : "BAD: " + error;
  };
  out += fmt::format("  Header checksum 0x{:02X} {}\n", f.headerChecksum,
                     verdict(f.headerChecksumError, "valid"));
  out += fmt::format("  File checksum   0x{:02X} {}\n", f.fileChecksum,
                     verdict(f.fileChecksumError, f.attributes & attrib::checksum
                                                      ? "valid"
                                                      : "(not checksummed)"));
  if (!hasSections(f.type)) {
    const bool erased = std::all_of(f.raw.begin(), f.raw.end(), [](auto b) { return b == 0xFF; });
    out += fmt::format("  Data            {} bytes{}\n", f.raw.size(),
                       erased ? ", erased (0xFF)" : "");
    return out;
  }
  out += "  Sections\n";
  describeSections(out, f.sections, runsInPlace(f.type), origin, 0);
  return out;
}

} // namespace fwpack::ffs
