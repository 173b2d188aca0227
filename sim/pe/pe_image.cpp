#include "sim/pe/pe_image.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "sim/bytes/little_endian.h"
#include "sim/pe/pe_format.h"

namespace sim::pe {

namespace {

using namespace layout;
using le::read;
using le::write;
using fmt::format;

// Parse rejects types other than HIGHLOW and DIR64 before asking for a width, so whatever is not
// DIR64 is four bytes wide.
std::size_t relocWidth(std::uint8_t type) {
  return type == kRelDir64 ? 8 : 4;
}

const char* relocName(std::uint8_t type) {
  return type == kRelDir64 ? "DIR64" : "HIGHLOW";
}

// Holds a view and a reference, not copies: the bytes and the origin string must outlive it and
// must not be moved or resized meanwhile.
class Reader {
public:
  Reader(std::span<const std::uint8_t> bytes, const std::string& origin)
      : bytes_(bytes), origin_(origin) {}

  [[noreturn]] void fail(const std::string& what) const {
    throw PeError(format("{}: {}", origin_, what));
  }

  // Every header read goes through here so a short file can never be read past its end.
  void need(std::uint64_t off, std::uint64_t len, const char* what) const {
    // Parse builds both values from header fields of at most 32 bits, so this 64-bit sum cannot
    // wrap.
    if (off + len > bytes_.size())
      fail(format("truncated headers: {} at 0x{:x}+0x{:x} runs past end of file (size 0x{:x})",
                  what, off, len, bytes_.size()));
  }

  // Does no bounds check itself; a call of need or an explicit comparison with the file size has
  // to come first.
  template <typename T> T get(std::size_t off) const { return read<T>(bytes_, off); }

private:
  std::span<const std::uint8_t> bytes_;
  const std::string& origin_;
};

// Mapped extent of a section: linkers leave VirtualSize zero in some objects, and then the raw
// size is what ends up in memory.
std::uint64_t mappedExtent(const Section& s) {
  return s.virtualSize != 0 ? s.virtualSize : s.rawSize;
}

// With VirtualSize 0x1800 and raw size 0x2000, 0x1800 bytes are copied and the file padding is
// dropped. With VirtualSize 0x3000 and the same raw size, 0x2000 are copied and the rest stays
// zero. The result never exceeds mappedExtent, so the bound parse puts on that covers the copy
// too.
std::uint32_t copiedBytes(const Section& s) {
  return s.virtualSize != 0 ? std::min(s.rawSize, s.virtualSize) : s.rawSize;
}

// The memory image as stretches of the file: the headers at RVA 0, then every section over them
// and a later section over an earlier one (as a loader copies them in turn). Painted from the
// last section down, each byte is given once: an interval set of what is taken, where each
// section's piece either becomes a stretch or is absorbed, so the work is linear in the sections
// (times a logarithm), however they overlap.
std::vector<PeImage::Stretch> layOutStretches(std::uint32_t sizeOfHeaders,
                                              const std::vector<Section>& sections,
                                              std::uint64_t& steps) {
  std::vector<PeImage::Stretch> stretches;
  std::map<std::uint64_t, std::uint64_t> taken; // start -> end, disjoint
  auto paint = [&](std::uint64_t start, std::uint64_t end, std::uint64_t file) {
    ++steps;
    if (start >= end)
      return;
    auto it = taken.upper_bound(start);
    if (it != taken.begin() && std::prev(it)->second > start)
      --it;
    std::uint64_t at = start, from = start, to = end;
    while (it != taken.end() && it->first < end) {
      ++steps;
      if (it->first > at)
        stretches.push_back({at, it->first, file + (at - start)});
      at = std::max(at, it->second);
      from = std::min(from, it->first);
      to = std::max(to, it->second);
      it = taken.erase(it);
    }
    if (at < end)
      stretches.push_back({at, end, file + (at - start)});
    taken.emplace(from, to);
  };
  for (std::size_t i = sections.size(); i-- > 0;)
    paint(sections[i].virtualAddress, std::uint64_t{sections[i].virtualAddress} + copiedBytes(sections[i]),
          sections[i].rawOffset);
  paint(0, sizeOfHeaders, 0);
  std::ranges::sort(stretches, {}, &PeImage::Stretch::start);
  return stretches;
}

// Headers and sections at their RVAs, no relocations applied. Parse has validated every range.
std::vector<std::uint8_t> layOut(const PeImage& img) {
  std::vector<std::uint8_t> mem(img.sizeOfImage(), 0);
  const auto& file = img.fileBytes();
  for (const auto& s : img.layout())
    std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(s.fileOffset), s.end - s.start,
                mem.begin() + static_cast<std::ptrdiff_t>(s.start));
  return mem;
}

// The laid-out image (what layOut builds) read in place: parse needs only the relocation
// directory of it, while SizeOfImage, which the file merely states, may ask for GiBs. Read front
// to back, as the directory is, each stretch is passed once.
class ImageView {
public:
  ImageView(const PeImage& img, std::uint64_t& steps) : img_(img), steps_(steps) {}

