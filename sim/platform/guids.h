// The GUIDs the platform model answers to, in one list. The model keeps this list of its own
// rather than reading the modules' headers on purpose: it is the independent side of every
// comparison, so a GUID mistyped in a module finds nothing here instead of matching itself.
#pragma once

#include <optional>
#include <string>

namespace sim {

struct Guid;

// Protocols and PPIs the modules install.
inline constexpr const char* kBoardHookProtocolGuid = "6B588D7C-C72E-4A78-8858-77E1DA8FC7F7";
inline constexpr const char* kBoardHookPpiGuid = "A0E5A45F-5374-46B3-B51E-D310B2C48AAE";

// Platform protocols the modules look for.
inline constexpr const char* kPcdProtocolGuid = "11B34006-D85B-4D0A-A290-D5A571310EF7";
inline constexpr const char* kCpuRegisterAccessProtocolGuid =
    "0067835F-9A50-433A-8CBB-852078197814";
inline constexpr const char* kSmmBase2ProtocolGuid = "F4CCBFB7-F6E0-47FD-9DD4-10A8F150C191";
inline constexpr const char* kSmmCommunicationProtocolGuid = "C68ED8E2-9DC6-4CBD-9D94-DB65ACC5C332";
inline constexpr const char* kSmmAccess2ProtocolGuid = "C2702B74-800C-4131-8746-8FB5B89CE4AC";

// Events: the ready-to-boot event group, and the protocols whose installation marks
// ready-to-lock in DXE and in SMM.
inline constexpr const char* kReadyToBootGroupGuid = "7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B";
inline constexpr const char* kDxeSmmReadyToLockProtocolGuid =
    "60FF8964-E906-41D0-AFED-F241E974E08E";
inline constexpr const char* kSmmReadyToLockProtocolGuid = "47B7FA8C-F4BD-4AF6-8200-333086F0D2C8";

// The lock box: the SMI handler its messages go to, and the keys of the boot script's copies.
inline constexpr const char* kLockBoxHandlerGuid = "2A3CFEBD-27E8-4D0A-8B79-D688C2A3E1C0";
inline constexpr const char* kBootScriptDataKey = "AEA6B965-DCF5-4311-B4B8-0F12464494D2";
inline constexpr const char* kBootScriptBootTimeKey = "B5AF1D7A-B8CF-4EB3-8925-A820E16B687D";
inline constexpr const char* kBootScriptHeaderKey = "1810AB4A-2314-4DF6-81EB-67C6EC058591";

// The names a firmware engineer knows these GUIDs by, for traces and listings.
struct KnownGuid {
  const char* name;
  const char* guid;
};
inline constexpr KnownGuid kKnownGuids[] = {
    {"BOARD_HOOK_PROTOCOL", kBoardHookProtocolGuid},
    {"BOARD_HOOK_PPI", kBoardHookPpiGuid},
    {"PCD_PROTOCOL", kPcdProtocolGuid},
    {"CPU_REGISTER_ACCESS_PROTOCOL", kCpuRegisterAccessProtocolGuid},
    {"EFI_SMM_BASE2_PROTOCOL", kSmmBase2ProtocolGuid},
    {"EFI_SMM_COMMUNICATION_PROTOCOL", kSmmCommunicationProtocolGuid},
    {"EFI_SMM_ACCESS2_PROTOCOL", kSmmAccess2ProtocolGuid},
    {"EFI_EVENT_GROUP_READY_TO_BOOT", kReadyToBootGroupGuid},
    {"EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL", kDxeSmmReadyToLockProtocolGuid},
    {"EFI_SMM_READY_TO_LOCK_PROTOCOL", kSmmReadyToLockProtocolGuid},
    {"LockBoxHandlerGuid", kLockBoxHandlerGuid},
    {"BootScriptDataKey", kBootScriptDataKey},
    {"BootScriptBootTimeKey", kBootScriptBootTimeKey},
    {"BootScriptHeaderKey", kBootScriptHeaderKey},
};

// The frames a trace gives the notification functions the platform calls, by what they wait
// for: the three signals of the board's boot, and any other event or SMM protocol notification.
struct NotificationFrame {
  const char* name;
  const char* guid;
};
inline constexpr NotificationFrame kNotificationFrames[] = {
    {"DxeSmmReadyToLockNotify", kDxeSmmReadyToLockProtocolGuid},
    {"SmmReadyToLockNotify", kSmmReadyToLockProtocolGuid},
    {"ReadyToBootNotify", kReadyToBootGroupGuid},
};
inline constexpr const char* kOtherEventNotify = "EventNotify";
inline constexpr const char* kOtherSmmNotify = "SmmProtocolNotify";

// The name of a GUID of the list above; none for any other.
std::optional<std::string> guidName(const Guid& guid);
// The name, or the registry form of a GUID the list does not hold.
std::string guidText(const Guid& guid);

} // namespace sim
