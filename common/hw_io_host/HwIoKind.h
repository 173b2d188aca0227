// The kinds of access the host backend of the hardware facade hands to the simulator. The
// simulator's host runner includes this header too, so both sides read the same codes.
#pragma once

typedef enum {
  HwIoPortRead = 0,
  HwIoPortWrite = 1,
  HwIoMmioRead = 2,
  HwIoMmioWrite = 3,
} HW_IO_KIND;
