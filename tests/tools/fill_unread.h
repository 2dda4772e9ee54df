// Filling a pseudo-terminal until it takes no more, for the tests of a far end that never reads.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace oxal::testing {

// Fills what `reader`, one side of a pseudo-terminal, holds unread from `writer`, the other, until
// it takes no more: the line discipline's buffer full (it keeps 4095 bytes), and the buffer
// behind it, which nothing empties then. Answers false if that never came.
inline bool FillUnread(int writer, int reader) {
    std::vector<uint8_t> filler(4096, 0x55);
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until;) {
        while (write(writer, filler.data(), filler.size()) > 0) {
        }
        if (errno != EAGAIN) return false;
        int waiting = 0;
        if (ioctl(reader, FIONREAD, &waiting) == 0 && waiting >= 4095) {
            // What the discipline took meanwhile left room behind it.
            while (write(writer, filler.data(), filler.size()) > 0) {
            }
            return errno == EAGAIN;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

}  // namespace oxal::testing