  // The bytes from `rva` on that come from one place: `data` points into the file, or is null for
  // the zeros between and after stretches. `rva` lies below SizeOfImage.
  struct Run {
    const std::uint8_t* data;
    std::uint64_t length;
  };
  Run at(std::uint64_t rva) {
    const auto& stretches = img_.layout();
    if (next_ > 0 && stretches[next_ - 1].end > rva) // back again: look it up
      next_ = static_cast<std::size_t>(
          std::ranges::upper_bound(stretches, rva, {}, &PeImage::Stretch::end) - stretches.begin());
    while (next_ < stretches.size() && stretches[next_].end <= rva) {
      ++steps_;
      ++next_;
    }
    if (next_ < stretches.size() && stretches[next_].start <= rva) {
      const auto& s = stretches[next_];
      return {img_.fileBytes().data() + s.fileOffset + (rva - s.start), s.end - rva};
    }
    const std::uint64_t end = next_ < stretches.size() ? stretches[next_].start : img_.sizeOfImage();
    return {nullptr, end - rva};
  }

  template <typename T> T get(std::uint64_t rva) {
    const Run run = at(rva);
    if (run.length >= sizeof(T))
      return run.data ? read<T>(std::span(run.data, sizeof(T)), 0) : 0;
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      const Run byte = at(rva + i);
      v |= static_cast<T>(static_cast<T>(byte.data ? byte.data[0] : 0) << (8 * i));
    }
    return v;
  }

private:
  const PeImage& img_;
  std::uint64_t& steps_;
  std::size_t next_ = 0; // the first stretch that does not end before the last read
};

} // namespace

