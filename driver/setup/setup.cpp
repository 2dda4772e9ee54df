// Configuration, installation and removal.
#include "module.h"
#include "oxalmid.h"

struct ModuleResources {
    int unused;
};
extern const ModuleResources OxalmidResources = {0};

// Until the dialogs exist the configuration dialog cannot be created.
LRESULT RunConfigDialog(HWND) { return -1; }
LRESULT InstallDriver() { return DRVCNF_CANCEL; }
LRESULT RemoveDriver() { return DRVCNF_CANCEL; }
