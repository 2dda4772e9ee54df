// The services that ring-0 code calls by name, reaching the running kernel.
#include <cstdlib>

#include "vmm.h"
#include "win386/win386.h"

using oxal::Win386;

LinearMemoryWindow linearMemoryWindow = {nullptr, 0, -1};
VpicdWindow vpicdWindow = {{nullptr, nullptr}, {0, 0}, nullptr, {}};

void LinearMemoryFault(LINEAR address, uint32_t length) {
    // Outside enhanced mode there is no kernel to call; inside, the kernel's map faults.
    Win386::current().map(address, length);
    std::abort();
}

uint32_t Get_Profile_Decimal_Int(uint32_t defaultValue, const char* section, const char* key) {
    return Win386::current().getProfileDecimalInt(defaultValue, section, key);
}

void Enable_Local_Trapping(VMHANDLE vm, uint16_t port) {
    Win386::current().enableLocalTrapping(vm, port);
}

void Disable_Local_Trapping(VMHANDLE vm, uint16_t port) {
    Win386::current().disableLocalTrapping(vm, port);
}

uint32_t VCD_Get_Version() {
    return Win386::current().vcdVersion();
}

uint32_t VCD_Virtualize_Port(uint32_t comNumber, uint32_t flags, uint32_t clientSize,
                             uint32_t referenceData, const VcdPortProcList* procedures,
                             LINEAR* record) {
    return Win386::current().virtualizePort(comNumber, flags, clientSize, referenceData, procedures,
                                            record);
}

IRQHANDLE vpicdDescriptorRead = 0;

void VpicdFault() {
    // Outside enhanced mode there is no kernel to call (it says so and stops); inside, the
    // descriptor read faults in the kernel's map.
    Win386::current().map(vpicdDescriptorRead, sizeof(uint32_t));
    std::abort();
}

void VPICD_Phys_EOI(IRQHANDLE irq) {
    // A handle found among the known ones or read from linear memory, which faults outside
    // enhanced mode, is the running kernel's: only a null handle asks whether there is one.
    int n = VpicdIrq(irq);
    if (n < 0) [[unlikely]] {
        if (!Win386::running()) VpicdFault();
        return;
    }
    Win386::running()->physEoiIrq(n);
}
