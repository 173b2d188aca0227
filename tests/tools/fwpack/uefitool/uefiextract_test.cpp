// The delivered firmware volumes as UEFITool's command-line reader (UEFIExtract) opens them: a
// reader written independently of fwpack, the one firmware engineers use on flash images. It
// must have nothing to say about our files, place them where we meant, find the PEI image's base
// where the image was rebased for, and unpack the images byte for byte.
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "support/module_files.h"
#include "tools/fwpack/bytes.h"
#include "tools/fwpack/ffs.h"
#include "tools/fwpack/package.h"

namespace {

namespace fs = std::filesystem;
using fwpack::Bytes;

using testing_support::kDxeFileGuid;
using testing_support::kPeiFileGuid;

struct CommandResult {
  int status = -1;
  std::string output;
};

CommandResult run(const std::string& command) {
  CommandResult r;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe)
    return r;
  std::array<char, 4096> buffer;
  while (const std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe))
    r.output.append(buffer.data(), n);
  const int status = pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// One item of UEFIExtract's dump: the "Key: value" lines of its info.txt, and its folder.
struct Item {
  fs::path folder;
  std::map<std::string, std::string> info;
  std::string operator[](const std::string& key) const {
    const auto it = info.find(key);
    return it == info.end() ? std::string("<no " + key + ">") : it->second;
  }
  // "FFFC00A0h" and the like, as UEFIExtract writes addresses.
  std::uint64_t number(const std::string& key) const {
    return std::stoull((*this)[key].substr(0, (*this)[key].find_first_of("h ")), nullptr, 16);
  }
  Bytes body() const { return fwpack::readFile(folder / "body.bin"); }
};

std::vector<Item> readDump(const fs::path& dump) {
  std::vector<Item> items;
  for (const auto& entry : fs::recursive_directory_iterator(dump)) {
    if (entry.path().filename() != "info.txt")
      continue;
    Item item{entry.path().parent_path(), {}};
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);)
      if (const auto colon = line.find(": "); colon != std::string::npos)
        item.info.emplace(line.substr(0, colon), line.substr(colon + 2));
    items.push_back(std::move(item));
  }
  return items;
}

struct VolumeCase {
  const char* file;
  fwpack::ImageForm peiForm;
  bool lzmaDxe;
  // The case's name in CTest's list and in failure messages.
  friend std::ostream& operator<<(std::ostream& out, const VolumeCase& c) { return out << c.file; }
};

class UefiExtract : public ::testing::TestWithParam<VolumeCase> {
protected:
  void SetUp() override {
    if (run("command -v UEFIExtract").status != 0)
      GTEST_SKIP() << "UEFIExtract is not installed (Debian package uefitool-cli)";
    char pattern[] = "/tmp/uefiextract-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    volume_ = dir_ / GetParam().file;
    fs::copy_file(fs::path(BOARDHOOK_IMAGE_DIR) / GetParam().file, volume_);
  }
  void TearDown() override {
    if (!dir_.empty() && !HasFailure())
      fs::remove_all(dir_);
  }
  fs::path dir_, volume_;
};

