// KERNEL's file functions: OpenFile with its OFSTRUCT, and the handle-based _l functions.
// Buffers are addresses the code can use (a far pointer already mapped with MapFarPointer).
#pragma once
#include "win16.h"

constexpr uint16_t OFS_MAXPATHNAME = 128;

#pragma pack(push, 1)
struct OFSTRUCT {
    BYTE cBytes;      // size of the record
    BYTE fFixedDisk;  // nonzero when the file is on a fixed disk
    UINT nErrCode;    // the DOS error code when the open failed
    BYTE reserved[4];
    char szPathName[OFS_MAXPATHNAME];  // the fully qualified path of the file
};
#pragma pack(pop)

// Access
constexpr UINT OF_READ = 0x0000;
constexpr UINT OF_WRITE = 0x0001;
constexpr UINT OF_READWRITE = 0x0002;
// Sharing
constexpr UINT OF_SHARE_COMPAT = 0x0000;
constexpr UINT OF_SHARE_EXCLUSIVE = 0x0010;
constexpr UINT OF_SHARE_DENY_WRITE = 0x0020;
constexpr UINT OF_SHARE_DENY_READ = 0x0030;
constexpr UINT OF_SHARE_DENY_NONE = 0x0040;
// Actions
constexpr UINT OF_PARSE = 0x0100;
constexpr UINT OF_DELETE = 0x0200;
constexpr UINT OF_VERIFY = 0x0400;
constexpr UINT OF_CANCEL = 0x0800;
constexpr UINT OF_CREATE = 0x1000;
constexpr UINT OF_PROMPT = 0x2000;
constexpr UINT OF_EXIST = 0x4000;
constexpr UINT OF_REOPEN = 0x8000;

constexpr HFILE HFILE_ERROR = -1;

// Origins of _llseek
constexpr int16_t SEEK_FROM_START = 0;
constexpr int16_t SEEK_FROM_CURRENT = 1;
constexpr int16_t SEEK_FROM_END = 2;

HFILE OpenFile(const char* fileName, OFSTRUCT* reOpenBuff, UINT style);
LONG _llseek(HFILE file, LONG offset, int16_t origin);
// Both answer the number of bytes moved, or (UINT)HFILE_ERROR.
UINT _lread(HFILE file, void* buffer, UINT bytes);
UINT _lwrite(HFILE file, const void* buffer, UINT bytes);
HFILE _lclose(HFILE file);
