// Real far ends of the simulated serial line: a host serial device, a pseudo-terminal that oxal
// creates, and a TCP connection (as client or as listener). Each is a non-blocking file
// descriptor that raw bytes cross both ways; nothing here knows about the machine or its clock.
//
// A serial device is set raw at the rate and format of the simulated UART and put back as it was
// when it is closed, on every way out of the command (the destructor, and an exit handler for a
// path that never unwinds).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace oxal::host {

// The character format that the simulated UART's divisor latch and line control register give.
struct LineFormat {
    uint16_t divisor = 12;  // 0 means 65536, as on the chip
    uint8_t lcr = 0x03;

    double rate() const;  // 115200 / divisor
    int dataBits() const { return 5 + (lcr & 3); }
    // 'N' none, 'O' odd, 'E' even, 'M' mark (always 1), 'S' space (always 0).
    char parity() const;
    // Stop bits in halves: 2 (one), 3 (one and a half: five data bits), 4 (two).
    int stopHalfBits() const;
    // "38400 baud 8N1", "23040 baud 7E1.5".
    std::string text() const;
};

class FarEnd {
public:
    enum class Kind { SerialDevice, PseudoTerminal, TcpClient, TcpListener };

    virtual ~FarEnd();
    FarEnd(const FarEnd&) = delete;
    FarEnd& operator=(const FarEnd&) = delete;

    Kind kind() const { return kind_; }
    // How messages name it: "/dev/ttyUSB0", "the pseudo-terminal /dev/pts/4",
    // "127.0.0.1:5000".
    const std::string& name() const { return name_; }
    // The descriptor to poll; -1 once closed (and, for a listener, until a peer is accepted).
    int fd() const { return fd_; }

    // Waits until the other side is there: a program has opened the pseudo-terminal's other
    // side, a client has connected to the listener. Other far ends are there from the start.
    // Answers an error text, or empty; `stop` is asked whenever a signal or a tenth of a second
    // has passed and ends the wait (answering "stopped") when it answers true.
    virtual std::string waitForPeer(const std::function<bool()>& stop);

    // Sets the host's side to the UART's rate and format: the device's settings for a serial
    // device, nothing for a socket. A pseudo-terminal takes them too, for the program on its
    // other side to read. Answers an error text naming what the host could not set, or empty.
    virtual std::string setFormat(const LineFormat& format);

    // Writes what the host takes now. Answers the count written (0: try again when the
    // descriptor is writable), or -1 with `error` set when the far end is gone.
    long write(const uint8_t* bytes, size_t count, std::string& error);
    // Reads what is there. Answers the count read (0: nothing now), or -1 with `error` set when
    // the far end has closed or failed.
    long read(uint8_t* bytes, size_t capacity, std::string& error);

    // Puts back what was changed and closes. Waits (a bounded time) for a serial device to send
    // what it still holds, so that the last bytes leave at the run's rate. Safe to call again.
    virtual void close();

protected:
    FarEnd(Kind kind, std::string name, int fd) : kind_(kind), name_(std::move(name)), fd_(fd) {}
    Kind kind_;
    std::string name_;
    int fd_ = -1;
};

// Each answers null with a one-line reason in `error` on failure; `badInput` is set when the
// reason is the value the user gave (no such device, not a terminal, not HOST:PORT).

// A host serial device by path: opened without becoming the controlling terminal, its settings
// saved for close(). Nothing is set until setFormat.
std::unique_ptr<FarEnd> OpenSerialDevice(const std::string& path, std::string& error,
                                         bool& badInput);
// A new pseudo-terminal, raw; name() holds the path of the side another program opens.
std::unique_ptr<FarEnd> CreatePseudoTerminal(std::string& error);
// A connection to HOST:PORT ([V6ADDR]:PORT for a literal IPv6 address).
std::unique_ptr<FarEnd> ConnectTcp(const std::string& hostPort, std::string& error, bool& badInput);
// A socket listening on [HOST:]PORT, the loopback interface when no host is given; port 0
// takes a free one. name() says where it listens; waitForPeer accepts one connection and stops
// listening.
std::unique_ptr<FarEnd> ListenTcp(const std::string& where, std::string& error, bool& badInput);

}  // namespace oxal::host
