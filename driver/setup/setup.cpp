// Configuration, installation and removal.
#include "oxalmid.h"

// Until the dialogs exist the configuration dialog cannot be created.
LRESULT RunConfigDialog(HWND) {
    return -1;
}
LRESULT InstallDriver() {
    return DRVCNF_CANCEL;
}
LRESULT RemoveDriver() {
    return DRVCNF_CANCEL;
}
