// Files of the PI firmware file system (FFS): the 24-byte file header with its checksums, and
// the sections inside the file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/pe/pe_image.h"
#include "sim/platform/guid.h"
#include "tools/fwpack/bytes.h"

namespace fwpack::ffs {

inline constexpr std::size_t kFileHeaderSize = 24;
inline constexpr std::size_t kSectionHeaderSize = 4;
inline constexpr std::size_t kSectionAlignment = 4;  // every section starts 4-aligned in the file
inline constexpr std::uint32_t kMaxSize = 0xFF'FFFF; // 24-bit size fields; no large files

namespace file_type {
inline constexpr std::uint8_t raw = 0x01;
inline constexpr std::uint8_t peim = 0x06;
inline constexpr std::uint8_t driver = 0x07;
inline constexpr std::uint8_t pad = 0xF0;
} // namespace file_type

namespace attrib {
inline constexpr std::uint8_t largeFile = 0x01;
inline constexpr std::uint8_t dataAlignment2 = 0x02;
inline constexpr std::uint8_t fixed = 0x04;
inline constexpr std::uint8_t dataAlignmentMask = 0x38; // bits 3-5
inline constexpr std::uint8_t checksum = 0x40;
} // namespace attrib

namespace section_type {
inline constexpr std::uint8_t guidDefined = 0x02;
inline constexpr std::uint8_t pe32 = 0x10;
inline constexpr std::uint8_t te = 0x12;
inline constexpr std::uint8_t dxeDepex = 0x13;
inline constexpr std::uint8_t version = 0x14;
inline constexpr std::uint8_t userInterface = 0x15;
inline constexpr std::uint8_t raw = 0x19;
inline constexpr std::uint8_t peiDepex = 0x1B;
} // namespace section_type

// State of a finished file: header construction, header valid and data valid. The format stores
// State bits inverted in a volume whose erased flash reads as ones (erase polarity 1), so such a
// volume holds ~0x07 = 0xF8; our flash erases to ones, so fwpack writes that.
inline constexpr std::uint8_t kStateFinished = 0x07;
inline constexpr std::uint8_t kStateFinishedPolarity1 = static_cast<std::uint8_t>(~kStateFinished);

// The data-alignment attribute's encoding: bits 3-5 of Attributes index this table.
inline constexpr std::uint32_t kDataAlignments[8] = {1, 16, 128, 512, 1024, 4096, 32768, 65536};
// Index of the smallest encodable alignment that is a multiple of `needed` (a power of two);
// throws FwpackError when there is none.
std::uint8_t dataAlignmentCode(std::uint32_t needed);

struct Section {
  std::uint8_t type = 0;
  Bytes data; // without the 4-byte section header
};

struct FileSpec {
  sim::Guid name;
  std::uint8_t type = 0;
  bool checksum = true;           // sets the checksum attribute and checks the data
  std::uint8_t alignmentCode = 0; // data-alignment attribute, an index into kDataAlignments
  std::vector<Section> sections;
  Bytes raw; // the data of a file type without sections (RAW, FFS_PAD), instead of sections
};

// File types whose data is not a run of sections.
constexpr bool hasSections(std::uint8_t type) {
  return type != file_type::raw && type != file_type::pad;
}

// Offset in the file of the header of the section that follows one ending at `end`.
constexpr std::size_t nextSectionOffset(std::size_t end) {
  return static_cast<std::size_t>(alignUp(end, kSectionAlignment));
}

// The whole file: header, then the sections 4-aligned with zero gaps; Size counts up to the end
// of the last section.
Bytes build(const FileSpec& spec);

// A GUID-defined section holding `sections`, LZMA-compressed (the data of a section of type
// guidDefined: definition GUID, DataOffset, Attributes "processing required", the stream).
Section lzmaCompressed(const std::vector<Section>& sections);

// Section payloads our modules carry.
Bytes userInterface(const std::string& name);                               // UCS-2, NUL
Bytes version(std::uint16_t buildNumber, const std::string& versionString); // UINT16, UCS-2, NUL

struct ParsedSection {
  std::size_t offset = 0; // of the section header in the file, or in the decoded stream
  std::uint8_t type = 0;
  Bytes data;
  // GUID_DEFINED only: how the contents are encoded, and the sections inside once decoded (for
  // the encodings fwpack knows: LZMA).
  sim::Guid definition{};
  std::uint16_t guidedDataOffset = 0, guidedAttributes = 0;
  std::vector<ParsedSection> encapsulated;
};

struct File {
  sim::Guid name;
  std::uint8_t headerChecksum = 0, fileChecksum = 0;
  std::uint8_t type = 0, attributes = 0, state = 0;
  std::uint32_t size = 0;
  std::vector<ParsedSection> sections;
  Bytes raw; // the data of a file type without sections
  // What is wrong with each checksum (Checksums::report only); empty when it is valid.
  std::string headerChecksumError, fileChecksumError;
  std::uint32_t dataAlignment() const { return kDataAlignments[(attributes >> 3) & 7]; }
  bool checksumsValid() const { return headerChecksumError.empty() && fileChecksumError.empty(); }
};

// Why the bytes are not an FFS file at all (rather than a damaged one), or nullopt when their
// first 24 bytes read as a file header: a defined file type, no reserved attribute bit, and a
// header checksum that holds or, when it does not, a Size that is the byte count.
std::optional<std::string> notAFile(std::span<const std::uint8_t> bytes);

// enforce: a bad checksum refuses the file. report: it is recorded in the File, so that a
// listing can show the header fields of a damaged file.
enum class Checksums { enforce, report };

// Reads and checks a file: that it is one (notAFile), header checksum, size, file checksum, every
// section inside the file and of a known type. `origin` names it in the FwpackError.
File parse(std::span<const std::uint8_t> bytes, const std::string& origin,
           Checksums checksums = Checksums::enforce);

// The PE32 or TE section's data: the image, also inside an LZMA section. Throws unless there is
// exactly one.
const ParsedSection& imageSection(const File& file, const std::string& origin);

// The stretches of the file that hold its image's code (the executable sections of its PE32 or
// TE section), by offset in the file. Throws unless the file holds one image section in the
// file itself (not inside an encapsulation), as an image that runs in place from it must.
std::vector<sim::pe::CodeInFile> imageCode(const File& file, const std::string& origin);

// The name in the file's USER_INTERFACE section; none when it has none.
std::optional<std::string> userInterfaceName(const File& file);

// Where a file whose image runs in place from flash (SEC, PEI core, PEIM) must lie for that
// image to run unmodified: derived from its PE32 or TE image's base. None for other files.
std::optional<std::uint64_t> inPlaceAddress(const File& file, const std::string& origin);

// Human-readable listing: header fields, checksums, sections with their decoded contents.
std::string describe(const File& file, const std::string& origin);

const char* sectionTypeName(std::uint8_t type); // nullptr for a type the format does not define
const char* fileTypeName(std::uint8_t type);

} // namespace fwpack::ffs
