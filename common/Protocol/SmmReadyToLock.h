// The two protocols whose installation announces that SMRAM is about to be locked. Nothing
// calls them: their installation is the signal.
#pragma once

#include "common/Guid.h"

inline constexpr EFI_GUID gEfiDxeSmmReadyToLockProtocolGuid =
    MakeGuid("60FF8964-E906-41D0-AFED-F241E974E08E");
inline constexpr EFI_GUID gEfiSmmReadyToLockProtocolGuid =
    MakeGuid("47B7FA8C-F4BD-4AF6-8200-333086F0D2C8");
