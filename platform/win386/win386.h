// The enhanced-mode kernel: the VMM with its virtual machines, the VCD and the VPICD.
#pragma once
#include <memory>

#include "execution.h"

namespace oxal {

class Machine;

class Win386 {
public:
    // Starts the kernel on the machine: loads the virtual devices named in [386Enh] and sends
    // them Sys_Critical_Init, then creates the System VM and a second VM.
    static std::unique_ptr<Win386> boot(Machine& machine);
    virtual ~Win386() = default;
    // The processor as code in the System VM sees it.
    virtual std::unique_ptr<Execution> systemVmExecution() = 0;
};

}  // namespace oxal