PeImage PeImage::parse(std::vector<std::uint8_t> bytes, std::string origin) {
  PeImage img;
  img.bytes_ = std::move(bytes);
  img.origin_ = std::move(origin);
  const Reader r(img.bytes_, img.origin_);
  const std::uint64_t fileSize = img.bytes_.size();

  if (fileSize < 2 || img.bytes_[0] != 'M' || img.bytes_[1] != 'Z')
    r.fail("not an MZ file (no 'MZ' DOS header signature)");
  r.need(0, kDosHeaderSize, "DOS header");

  const std::uint32_t lfanew = r.get<std::uint32_t>(kLfanewOffset);
  if (std::uint64_t{lfanew} + 4 > fileSize)
    r.fail(format("e_lfanew 0x{:x} points outside the file (size 0x{:x})", lfanew, fileSize));
  if (r.get<std::uint32_t>(lfanew) != kPeSignature)
    r.fail(format("missing PE signature at e_lfanew 0x{:x}", lfanew));

  const std::uint64_t coff = std::uint64_t{lfanew} + 4;
  r.need(coff, kCoffHeaderSize, "COFF file header");
  const auto machine = r.get<std::uint16_t>(coff);
  if (machine != static_cast<std::uint16_t>(Machine::i386) &&
      machine != static_cast<std::uint16_t>(Machine::amd64))
    r.fail(format("unknown machine 0x{:04x} (only i386 0x014c and amd64 0x8664 are supported)",
                  machine));
  img.machine_ = static_cast<Machine>(machine);
  const auto numSections = r.get<std::uint16_t>(coff + 2);
  const auto optSize = r.get<std::uint16_t>(coff + 16);
  img.fileCharacteristics_ = r.get<std::uint16_t>(coff + 18);

  const std::uint64_t opt = coff + kCoffHeaderSize;
  r.need(opt, optSize, "optional header");
  if (optSize < 2)
    r.fail(format("optional header size {} too small to hold its magic", optSize));
  const auto magic = r.get<std::uint16_t>(opt);
  if (magic != kMagicPe32 && magic != kMagicPe32Plus)
    r.fail(format("unknown optional header magic 0x{:x}", magic));
  img.pe32plus_ = magic == kMagicPe32Plus;
  const bool wantPlus = img.machine_ == Machine::amd64;
  if (img.pe32plus_ != wantPlus)
    r.fail(format("optional header magic 0x{:x} does not match machine 0x{:04x} ({} needs {})",
                  magic, machine, wantPlus ? "amd64" : "i386",
                  wantPlus ? "PE32+ 0x20b" : "PE32 0x10b"));

  const std::size_t fixed = img.pe32plus_ ? optional::kFixedPe32Plus : optional::kFixedPe32;
  if (optSize < fixed)
    r.fail(format("truncated headers: optional header size {} is below the {} bytes of its "
                  "fixed part",
                  optSize, fixed));
  img.entryRva_ = r.get<std::uint32_t>(opt + 16);
  img.imageBase_ = img.pe32plus_ ? r.get<std::uint64_t>(opt + 24)
                                 : std::uint64_t{r.get<std::uint32_t>(opt + 28)};
  img.sectionAlignment_ = r.get<std::uint32_t>(opt + 32);
  img.fileAlignment_ = r.get<std::uint32_t>(opt + 36);
  img.sizeOfImage_ = r.get<std::uint32_t>(opt + 56);
  img.sizeOfHeaders_ = r.get<std::uint32_t>(opt + 60);
  img.subsystem_ = r.get<std::uint16_t>(opt + 68);
  img.dllCharacteristics_ = r.get<std::uint16_t>(opt + 70);
  const auto numDirs = r.get<std::uint32_t>(opt + fixed - 4);
  if (fixed + std::uint64_t{numDirs} * 8 > optSize)
    r.fail(format("truncated headers: {} data directories do not fit in the optional header "
                  "of {} bytes",
                  numDirs, optSize));

  if (img.sizeOfHeaders_ > fileSize)
    r.fail(format("truncated headers: SizeOfHeaders 0x{:x} exceeds the file size 0x{:x}",
                  img.sizeOfHeaders_, fileSize));
  if (img.sizeOfHeaders_ > img.sizeOfImage_)
    r.fail(format("SizeOfHeaders 0x{:x} exceeds SizeOfImage 0x{:x}", img.sizeOfHeaders_,
                  img.sizeOfImage_));

  const std::uint64_t secTable = opt + optSize;
  const std::uint64_t secTableEnd = secTable + std::uint64_t{numSections} * kSectionHeaderSize;
  r.need(secTable, secTableEnd - secTable, "section table");
  // The section table is read from the mapped headers by code running in the image, so it has to
  // be part of them.
  if (secTableEnd > img.sizeOfHeaders_)
    r.fail(format("truncated headers: section table ends at 0x{:x}, past SizeOfHeaders 0x{:x}",
                  secTableEnd, img.sizeOfHeaders_));

  for (std::uint16_t i = 0; i < numSections; ++i) {
    const std::size_t h = secTable + std::size_t{i} * kSectionHeaderSize;
    Section s;
    const auto* namePtr = reinterpret_cast<const char*>(img.bytes_.data() + h);
    s.name.assign(namePtr, strnlen(namePtr, 8));
    s.virtualSize = r.get<std::uint32_t>(h + 8);
    s.virtualAddress = r.get<std::uint32_t>(h + 12);
    s.rawSize = r.get<std::uint32_t>(h + 16);
    s.rawOffset = r.get<std::uint32_t>(h + 20);
    s.characteristics = r.get<std::uint32_t>(h + 36);

    if (s.rawSize != 0 && std::uint64_t{s.rawOffset} + s.rawSize > fileSize)
      r.fail(format("truncated section {}: raw data 0x{:x}+0x{:x} runs past end of file "
                    "(size 0x{:x})",
                    s.name, s.rawOffset, s.rawSize, fileSize));
    if (std::uint64_t{s.virtualAddress} + mappedExtent(s) > img.sizeOfImage_)
      r.fail(format("section {} at RVA 0x{:x}+0x{:x} lies outside SizeOfImage 0x{:x}", s.name,
                    s.virtualAddress, mappedExtent(s), img.sizeOfImage_));
    img.sections_.push_back(std::move(s));
  }

  img.layout_ = layOutStretches(img.sizeOfHeaders_, img.sections_, img.relocationSteps_);
  img.memoryImage_ = img.computeFileIsMemoryImage();

  if (img.entryRva_ >= img.sizeOfImage_)
    r.fail(format("entry point RVA 0x{:x} lies outside the image (SizeOfImage 0x{:x})",
                  img.entryRva_, img.sizeOfImage_));

  if (numDirs > kRelocationDirectory) {
    const std::size_t dir = opt + fixed + kRelocationDirectory * 8;
    const auto relRva = r.get<std::uint32_t>(dir);
    const auto relSize = r.get<std::uint32_t>(dir + 4);
    if (relSize != 0) {
      if (std::uint64_t{relRva} + relSize > img.sizeOfImage_)
        r.fail(format("relocation directory 0x{:x}+0x{:x} lies outside SizeOfImage 0x{:x}", relRva,
                      relSize, img.sizeOfImage_));
      // Read the blocks from the laid-out image: that is where a loader finds them, and it also
      // covers a directory that sits in a section's zero-filled tail. Every byte of it that is
      // not such a zero comes from the file; a directory that reads more of them than the file
      // holds maps the same file bytes more than once, and would make the entries grow with the
      // square of the file.
      ImageView view(img, img.relocationSteps_);
      const std::uint64_t dirEnd = std::uint64_t{relRva} + relSize;
      std::uint64_t fromFile = 0;
      auto readFromFile = [&](std::uint64_t bytes, std::uint64_t pos) {
        fromFile += bytes;
        if (fromFile > fileSize)
          r.fail(format("relocation directory 0x{:x}+0x{:x} reads more than the file's 0x{:x} "
                        "bytes by directory offset 0x{:x}: its sections map the same file bytes "
                        "more than once",
                        relRva, relSize, fileSize, pos));
      };
      auto add = [&](std::uint32_t page, std::uint16_t entry) {
        ++img.relocationSteps_;
        const auto type = static_cast<std::uint8_t>(entry >> 12);
        const std::uint64_t target = std::uint64_t{page} + (entry & 0x0fffu);
        if (type == kRelAbsolute)
          return;
        if (type != kRelHighLow && type != kRelDir64)
          r.fail(format("unsupported relocation type {} at RVA 0x{:x} (only HIGHLOW 3 and "
                        "DIR64 10 are handled)",
                        type, target));
        if (target + relocWidth(type) > img.sizeOfImage_)
          r.fail(format("{} relocation at RVA 0x{:x} lies outside the image (SizeOfImage "
                        "0x{:x})",
                        relocName(type), target, img.sizeOfImage_));
        img.relocations_.push_back({static_cast<std::uint32_t>(target), type});
      };
      for (std::uint64_t block = relRva; block < dirEnd;) {
        ++img.relocationSteps_;
        const std::uint64_t pos = block - relRva, left = dirEnd - block;
        if (left < 8)
          r.fail(format("relocation block at directory offset 0x{:x} is malformed: only {} "
                        "bytes left for its 8-byte header",
                        pos, left));
        const auto page = view.get<std::uint32_t>(block);
        const auto blockSize = view.get<std::uint32_t>(block + 4);
        if (blockSize < 8 || blockSize % 2 != 0 || blockSize > left)
          r.fail(format("relocation block at directory offset 0x{:x} is malformed: "
                        "BlockSize 0x{:x} (0x{:x} bytes left in the directory)",
                        pos, blockSize, left));
        readFromFile(8, pos);
        const std::uint64_t blockEnd = block + blockSize;
        for (std::uint64_t e = block + 8; e < blockEnd;) {
          const ImageView::Run run = view.at(e);
          const std::uint64_t whole = std::min(run.length, blockEnd - e) / 2 * 2;
          if (whole == 0) { // an entry split between two runs
            readFromFile(2, e - relRva);
            add(page, view.get<std::uint16_t>(e));
            e += 2;
            continue;
          }
          // Zeros are ABSOLUTE entries, padding: a run of them is skipped whole.
          if (run.data) {
            readFromFile(whole, e - relRva);
            for (std::uint64_t k = 0; k < whole; k += 2)
              add(page, read<std::uint16_t>(std::span(run.data, whole), k));
          }
          e += whole;
        }
        block = blockEnd;
      }
    }
  }

  // SizeOfImage is what a loader allocates: the headers' and sections' extent, which it may round
  // up to the section alignment, no more. Beyond that no part of the file describes the image.
  std::uint64_t extent = img.sizeOfHeaders_;
  for (const auto& s : img.sections_)
    extent = std::max(extent, std::uint64_t{s.virtualAddress} + mappedExtent(s));
  const std::uint64_t alignedExtent = le::alignUp(extent, std::max<std::uint32_t>(img.sectionAlignment_, 1));
  if (img.sizeOfImage_ > alignedExtent)
    r.fail(format("SizeOfImage 0x{:x} runs past the headers and sections, which end at 0x{:x} "
                  "(0x{:x} with the section alignment 0x{:x})",
                  img.sizeOfImage_, extent, alignedExtent, img.sectionAlignment_));
  return img;
}

