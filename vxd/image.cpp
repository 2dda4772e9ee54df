// Until the virtual device is built, its disk holds no such file.
#include "module.h"

extern const VirtualDeviceImage* const OxalvxdImagePointer = nullptr;
