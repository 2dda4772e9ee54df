// The device's file as the kernel finds it on the disk.
#include "module.h"
#include "oxalvxd.h"

// Everything the device keeps between calls lives in the VCD's record of the port; its own
// data segment holds only constant tables, so a fresh load has nothing to put back.
static void LoadDataSegment() {}

static const VirtualDeviceImage OxalvxdImage = {
    "oxalvxd.386",   "OXALVXD",    "MMSys Win386 OXALVXD Device (Version 3.x)",
    LoadDataSegment, &OXALVXD_DDB,
};

extern const VirtualDeviceImage* const OxalvxdImagePointer = &OxalvxdImage;
