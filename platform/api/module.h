// What the loaders find in a deliverable's image: its names, its exported entry points and the
// hook that gives its static data the values the image file holds.
#pragma once
#include "win16.h"

struct ModuleResources;  // dialog templates, string table and version resource

// An installable driver library for the multimedia system.
struct InstallableDriverImage {
    const char* fileName;     // as named in SYSTEM.INI, e.g. "oxalmid.drv"
    const char* moduleName;   // "OXALMID"
    const char* description;  // the module description
    void (*loadDataSegment)();
    // The library's start-up code: instance handle, data segment, heap size, command line.
    UINT (*libEntry)(HINSTANCE instance, WORD dataSegment, WORD heapSize, const char* cmdLine);
    LRESULT (*driverProc)(DWORD driverId, HDRVR driver, UINT message, LPARAM p1, LPARAM p2);
    DWORD (*modMessage)(UINT deviceId, UINT message, DWORD user, DWORD p1, DWORD p2);
    DWORD (*midMessage)(UINT deviceId, UINT message, DWORD user, DWORD p1, DWORD p2);
    void (*wep)(int16_t);
    const ModuleResources* resources;
};

// A virtual device for the enhanced-mode kernel. The descriptor block is the device's own
// record; the kernel reads it through the loader's fixups.
struct VirtualDeviceImage {
    const char* fileName;     // as named on a device= line, e.g. "oxalvxd.386"
    const char* moduleName;   // "OXALVXD"
    const char* description;  // the module description
    void (*loadDataSegment)();
    const void* descriptorBlock;  // the exported DDB
};
