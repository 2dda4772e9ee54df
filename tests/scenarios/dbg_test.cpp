/*
 * Sends one 10242-byte System Exclusive message to an enhanced-mode machine and prints RingCount,
 * RingLostCount and the client's notification count after each 100 ms of virtual time, for three
 * seconds. It checks no figures itself.
 */
#include "scenarios/scenario.h"
#include "oxalvxd.h"
namespace oxal::testing {
TEST(Dbg, X) {
    TestMachine t(kScenarioIni, WindowsMode::Enhanced);
    Machine& m = *t;
    InputClient client(m);
    client.AddBuffer(20000);
    midiInStart(client.handle);
    auto& x = Port(m.win386()->portRecord(0))->ext;
    printf("pollcount %u\n", x.HoldOffPollCount);
    m.pc().line(0)->send(SysEx(10242), m.now());
    for (int i = 0; i < 30; ++i) {
        m.runFor(100 * pc::kMillisecond);
        printf("t=%llu ring %d lost %u notes %zu delivered %llu\n", (unsigned long long)m.now()/1000000, x.RingCount, x.RingLostCount, client.notes.size(), (unsigned long long)m.win386()->vm(m.win386()->systemVm()).delivered);
    }
}
}