PeImage PeImage::load(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec) && !std::filesystem::is_regular_file(path, ec))
    throw PeError(format("{}: not a regular file", path.string()));
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw PeError(format("{}: cannot open file", path.string()));
  // In blocks: a boot loads its images from their files, and a campaign makes thousands of boots.
  std::vector<std::uint8_t> bytes;
  std::array<char, 0x1'0000> block;
  while (in.read(block.data(), block.size()) || in.gcount() > 0)
    bytes.insert(bytes.end(), block.data(), block.data() + in.gcount());
  if (in.bad())
    throw PeError(format("{}: read error", path.string()));
  if (bytes.empty())
    throw PeError(format("{}: file is empty", path.string()));
  return parse(std::move(bytes), path.string());
}

// Returns a new buffer of SizeOfImage bytes and leaves the image unchanged, so it can be called
// for several bases.
std::vector<std::uint8_t> PeImage::mapAt(std::uint64_t base) const {
  // Written as a subtraction so a base near 2^64 cannot wrap the check.
  if (!pe32plus_ && base > (std::uint64_t{1} << 32) - sizeOfImage_)
    throw PeError(format("{}: PE32 image of 0x{:x} bytes does not fit below 4 GiB at base "
                         "0x{:x}",
                         origin_, sizeOfImage_, base));
  // At the preferred base no address changes, so an image without relocations can still be mapped
  // there.
  if (base != imageBase_ && relocations_.empty())
    throw PeError(format("{}: cannot move image from 0x{:x} to 0x{:x}: it has no base "
                         "relocations",
                         origin_, imageBase_, base));
  auto mem = layOut(*this);
  // Unsigned arithmetic wraps modulo 2^N exactly as the target's adds do.
  const std::uint64_t delta = base - imageBase_;
  // Moving from 0x400000 to 0x300000 makes the low half of the delta 0xfff00000; adding it to a
  // stored 0x401234 wraps to 0x301234. Working on the laid-out memory also reaches fields in
  // zero-filled tails, which have no file bytes.
  for (const auto& rel : relocations_) {
    if (rel.type == kRelDir64)
      write<std::uint64_t>(mem, rel.rva, read<std::uint64_t>(mem, rel.rva) + delta);
    else
      write<std::uint32_t>(mem, rel.rva,
                           read<std::uint32_t>(mem, rel.rva) + static_cast<std::uint32_t>(delta));
  }
  return mem;
}

