// The model's service tables against the modules' declarations of the same tables. The model
// keeps its own lists of members (an independent check of the modules: a member misplaced in a
// module header would otherwise agree with itself), so this test is the bridge between the two:
// each member's slot in the model's list, times the pointer size, after the table's header, must
// be the offset at which common/ declares it, and both must name the same members.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "sim/scenario/platform_services.h"

// The modules' side, last: it brings UEFI's macros along.
#include "common/PeiServices.h"
#include "common/Protocol/CpuRegisterAccess.h"
#include "common/Protocol/Pcd.h"
#include "common/Protocol/SmmAccess2.h"
#include "common/Protocol/SmmBase2.h"
#include "common/Protocol/SmmCommunication.h"
#include "common/SystemTable.h"

namespace {

// A member as common/ declares it, by the name the model gives it.
struct Field {
  std::string name;
  std::size_t offset;
};
// The model's names are common/'s, but for the members of the SMST's SmmIo and Access2's flags.
#define FIELD(Member)                                                                              \
  Field {                                                                                          \
#Member, offsetof(Record, Member)                                                              \
  }

struct Layout {
  std::string table;  // the model's name for it
  std::size_t header; // the bytes before the first member
  std::size_t size;   // the record's size: the model has a slot for every pointer-sized part of it
  std::vector<Field> fields;
};

Layout bootServices() {
  using Record = EFI_BOOT_SERVICES;
  return {"Boot Services",
          sizeof(EFI_TABLE_HEADER),
          sizeof(Record),
          {FIELD(RaiseTPL), FIELD(RestoreTPL), FIELD(AllocatePages), FIELD(FreePages),
           FIELD(GetMemoryMap), FIELD(AllocatePool), FIELD(FreePool), FIELD(CreateEvent),
           FIELD(SetTimer), FIELD(WaitForEvent), FIELD(SignalEvent), FIELD(CloseEvent),
           FIELD(CheckEvent), FIELD(InstallProtocolInterface), FIELD(ReinstallProtocolInterface),
           FIELD(UninstallProtocolInterface), FIELD(HandleProtocol), FIELD(Reserved),
           FIELD(RegisterProtocolNotify), FIELD(LocateHandle), FIELD(LocateDevicePath),
           FIELD(InstallConfigurationTable), FIELD(LoadImage), FIELD(StartImage), FIELD(Exit),
           FIELD(UnloadImage), FIELD(ExitBootServices), FIELD(GetNextMonotonicCount), FIELD(Stall),
           FIELD(SetWatchdogTimer), FIELD(ConnectController), FIELD(DisconnectController),
           FIELD(OpenProtocol), FIELD(CloseProtocol), FIELD(OpenProtocolInformation),
           FIELD(ProtocolsPerHandle), FIELD(LocateHandleBuffer), FIELD(LocateProtocol),
           FIELD(InstallMultipleProtocolInterfaces), FIELD(UninstallMultipleProtocolInterfaces),
           FIELD(CalculateCrc32), FIELD(CopyMem), FIELD(SetMem), FIELD(CreateEventEx)}};
}

Layout peiServices() {
  using Record = EFI_PEI_SERVICES;
  return {"PEI Services",
          sizeof(EFI_TABLE_HEADER),
          sizeof(Record),
          {FIELD(InstallPpi), FIELD(ReInstallPpi), FIELD(LocatePpi), FIELD(NotifyPpi),
           FIELD(GetBootMode), FIELD(SetBootMode), FIELD(GetHobList), FIELD(CreateHob),
           FIELD(FfsFindNextVolume), FIELD(FfsFindNextFile), FIELD(FfsFindSectionData),
           FIELD(InstallPeiMemory), FIELD(AllocatePages), FIELD(AllocatePool), FIELD(CopyMem),
           FIELD(SetMem), FIELD(ReportStatusCode), FIELD(ResetSystem), FIELD(CpuIo), FIELD(PciCfg),
           FIELD(FfsFindFileByName), FIELD(FfsGetFileInfo), FIELD(FfsGetVolumeInfo),
           FIELD(RegisterForShadow), FIELD(FindSectionData3), FIELD(FfsGetFileInfo2),
           FIELD(ResetSystem2), FIELD(FreePages)}};
}

Layout pcd() {
  using Record = PCD_PROTOCOL;
  return {"PCD_PROTOCOL",
          0,
          sizeof(Record),
          {FIELD(SetSku), FIELD(Get8), FIELD(Get16), FIELD(Get32), FIELD(Get64), FIELD(GetPtr),
           FIELD(GetBool), FIELD(GetSize), FIELD(Get8Ex), FIELD(Get16Ex), FIELD(Get32Ex),
           FIELD(Get64Ex), FIELD(GetPtrEx), FIELD(GetBoolEx), FIELD(GetSizeEx), FIELD(Set8),
           FIELD(Set16), FIELD(Set32), FIELD(Set64), FIELD(SetPtr), FIELD(SetBool), FIELD(Set8Ex),
           FIELD(Set16Ex), FIELD(Set32Ex), FIELD(Set64Ex), FIELD(SetPtrEx), FIELD(SetBoolEx),
           FIELD(CallbackOnSet), FIELD(CancelCallback), FIELD(GetNextToken),
           FIELD(GetNextTokenSpace)}};
}

Layout smmBase2() {
  using Record = EFI_SMM_BASE2_PROTOCOL;
  return {"EFI_SMM_BASE2_PROTOCOL", 0, sizeof(Record), {FIELD(InSmm), FIELD(GetSmstLocation)}};
}

Layout smst() {
  using Record = EFI_SMM_SYSTEM_TABLE2;
  // After the header: the vendor's string and the revision, in a slot of its own.
  return {"SMM System Table",
          sizeof(EFI_TABLE_HEADER) + 2 * sizeof(VOID*),
          sizeof(Record),
          {FIELD(SmmInstallConfigurationTable), {"SmmIo.Mem.Read", offsetof(Record, SmmIo.MemRead)},
           {"SmmIo.Mem.Write", offsetof(Record, SmmIo.MemWrite)},
           {"SmmIo.Io.Read", offsetof(Record, SmmIo.IoRead)},
           {"SmmIo.Io.Write", offsetof(Record, SmmIo.IoWrite)}, FIELD(SmmAllocatePool),
           FIELD(SmmFreePool), FIELD(SmmAllocatePages), FIELD(SmmFreePages),
           FIELD(SmmStartupThisAp), FIELD(CurrentlyExecutingCpu), FIELD(NumberOfCpus),
           FIELD(CpuSaveStateSize), FIELD(CpuSaveState), FIELD(NumberOfTableEntries),
           FIELD(SmmConfigurationTable), FIELD(SmmInstallProtocolInterface),
           FIELD(SmmUninstallProtocolInterface), FIELD(SmmHandleProtocol),
           FIELD(SmmRegisterProtocolNotify), FIELD(SmmLocateHandle), FIELD(SmmLocateProtocol),
           FIELD(SmiManage), FIELD(SmiHandlerRegister), FIELD(SmiHandlerUnRegister)}};
}

Layout smmAccess2() {
  using Record = EFI_SMM_ACCESS2_PROTOCOL;
  // The two flags share the last slot.
  return {"EFI_SMM_ACCESS2_PROTOCOL",
          0,
          sizeof(Record),
          {FIELD(Open), FIELD(Close), FIELD(Lock), FIELD(GetCapabilities),
           {"LockState and OpenState", offsetof(Record, LockState)}}};
}

Layout smmCommunication() {
  using Record = EFI_SMM_COMMUNICATION_PROTOCOL;
  return {"EFI_SMM_COMMUNICATION_PROTOCOL", 0, sizeof(Record), {FIELD(Communicate)}};
}

Layout cpuRegisterAccess() {
  using Record = CPU_REGISTER_ACCESS_PROTOCOL;
  return {"CPU_REGISTER_ACCESS_PROTOCOL",
          0,
          sizeof(Record),
          {FIELD(GetRegisterAddress), FIELD(ReadRegister), FIELD(WriteRegister)}};
}

const sim::PlatformTable* modelTable(const std::string& name) {
  for (const auto& table : sim::platformTables())
    if (table.name == name)
      return &table;
  return nullptr;
}

TEST(ServiceTables, EachMemberOfTheModelSitsWhereTheModulesDeclareIt) {
  const Layout layouts[] = {bootServices(), peiServices(), pcd(), smmBase2(), smst(),
                            smmAccess2(), smmCommunication(), cpuRegisterAccess()};
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.table);
    const sim::PlatformTable* model = modelTable(layout.table);
    ASSERT_NE(model, nullptr) << "the model has no such table";
    EXPECT_EQ(layout.header + model->members.size() * sizeof(VOID*), layout.size)
        << "the model has " << model->members.size() << " members";
    EXPECT_EQ(model->members.size(), layout.fields.size());
    for (std::size_t slot = 0; slot < model->members.size(); ++slot) {
      const std::string& member = model->members[slot];
      std::size_t named = 0;
      for (const Field& field : layout.fields)
        if (field.name == member) {
          ++named;
          EXPECT_EQ(layout.header + slot * sizeof(VOID*), field.offset)
              << member << " is member " << slot << " of the model";
        }
      EXPECT_EQ(named, 1u) << member << " (member " << slot << " of the model) is declared "
                           << named << " times";
    }
  }
  EXPECT_EQ(std::size(layouts), sim::platformTables().size())
      << "a table of the model is not checked";
}

} // namespace
