// LZMA as firmware decompressors take it, and the DXE file whose image travels in an LZMA
// GUID-defined section.
#include "tools/fwpack/lzma_section.h"

#include <algorithm>
#include <functional>
#include <ostream>
#include <random>

#include <gtest/gtest.h>
#include <lzma.h>

#include "refusal.h"
#include "support/module_files.h"
#include "support/pe_builder.h"
#include "tools/fwpack/error.h"
#include "tools/fwpack/ffs.h"
#include "tools/fwpack/package.h"

namespace fwpack {
namespace {

using fwpack_test::refusal;

Bytes randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes out(n);
  for (auto& b : out)
    b = static_cast<std::uint8_t>(gen() % 7); // few symbols: compressible, not trivially so
  return out;
}

// What the xz tools' legacy decoder makes of a stream: it reads the same 13-byte header.
Bytes decodeAsLegacyTool(const Bytes& stream) {
  lzma_stream s = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_alone_decoder(&s, UINT64_MAX), LZMA_OK);
  Bytes out(1 << 20);
  s.next_in = stream.data();
  s.avail_in = stream.size();
  s.next_out = out.data();
  s.avail_out = out.size();
  const lzma_ret r = lzma_code(&s, LZMA_FINISH);
  out.resize(s.total_out);
  lzma_end(&s);
  EXPECT_EQ(r, LZMA_STREAM_END);
  return out;
}

// An end marker and no size in the header: what a streaming "alone" encoder writes.
Bytes streamingEncoderOutput(const Bytes& data) {
  lzma_options_lzma options;
  lzma_lzma_preset(&options, 6);
  lzma_stream s = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_alone_encoder(&s, &options), LZMA_OK);
  Bytes out(data.size() + 1024);
  s.next_in = data.data();
  s.avail_in = data.size();
  s.next_out = out.data();
  s.avail_out = out.size();
  EXPECT_EQ(lzma_code(&s, LZMA_FINISH), LZMA_STREAM_END);
  out.resize(s.total_out);
  lzma_end(&s);
  return out;
}

class LzmaRoundTrip : public ::testing::TestWithParam<std::size_t> {};

TEST_P(LzmaRoundTrip, HeaderCarriesTheSizeAndTheStreamNoEndMarker) {
  const Bytes data = randomBytes(GetParam(), 7);
  const Bytes stream = lzma::compress(data);
  const auto header = lzma::header(stream, "t");
  EXPECT_EQ(le::read<std::uint64_t>(stream, 5), data.size()) << "the measured size, not all ones";
  EXPECT_EQ(header.uncompressedSize, data.size());
  EXPECT_GE(header.dictionarySize, std::max<std::size_t>(data.size(), 4096));
  EXPECT_EQ(header.dictionarySize & (header.dictionarySize - 1), 0u) << "a power of two";
  EXPECT_LT(header.dictionarySize, std::max<std::size_t>(2 * data.size(), 4097));
  // Our decoder refuses an end marker, so a round trip proves there is none.
  EXPECT_EQ(lzma::decompress(stream, "t"), data);
  EXPECT_EQ(decodeAsLegacyTool(stream), data);
}

INSTANTIATE_TEST_SUITE_P(Sizes, LzmaRoundTrip, ::testing::Values(0, 1, 3748, 70000));

struct StreamDamage {
  const char* name;
  std::function<void(Bytes&)> damage;
  const char* message;
  // The case's name in CTest's list and in failure messages.
  friend std::ostream& operator<<(std::ostream& out, const StreamDamage& c) {
    return out << c.name;
  }
};

class LzmaRefuses : public ::testing::TestWithParam<StreamDamage> {};

TEST_P(LzmaRefuses, WithOneClearMessage) {
  Bytes stream = lzma::compress(randomBytes(5000, 3));
  GetParam().damage(stream);
  const std::string what = refusal([&] { lzma::decompress(stream, "bad"); });
  EXPECT_TRUE(what.starts_with("bad: ")) << what;
  EXPECT_NE(what.find(GetParam().message), std::string::npos) << what;
}