TEST_P(UefiExtract, OpensTheVolumeWithoutAWordAndFindsEachModuleWhereWeMeantIt) {
  const auto& c = GetParam();
  const CommandResult extract =
      run("cd '" + dir_.string() + "' && UEFIExtract '" + volume_.string() + "' all");
  EXPECT_EQ(extract.status, 0);
  // UEFIExtract prints nothing but its findings: a bad checksum, a misplaced or malformed file.
  EXPECT_EQ(extract.output, "") << "UEFIExtract's messages about " << c.file;
  const auto items = readDump(fs::path(volume_.string() + ".dump"));
  auto find = [&](auto&& match) -> const Item* {
    for (const auto& item : items)
      if (match(item))
        return &item;
    return nullptr;
  };
  auto file = [&](const char* guid) {
    return find([&](const Item& i) { return i["Type"] == "File" && i["File GUID"] == guid; });
  };

  const Item* volume = find([](const Item& i) { return i["Type"] == "Volume"; });
  ASSERT_TRUE(volume);
  EXPECT_EQ(volume->number("Header address"), FV_BASE) << "a volume that ends at 4 GiB";
  EXPECT_EQ(volume->info.at("Subtype"), "FFSv2");
  EXPECT_EQ(volume->info.at("Erase polarity"), "1");
  EXPECT_NE((*volume)["Checksum"].find("valid"), std::string::npos);

  const Item* pei = file(kPeiFileGuid);
  const Item* dxe = file(kDxeFileGuid);
  const Item* top = find([](const Item& i) { return i["Text"] == "Volume Top File"; });
  ASSERT_TRUE(pei && dxe && top);
  EXPECT_EQ(pei->number("Header address"), PEI_FFS_ADDRESS);
  EXPECT_EQ(top->number("Header address") + top->number("Full size"), 0x1'0000'0000u);
  for (const Item* f : {pei, dxe, top}) {
    EXPECT_EQ((*f)["Header checksum"].substr((*f)["Header checksum"].size() - 5), "valid");
    EXPECT_EQ((*f)["Data checksum"].substr((*f)["Data checksum"].size() - 5), "valid");
  }
  EXPECT_EQ(pei->info.at("Text"), "BoardHookPei");
  EXPECT_EQ(dxe->info.at("Text"), "BoardHookDxe");

  // The PEI image: its base, as UEFIExtract reads it, is where fwpack rebased it for, and the
  // address where UEFIExtract finds the image in flash is where that base puts it.
  const auto expected = fwpack::packPei(fwpack::readFile(BOARDHOOK_PEI_IMAGE), "pei",
                                        PEI_FFS_ADDRESS, c.peiForm, {{}, "BoardHookPei"});
  const bool te = c.peiForm == fwpack::ImageForm::te;
  const Item* peiImage = find([&](const Item& i) {
    return i.folder.parent_path() == pei->folder &&
           i["Subtype"] == (te ? "TE image" : "PE32 image");
  });
  ASSERT_TRUE(peiImage);
  EXPECT_EQ(peiImage->number("Image base"), expected.imageBase);
  EXPECT_EQ(peiImage->number(te ? "Adjusted image base" : "Image base"),
            peiImage->number("Data address"));
  const auto peiFfs = fwpack::ffs::parse(expected.ffs, "pei.ffs");
  EXPECT_EQ(peiImage->body(), fwpack::ffs::imageSection(peiFfs, "pei.ffs").data);

  // The DXE image, decompressed by UEFIExtract where it travels in LZMA: the built image itself.
  const Item* dxeImage = find([&](const Item& i) {
    return i["Subtype"] == "PE32 image" &&
           i.folder.string().starts_with(dxe->folder.string() + "/");
  });
  ASSERT_TRUE(dxeImage);
  EXPECT_EQ(dxeImage->body(), fwpack::readFile(BOARDHOOK_DXE_IMAGE));
  const Item* guided = find([&](const Item& i) {
    return i.folder.parent_path() == dxe->folder && i["Subtype"] == "GUID defined";
  });
  if (c.lzmaDxe) {
    ASSERT_TRUE(guided) << "the DXE image in a GUID-defined section";
    EXPECT_EQ(guided->info.at("Section GUID"), "EE4E5898-3914-4259-9D6E-DC7BD79403CF");
    EXPECT_EQ(guided->info.at("Compression algorithm"), "LZMA");
    EXPECT_EQ(dxeImage->folder.parent_path(), guided->folder);
  } else {
    EXPECT_EQ(guided, nullptr);
    EXPECT_EQ(dxeImage->folder.parent_path(), dxe->folder);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Delivered, UefiExtract,
    ::testing::Values(VolumeCase{"BoardHook.fv", fwpack::ImageForm::pe32, false},
                      VolumeCase{"BoardHookCompact.fv", fwpack::ImageForm::te, true}),
    [](const auto& info) { return info.param.lzmaDxe ? std::string("Compact") : "Plain"; });

} // namespace
