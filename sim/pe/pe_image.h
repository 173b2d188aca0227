// Parser and loader for the PE32 / PE32+ images that the firmware build produces.
//
// Strict by design: anything the loader does not understand, or that would make it read or
// write outside the file or the image, is a PeError naming the file and what is wrong.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim::pe {

struct PeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class Machine : std::uint16_t { i386 = 0x014c, amd64 = 0x8664 };

struct Section {
  std::string name;                 // up to 8 characters, NULs stripped
  std::uint32_t virtualAddress = 0; // RVA
  std::uint32_t virtualSize = 0;
  std::uint32_t rawOffset = 0;      // PointerToRawData
  std::uint32_t rawSize = 0;        // SizeOfRawData
  std::uint32_t characteristics = 0;
  bool readable() const { return characteristics & 0x40000000u; }
  bool writable() const { return characteristics & 0x80000000u; }
  bool executable() const { return characteristics & 0x20000000u; }
};

// An entry of the optional header's data directory array; {0, 0} when the image has fewer.
struct DataDirectory {
  std::uint32_t rva = 0, size = 0;
};

// A stretch of a file that holds code (an executable section's bytes), by offset in the file:
// what may run of an image that runs in place, where the file is the image.
struct CodeInFile {
  std::uint64_t offset = 0, size = 0;
  std::string section;
};

struct Relocation {
  std::uint32_t rva;   // where the fix-up applies
  std::uint8_t type;   // IMAGE_REL_BASED_*: 3 HIGHLOW, 10 DIR64 (0 ABSOLUTE padding entries are dropped)
};

class PeImage {
public:
  // Parses a whole file; `origin` names it in error messages (usually the path).
  static PeImage parse(std::vector<std::uint8_t> bytes, std::string origin);
  static PeImage load(const std::filesystem::path& path); // reads the file, then parse()

  const std::string& origin() const { return origin_; }
  Machine machine() const { return machine_; }
  bool isPe32Plus() const { return pe32plus_; }
  std::uint16_t subsystem() const { return subsystem_; }
  std::uint16_t dllCharacteristics() const { return dllCharacteristics_; }
  std::uint16_t fileCharacteristics() const { return fileCharacteristics_; }
  std::uint64_t imageBase() const { return imageBase_; }
  std::uint32_t entryRva() const { return entryRva_; }
  std::uint32_t sizeOfImage() const { return sizeOfImage_; }
  std::uint32_t sizeOfHeaders() const { return sizeOfHeaders_; }
  std::uint32_t sectionAlignment() const { return sectionAlignment_; }
  std::uint32_t fileAlignment() const { return fileAlignment_; }
  const std::vector<Section>& sections() const { return sections_; }
  const std::vector<Relocation>& relocations() const { return relocations_; }
  bool relocationsStripped() const { return fileCharacteristics_ & 0x0001; }
  const std::vector<std::uint8_t>& fileBytes() const { return bytes_; }

  // The image as it lies in memory when loaded at `base`: headers and sections at their RVAs,
  // the rest zero, every base relocation applied for the difference to the linked base.
  std::vector<std::uint8_t> mapAt(std::uint64_t base) const;

  // True when the file bytes are the memory image: every section's raw offset equals its RVA
  // and its raw size covers its virtual size (what running in place from flash needs).
  bool fileIsMemoryImage() const;
  // The file's stretches that hold the executable sections' bytes (their raw data, as far as the
  // section reaches in memory).
  std::vector<CodeInFile> codeInFile() const;

  // Where the headers' parts lie in the file (parse() has checked that they are there).
  std::size_t optionalHeaderOffset() const;
  std::size_t sectionTableOffset() const; // the first byte after the optional header
  DataDirectory dataDirectory(unsigned index) const;
  // The file offset of [rva, rva + width): headers map at RVA 0, a section's raw data at its
  // RVA; none for bytes that are zeros in memory (a section's tail) or lie in no section.
  std::optional<std::size_t> fileOffset(std::uint32_t rva, std::uint32_t width) const;

  // How many steps parse() took to lay the image out and read its relocation directory: each
  // section placed, each stretch of the layout passed, each block and each entry read. Linear in
  // the file, whatever its headers claim.
  std::uint64_t relocationReadSteps() const { return relocationSteps_; }

  // A stretch of the memory image that comes from the file: [start, end) from `fileOffset` on.
  // Between and after the stretches the image holds zeros.
  struct Stretch {
    std::uint64_t start = 0, end = 0, fileOffset = 0;
  };
  const std::vector<Stretch>& layout() const { return layout_; }

private:
  bool computeFileIsMemoryImage() const;

  std::vector<std::uint8_t> bytes_;
  std::string origin_;
  Machine machine_{};
  bool pe32plus_ = false;
  std::uint16_t subsystem_ = 0, dllCharacteristics_ = 0, fileCharacteristics_ = 0;
  std::uint64_t imageBase_ = 0;
  std::uint32_t entryRva_ = 0, sizeOfImage_ = 0, sizeOfHeaders_ = 0;
  std::uint32_t sectionAlignment_ = 0, fileAlignment_ = 0;
  std::vector<Section> sections_;
  std::vector<Relocation> relocations_;
  std::vector<Stretch> layout_; // by start, disjoint
  bool memoryImage_ = false;
  std::uint64_t relocationSteps_ = 0;
};

// The file with every relocation site moved by (newBase - ImageBase) and ImageBase set to
// newBase. Refuses an image without relocations, a relocation that does not lie in the file's
// bytes, a base that is not a multiple of the section alignment, and a PE32 image that would not
// fit below 4 GiB.
std::vector<std::uint8_t> rebase(const PeImage& image, std::uint64_t newBase);

} // namespace sim::pe