INSTANTIATE_TEST_SUITE_P(
    Streams, LzmaRefuses,
    ::testing::Values(
        StreamDamage{"ShortHeader", [](Bytes& s) { s.resize(12); }, "13-byte header"},
        StreamDamage{"PropertiesOutOfRange", [](Bytes& s) { s[0] = 225; }, "out of range"},
        StreamDamage{"UnknownSize", [](Bytes& s) { le::write<std::uint64_t>(s, 5, ~0ull); },
                     "no uncompressed size"},
        StreamDamage{"HugeSize", [](Bytes& s) { le::write<std::uint64_t>(s, 5, 1ull << 40); },
                     "more than a firmware file"},
        StreamDamage{"Truncated", [](Bytes& s) { s.resize(s.size() - 20); }, "ends early"},
        // Without an end marker only the size stops the decoder: a size a little too large can
        // still decode from the coder's final bytes, a much larger one runs out of input, and
        // one too small leaves the coder unfinished.
        StreamDamage{"SizeTooLarge", [](Bytes& s) { le::write<std::uint64_t>(s, 5, 6000); },
                     "ends early"},
        StreamDamage{"SizeTooSmall", [](Bytes& s) { le::write<std::uint64_t>(s, 5, 4000); },
                     "corrupt data"},
        StreamDamage{"TrailingBytes", [](Bytes& s) { s.push_back(0); }, "follow the end"},
        StreamDamage{"EndMarker",
                     [](Bytes& s) {
                       s = streamingEncoderOutput(randomBytes(5000, 3));
                       le::write<std::uint64_t>(s, 5, 5000);
                     },
                     "corrupt data"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The DXE file with its image LZMA-compressed ------------------------------------------------

const ModuleInfo kDxe{sim::Guid::parse(testing_support::kDxeFileGuid), "BoardHookDxe"};
// EE4E5898-3914-4259-9D6E-DC7BD79403CF as stored: the first three groups little-endian.
const Bytes kLzmaGuidBytes = {0x98, 0x58, 0x4E, 0xEE, 0x14, 0x39, 0x59, 0x42,
                              0x9D, 0x6E, 0xDC, 0x7B, 0xD7, 0x94, 0x03, 0xCF};

Bytes dxeImage() {
  testing_support::TestPe pe;
  pe.plus = true;
  pe.inPlace = false;
  return pe.build();
}

// DXE_DEPEX (22 bytes at 0x18), then the GUID-defined section at 0x30: its 4-byte header, the
// GUID, DataOffset 0x18 and Attributes 0x0001 (processing required), then the LZMA stream of the
// section stream it holds: one PE32 section, 4 + image bytes.
TEST(LzmaDxePackage, HoldsThePe32SectionInAnLzmaGuidDefinedSection) {
  const Bytes image = dxeImage();
  const Bytes ffs = packDxe(image, "t.efi", kDxe, Compression::lzma);
  ASSERT_EQ(ffs[0x30 + 3], 0x02) << "EFI_SECTION_GUID_DEFINED";
  EXPECT_EQ(Bytes(ffs.begin() + 0x34, ffs.begin() + 0x44), kLzmaGuidBytes);
  EXPECT_EQ(le::read<std::uint16_t>(ffs, 0x44), 0x18);
  EXPECT_EQ(le::read<std::uint16_t>(ffs, 0x46), 0x0001);
  const auto sectionSize = le::readField(ffs, 0x30, 3);
  const Bytes stream(ffs.begin() + 0x48, ffs.begin() + 0x30 + sectionSize);
  const Bytes decoded = lzma::decompress(stream, "t");
  ASSERT_EQ(decoded.size(), 4 + image.size());
  EXPECT_EQ(decoded[3], ffs::section_type::pe32);
  EXPECT_EQ(le::readField(decoded, 0, 3), 4 + image.size());
  EXPECT_EQ(Bytes(decoded.begin() + 4, decoded.end()), image);

  const auto file = ffs::parse(ffs, "t.ffs");
  ASSERT_EQ(file.sections.size(), 4u);
  const auto& guided = file.sections[1];
  EXPECT_EQ(guided.definition, sim::Guid::parse(lzma::kSectionGuid));
  EXPECT_EQ(guided.guidedDataOffset, 0x18);
  ASSERT_EQ(guided.encapsulated.size(), 1u);
  EXPECT_EQ(&ffs::imageSection(file, "t.ffs"), &guided.encapsulated[0]);
  EXPECT_EQ(guided.encapsulated[0].data, image);
  EXPECT_LT(ffs.size(), packDxe(image, "t.efi", kDxe).size());
  EXPECT_NE(ffs::describe(file, "t.ffs").find("(LZMA)"), std::string::npos);
}

// Changes one data byte of an FFS file and keeps its file checksum right.
void patch(Bytes& ffs, std::size_t at, std::uint8_t value) {
  ffs[17] = static_cast<std::uint8_t>(ffs[17] + ffs[at] - value);
  ffs[at] = value;
}

TEST(LzmaDxePackage, AnEncodingFwpackDoesNotKnowIsListedNotOpened) {
  Bytes ffs = packDxe(dxeImage(), "t.efi", kDxe, Compression::lzma);
  patch(ffs, 0x34, 0x99); // another definition GUID
  const auto file = ffs::parse(ffs, "t.ffs");
  EXPECT_TRUE(file.sections[1].encapsulated.empty());
  EXPECT_THROW(ffs::imageSection(file, "t.ffs"), FwpackError) << "the image stays hidden";
}

TEST(LzmaDxePackage, DecodedContentsMustBeSections) {
  Bytes data = kLzmaGuidBytes;
  data.insert(data.end(), {0x18, 0x00, 0x01, 0x00});
  const Bytes stream = lzma::compress(Bytes{0x01, 0x02});
  data.insert(data.end(), stream.begin(), stream.end());
  const Bytes ffs = ffs::build({kDxe.fileName,
                                ffs::file_type::driver,
                                true,
                                0,
                                {{ffs::section_type::guidDefined, data}},
                                {}});
  const std::string what = refusal([&] { ffs::parse(ffs, "bad.ffs"); });
  EXPECT_NE(what.find("in the decoded GUID_DEFINED section at offset 0x18: truncated section "
                      "header at offset 0x0"),
            std::string::npos)
      << what;
}

struct GuidedDamage {
  const char* name;
  std::size_t at; // offset in the file
  std::uint8_t value;
  const char* message;
  // The case's name in CTest's list and in failure messages.
  friend std::ostream& operator<<(std::ostream& out, const GuidedDamage& c) {
    return out << c.name;
  }
};

class LzmaDxeCorrupt : public ::testing::TestWithParam<GuidedDamage> {};

TEST_P(LzmaDxeCorrupt, IsRejectedNamingTheSection) {
  Bytes ffs = packDxe(dxeImage(), "t.efi", kDxe, Compression::lzma);
  patch(ffs, GetParam().at, GetParam().value);
  const std::string what = refusal([&] { ffs::parse(ffs, "bad.ffs"); });
  EXPECT_TRUE(what.starts_with("bad.ffs: ")) << what;
  EXPECT_NE(what.find("GUID_DEFINED section at offset 0x30"), std::string::npos) << what;
  EXPECT_NE(what.find(GetParam().message), std::string::npos) << what;
}

INSTANTIATE_TEST_SUITE_P(
    Files, LzmaDxeCorrupt,
    ::testing::Values(GuidedDamage{"DataOffsetInsideHeader", 0x44, 0x10, "DataOffset 0x10"},
                      GuidedDamage{"DataOffsetPastSection", 0x45, 0x40, "lies outside"},
                      GuidedDamage{"LzmaPropertiesOutOfRange", 0x48, 0xFF, "out of range"},
                      GuidedDamage{"StreamSizeHuge", 0x48 + 12, 0xFF, "more than a firmware file"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace fwpack
