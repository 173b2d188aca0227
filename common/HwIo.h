// Hardware access facade: the only way module code reaches I/O ports and device registers.
//
// Module code never dereferences a device address; it calls these accessors. The backend is
// picked by the build through the include path: hw_io_board/ performs the accesses with IN/OUT
// and volatile loads and stores (inline, so the images pay nothing for the facade), hw_io_host/
// hands them to the platform simulator. Ordinary RAM is reached by plain pointers.
#pragma once

#include "common/Base.h"

#include "HwIoBackend.h"
