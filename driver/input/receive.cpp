// The receive interrupt handler.
#include "oxalmid.h"

void ReceiveInterrupt() {
    // Until the parser is in, the handler only acknowledges its interrupt.
    InPortByte(driverState.iirPort);
    SendEndOfInterrupt();
}