// Found again from the stored bytes, relying on parse having checked them; the 4 is the PE
// signature.
std::size_t PeImage::optionalHeaderOffset() const {
  return read<std::uint32_t>(bytes_, kLfanewOffset) + 4 + kCoffHeaderSize;
}

std::size_t PeImage::sectionTableOffset() const {
  const std::size_t coff = read<std::uint32_t>(bytes_, kLfanewOffset) + 4;
  return coff + kCoffHeaderSize + read<std::uint16_t>(bytes_, coff + coff::kSizeOfOptionalHeader);
}

DataDirectory PeImage::dataDirectory(unsigned index) const {
  const std::size_t fixed =
      optionalHeaderOffset() + (pe32plus_ ? optional::kFixedPe32Plus : optional::kFixedPe32);
  // The count sits just before the first directory. An index beyond it yields an empty entry
  // rather than an error, and parse has ensured that the counted ones fit.
  if (index >= read<std::uint32_t>(bytes_, fixed - 4))
    return {};
  return {read<std::uint32_t>(bytes_, fixed + index * 8),
          read<std::uint32_t>(bytes_, fixed + index * 8 + 4)};
}

std::optional<std::size_t> PeImage::fileOffset(std::uint32_t rva, std::uint32_t width) const {
  const std::uint64_t end = std::uint64_t{rva} + width;
  if (memoryImage_)
    return end <= bytes_.size() ? std::optional<std::size_t>(rva) : std::nullopt;
  // The stretch that holds `rva`, if any: the first that ends after it.
  const auto s = std::ranges::upper_bound(layout_, std::uint64_t{rva}, {}, &Stretch::end);
  if (s == layout_.end() || s->start > rva || end > s->end)
    return std::nullopt;
  return s->fileOffset + (rva - s->start);
}

