// EFI_GUID, and a compile-time way to write one in its registry form.
#pragma once

#include "common/Base.h"

typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;

static_assert(sizeof(EFI_GUID) == 16, "EFI_GUID is 16 bytes");
static_assert(offsetof(EFI_GUID, Data2) == 4 && offsetof(EFI_GUID, Data3) == 6 &&
                  offsetof(EFI_GUID, Data4) == 8,
              "EFI_GUID field offsets");

namespace GuidDetail {
// Not constexpr: reaching it while a GUID is evaluated at compile time stops the build there.
void MalformedGuidText(const char* Reason);

consteval UINT32 HexDigit(char C) {
  if (C >= '0' && C <= '9')
    return (UINT32)(C - '0');
  if (C >= 'a' && C <= 'f')
    return (UINT32)(C - 'a' + 10);
  if (C >= 'A' && C <= 'F')
    return (UINT32)(C - 'A' + 10);
  MalformedGuidText("not a hexadecimal digit");
  return 0;
}

consteval UINT32 Hex(const char* Text, int Digits) {
  UINT32 Value = 0;
  for (int Index = 0; Index < Digits; Index++)
    Value = (Value << 4) | HexDigit(Text[Index]);
  return Value;
}
} // namespace GuidDetail

// MakeGuid("6B588D7C-C72E-4A78-8858-77E1DA8FC7F7"): the first three groups are stored
// little-endian by the struct's integer fields, the last eight bytes in the order written.
consteval EFI_GUID MakeGuid(const char (&Text)[37]) {
  if (Text[8] != '-' || Text[13] != '-' || Text[18] != '-' || Text[23] != '-')
    GuidDetail::MalformedGuidText("a GUID reads XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX");
  EFI_GUID Guid = {GuidDetail::Hex(Text, 8), (UINT16)GuidDetail::Hex(Text + 9, 4),
                   (UINT16)GuidDetail::Hex(Text + 14, 4), {}};
  Guid.Data4[0] = (UINT8)GuidDetail::Hex(Text + 19, 2);
  Guid.Data4[1] = (UINT8)GuidDetail::Hex(Text + 21, 2);
  for (int Index = 0; Index < 6; Index++)
    Guid.Data4[2 + Index] = (UINT8)GuidDetail::Hex(Text + 24 + 2 * Index, 2);
  return Guid;
}