// Unlike mapAt, this keeps the file layout, and it refuses an image without relocations even when
// the new base equals the old one.
std::vector<std::uint8_t> rebase(const PeImage& image, std::uint64_t newBase) {
  const std::string& origin = image.origin();
  if (image.relocations().empty())
    throw PeError(format("{}: cannot rebase: the image has no base relocations", origin));
  if (image.sectionAlignment() != 0 && newBase % image.sectionAlignment() != 0)
    throw PeError(format("{}: cannot rebase to 0x{:X}: the base must be a multiple of the section "
                         "alignment 0x{:X}",
                         origin, newBase, image.sectionAlignment()));
  const std::uint64_t limit = image.isPe32Plus() ? ~std::uint64_t{0} : 0xFFFF'FFFFull;
  // The limit is the last usable address, so an image may end exactly at the boundary: base
  // 0xFFFF0000 with size 0x10000 is accepted for PE32.
  if (newBase > limit || image.sizeOfImage() > limit - newBase + 1)
    throw PeError(format("{}: cannot rebase to 0x{:X}: the image of 0x{:X} bytes would not fit "
                         "below {}",
                         origin, newBase, image.sizeOfImage(),
                         image.isPe32Plus() ? "2^64" : "4 GiB"));

  std::vector<std::uint8_t> out = image.fileBytes();
  // Unsigned arithmetic wraps exactly as the target's adds do.
  const std::uint64_t delta = newBase - image.imageBase();
  for (const auto& rel : image.relocations()) {
    const std::uint32_t width = rel.type == kRelDir64 ? 8 : 4;
    const auto off = image.fileOffset(rel.rva, width);
    // A relocation can be valid in memory yet have no bytes in the file to patch; skipping it
    // would leave a stale address, so the whole rebase fails.
    if (!off)
      throw PeError(format("{}: relocation at RVA 0x{:X} lies outside the image's file bytes",
                           origin, rel.rva));
    if (width == 8)
      write<std::uint64_t>(out, *off, read<std::uint64_t>(out, *off) + delta);
    else
      write<std::uint32_t>(out, *off,
                           read<std::uint32_t>(out, *off) + static_cast<std::uint32_t>(delta));
  }
  const std::size_t opt = image.optionalHeaderOffset();
  // The stated base must match the patched addresses: a later parse takes it as the starting
  // point, and mapping the result at the new base then adds nothing.
  if (image.isPe32Plus())
    write<std::uint64_t>(out, opt + optional::kImageBasePe32Plus, newBase);
  else
    write<std::uint32_t>(out, opt + optional::kImageBasePe32, static_cast<std::uint32_t>(newBase));
  return out;
}

std::vector<CodeInFile> PeImage::codeInFile() const {
  std::vector<CodeInFile> code;
  // Sections without file bytes are left out, and the length stops at VirtualSize so that
  // alignment padding is not counted as code. VirtualSize 0x1234 in 0x1400 raw bytes gives 0x1234.
  for (const auto& s : sections_)
    if (s.executable() && s.rawSize != 0)
      code.push_back({s.rawOffset, s.virtualSize ? std::min(s.virtualSize, s.rawSize) : s.rawSize, s.name});
  return code;
}

bool PeImage::fileIsMemoryImage() const {
  return memoryImage_;
}

bool PeImage::computeFileIsMemoryImage() const {
  if (sections_.empty())
    return true;
  const auto first = std::ranges::min(sections_, {}, &Section::virtualAddress);
  if (sizeOfHeaders_ > first.virtualAddress)
    return false;
  return std::ranges::all_of(sections_, [](const Section& s) {
    return s.rawOffset == s.virtualAddress && s.rawSize >= s.virtualSize;
  });
}

} // namespace sim::pe
