#include "far_end.h"

// The terminal settings go through termios2 (TCGETS2/TCSETS2), the one interface that takes any
// rate; <termios.h> would clash with its definitions, so this file does without it.
#include <asm/termbits.h>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace oxal::host {

namespace {

std::string Errno(int e = errno) {
    return std::strerror(e);
}

// A terminal that was hung up answers a read with nothing and a write with EIO, whichever comes
// first; either way the device is gone (a USB adapter pulled out) or its line dropped.
std::string HungUp(const std::string& name) {
    return name + " hung up (the device is gone or its line dropped)";
}

double MonotonicSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Waits for `events` on fd, asking `stop` after every signal and every tenth of a second, for at
// most `limit` seconds (negative: no limit). Answers the revents, 0 on the limit, -1 when
// stopped, -2 on a poll failure (errno set).
int WaitFor(int fd, short events, const std::function<bool()>& stop, double limit) {
    double until = limit < 0 ? 0 : MonotonicSeconds() + limit;
    for (;;) {
        if (stop && stop()) return -1;
        int timeout = 100;
        if (limit >= 0) {
            double left = until - MonotonicSeconds();
            if (left <= 0) return 0;
            timeout = std::min(timeout, static_cast<int>(left * 1000) + 1);
        }
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, timeout);
        if (r < 0 && errno != EINTR) return -2;
        if (r > 0) return p.revents;
    }
}

// The rates that have a code of their own; any other goes as BOTHER with the number.
struct StandardRate {
    unsigned rate;
    unsigned code;
};
constexpr StandardRate kStandardRates[] = {
    {50, B50},       {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},     {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800},
};

unsigned RateOfCode(unsigned code) {
    for (const auto& s : kStandardRates)
        if (s.code == code) return s.rate;
    return 0;
}

// What the host has set, in the form LineFormat::text uses.
std::string Describe(const termios2& t) {
    unsigned rate = (t.c_cflag & CBAUD) == BOTHER ? t.c_ospeed : RateOfCode(t.c_cflag & CBAUD);
    int bits = (t.c_cflag & CSIZE) == CS5   ? 5
               : (t.c_cflag & CSIZE) == CS6 ? 6
               : (t.c_cflag & CSIZE) == CS7 ? 7
                                            : 8;
    char parity = 'N';
    if (t.c_cflag & PARENB) {
        if (t.c_cflag & CMSPAR)
            parity = (t.c_cflag & PARODD) ? 'M' : 'S';
        else
            parity = (t.c_cflag & PARODD) ? 'O' : 'E';
    }
    const char* stop = (t.c_cflag & CSTOPB) ? (bits == 5 ? "1.5" : "2") : "1";
    char b[64];
    std::snprintf(b, sizeof b, "%u baud %d%c%s", rate, bits, parity, stop);
    return b;
}

// A terminal's settings made raw: no echo, no translation, no signals, no flow control, the
// modem lines ignored, and a read that answers as soon as one byte is there (so that a read of
// nothing means hang-up, never "no data yet").
void MakeRaw(termios2& t) {
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY | INPCK | IGNPAR | IUCLC | IMAXBEL);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

// Sets the character format and rate of `format` into t.
void SetFormatInto(termios2& t, const LineFormat& format) {
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CBAUD |
                                        (CBAUD << IBSHIFT));
    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    t.c_cflag |= kSizes[format.dataBits() - 5];
    switch (format.parity()) {
        case 'O':
            t.c_cflag |= PARENB | PARODD;
            break;
        case 'E':
            t.c_cflag |= PARENB;
            break;
        case 'M':
            t.c_cflag |= PARENB | CMSPAR | PARODD;
            break;
        case 'S':
            t.c_cflag |= PARENB | CMSPAR;
            break;
        default:
            break;
    }
    // CSTOPB with five data bits is one and a half stop bits, as on the UART.
    if (format.stopHalfBits() != 2) t.c_cflag |= CSTOPB;
    double rate = format.rate();
    unsigned whole = static_cast<unsigned>(std::lround(rate));
    unsigned code = BOTHER;
    if (std::fabs(rate - whole) < 1e-9)
        for (const auto& s : kStandardRates)
            if (s.rate == whole) code = s.code;
    t.c_cflag |= code | (code << IBSHIFT);
    t.c_ospeed = t.c_ispeed = whole;
}

// The serial devices open now, put back by an exit handler if the command leaves without
// closing them (std::exit from somewhere deep, say).
std::vector<FarEnd*>& OpenDevices() {
    static std::vector<FarEnd*> devices;
    return devices;
}

void CloseOpenDevices() {
    // close() takes each one out of the list.
    while (!OpenDevices().empty()) OpenDevices().back()->close();
}

class SerialDevice final : public FarEnd {
public:
    SerialDevice(std::string path, int fd, const termios2& saved)
        : FarEnd(Kind::SerialDevice, std::move(path), fd), saved_(saved) {
        static bool registered = false;
        if (!registered) {
            std::atexit(CloseOpenDevices);
            registered = true;
        }
        OpenDevices().push_back(this);
    }
    ~SerialDevice() override { close(); }

    std::string setFormat(const LineFormat& format) override {
        termios2 t = saved_;
        MakeRaw(t);
        SetFormatInto(t, format);
        if (::ioctl(fd_, TCSETS2, &t) != 0)
            return name_ + " cannot take " + format.text() + ": " + Errno();
        changed_ = true;
        termios2 got{};
        if (::ioctl(fd_, TCGETS2, &got) != 0)
            return name_ + ": cannot read its settings back: " + Errno();
        // A driver sets what it can and says so in what it answers.
        tcflag_t mask = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;
        unsigned rate =
            (got.c_cflag & CBAUD) == BOTHER ? got.c_ospeed : RateOfCode(got.c_cflag & CBAUD);
        double wanted = format.rate();
        bool rateOk = std::fabs(rate - wanted) <= wanted * 0.02;  // what a UART tolerates
        if ((got.c_cflag & mask) != (t.c_cflag & mask) || !rateOk)
            return name_ + " cannot take " + format.text() + ": the host set " + Describe(got);
        characterSeconds_ =
            (1.0 + format.dataBits() + (format.parity() != 'N') + format.stopHalfBits() / 2.0) /
            wanted;
        return "";
    }

    void close() override {
        if (fd_ < 0) return;
        if (changed_) {
            // Let what the device still holds leave at this run's rate before the old settings
            // come back; a device that no longer sends is not waited for long.
            int queued = 0;
            if (::ioctl(fd_, TIOCOUTQ, &queued) == 0 && queued > 0) {
                double until =
                    MonotonicSeconds() + std::min(5.0, queued * characterSeconds_ * 2 + 0.2);
                while (::ioctl(fd_, TIOCOUTQ, &queued) == 0 && queued > 0 &&
                       MonotonicSeconds() < until)
                    ::usleep(1000);
            }
            ::ioctl(fd_, TCSETS2, &saved_);
        }
        ::close(fd_);
        fd_ = -1;
        auto& open = OpenDevices();
        for (auto it = open.begin(); it != open.end(); ++it)
            if (*it == this) {
                open.erase(it);
                break;
            }
    }

private:
    termios2 saved_;
    bool changed_ = false;
    double characterSeconds_ = 0.001;
};

class PseudoTerminal final : public FarEnd {
public:
    PseudoTerminal(std::string otherSide, int master)
        : FarEnd(Kind::PseudoTerminal, std::move(otherSide), master) {}
    ~PseudoTerminal() override { close(); }

    std::string waitForPeer(const std::function<bool()>& stop) override {
        // While no program has the other side open, the master reports a hang-up, at once and
        // every time it is asked: nothing wakes a waiter when a program opens it, so look again
        // every 5 ms. A program that wrote and closed again before the look (`echo ... >` the
        // other side) leaves its bytes to read beside the hang-up: it came, and they are its.
        for (;;) {
            if (stop && stop()) return "stopped";
            pollfd p{fd_, POLLIN, 0};
            int r = ::poll(&p, 1, 0);
            if (r < 0 && errno != EINTR) return "the pseudo-terminal " + name_ + ": " + Errno();
            if (r == 0 || (r > 0 && (!(p.revents & POLLHUP) || (p.revents & POLLIN)))) return "";
            ::poll(nullptr, 0, 5);
        }
    }

    std::string setFormat(const LineFormat& format) override {
        termios2 t{};
        if (::ioctl(fd_, TCGETS2, &t) != 0) return "the pseudo-terminal: " + Errno();
        MakeRaw(t);
        SetFormatInto(t, format);
        if (::ioctl(fd_, TCSETS2, &t) != 0)
            return "the pseudo-terminal cannot take " + format.text() + ": " + Errno();
        return "";
    }

    void close() override {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
};

class TcpSocket final : public FarEnd {
public:
    // A client: `addresses` are tried in turn by waitForPeer.
    TcpSocket(std::string name, addrinfo* addresses)
        : FarEnd(Kind::TcpClient, std::move(name), -1), addresses_(addresses) {}
    // A listener on `listening`.
    TcpSocket(std::string name, int listening)
        : FarEnd(Kind::TcpListener, std::move(name), -1), listening_(listening) {}
    ~TcpSocket() override {
        close();
        if (addresses_) ::freeaddrinfo(addresses_);
    }

    std::string waitForPeer(const std::function<bool()>& stop) override {
        return kind_ == Kind::TcpClient ? connect(stop) : accept(stop);
    }

    void close() override {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        if (listening_ >= 0) ::close(listening_);
        listening_ = -1;
    }

private:
    std::string connect(const std::function<bool()>& stop) {
        std::string last = "no address";
        for (addrinfo* a = addresses_; a; a = a->ai_next) {
            int s = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                             a->ai_protocol);
            if (s < 0) {
                last = Errno();
                continue;
            }
            int r = ::connect(s, a->ai_addr, a->ai_addrlen);
            if (r != 0 && errno == EINPROGRESS) {
                int w = WaitFor(s, POLLOUT, stop, 10.0);
                if (w == -1) {
                    ::close(s);
                    return "stopped";
                }
                int error = 0;
                socklen_t length = sizeof error;
                if (w == 0)
                    error = ETIMEDOUT;
                else if (w < 0)
                    error = errno;
                else
                    ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length);
                r = error ? -1 : 0;
                errno = error;
            }
            if (r == 0) {
                fd_ = s;
                NoDelay(fd_);
                return "";
            }
            last = Errno();
            ::close(s);
        }
        return "cannot connect to " + name_ + ": " + last;
    }

    std::string accept(const std::function<bool()>& stop) {
        for (;;) {
            int r = WaitFor(listening_, POLLIN, stop, -1);
            if (r == -1) return "stopped";
            if (r == -2) return "listening on " + name_ + ": " + Errno();
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            int s = ::accept4(listening_, reinterpret_cast<sockaddr*>(&peer), &length,
                              SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (s < 0) {
                if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
                return "listening on " + name_ + ": " + Errno();
            }
            // One far end: later callers are refused.
            ::close(listening_);
            listening_ = -1;
            fd_ = s;
            NoDelay(fd_);
            name_ = AddressText(reinterpret_cast<sockaddr*>(&peer), length);
            return "";
        }
    }

public:
    static void NoDelay(int s) {
        int one = 1;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    static std::string AddressText(const sockaddr* a, socklen_t length) {
        char host[NI_MAXHOST], port[NI_MAXSERV];
        if (::getnameinfo(a, length, host, sizeof host, port, sizeof port,
                          NI_NUMERICHOST | NI_NUMERICSERV) != 0)
            return "?";
        std::string h = host;
        if (h.find(':') != std::string::npos) h = "[" + h + "]";
        return h + ":" + port;
    }

private:
    addrinfo* addresses_ = nullptr;
    int listening_ = -1;
};

// Splits [HOST:]PORT; answers false when it is not of that form. `needHost`: HOST:PORT only.
bool SplitHostPort(const std::string& text, bool needHost, std::string& host, std::string& port) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        if (needHost) return false;
        host.clear();
        port = text;
    } else {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        if (host.empty()) return false;
    }
    if (port.empty() || port.size() > 5) return false;
    for (char c : port)
        if (c < '0' || c > '9') return false;
    return std::stoul(port) <= 65535;
}

}  // namespace

double LineFormat::rate() const {
    return 115200.0 / (divisor ? divisor : 65536);
}

char LineFormat::parity() const {
    if (!(lcr & 0x08)) return 'N';
    if (lcr & 0x20) return (lcr & 0x10) ? 'S' : 'M';
    return (lcr & 0x10) ? 'E' : 'O';
}

int LineFormat::stopHalfBits() const {
    if (!(lcr & 0x04)) return 2;
    return dataBits() == 5 ? 3 : 4;
}

std::string LineFormat::text() const {
    char b[64];
    double r = rate();
    const char* stop = stopHalfBits() == 2 ? "1" : stopHalfBits() == 3 ? "1.5" : "2";
    if (std::fabs(r - std::lround(r)) < 1e-9)
        std::snprintf(b, sizeof b, "%ld baud %d%c%s", std::lround(r), dataBits(), parity(), stop);
    else
        std::snprintf(b, sizeof b, "%.2f baud %d%c%s", r, dataBits(), parity(), stop);
    return b;
}

FarEnd::~FarEnd() = default;

std::string FarEnd::waitForPeer(const std::function<bool()>&) {
    return "";
}

std::string FarEnd::setFormat(const LineFormat&) {
    return "";
}

void FarEnd::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

long FarEnd::write(const uint8_t* bytes, size_t count, std::string& error) {
    if (fd_ < 0) {
        error = name_ + " is closed";
        return -1;
    }
    bool socket = kind_ == Kind::TcpClient || kind_ == Kind::TcpListener;
    for (;;) {
        ssize_t n = socket ? ::send(fd_, bytes, count, MSG_NOSIGNAL) : ::write(fd_, bytes, count);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        if (kind_ == Kind::PseudoTerminal && errno == EIO)
            error = "the other side of the pseudo-terminal " + name_ + " was closed";
        else if (kind_ == Kind::SerialDevice && errno == EIO)
            error = HungUp(name_);
        else if (socket && (errno == EPIPE || errno == ECONNRESET))
            error = name_ + " closed the connection";
        else
            error = name_ + ": " + Errno();
        return -1;
    }
}

long FarEnd::read(uint8_t* bytes, size_t capacity, std::string& error) {
    if (fd_ < 0) {
        error = name_ + " is closed";
        return -1;
    }
    bool socket = kind_ == Kind::TcpClient || kind_ == Kind::TcpListener;
    for (;;) {
        ssize_t n = socket ? ::recv(fd_, bytes, capacity, 0) : ::read(fd_, bytes, capacity);
        if (n > 0) return static_cast<long>(n);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        if (n == 0)
            error = socket ? name_ + " closed the connection" : HungUp(name_);
        else if (kind_ == Kind::SerialDevice && errno == EIO)
            error = HungUp(name_);
        else if (kind_ == Kind::PseudoTerminal && errno == EIO)
            error = "the other side of the pseudo-terminal " + name_ + " was closed";
        else if (socket && errno == ECONNRESET)
            error = name_ + " closed the connection";
        else
            error = name_ + ": " + Errno();
        return -1;
    }
}

std::unique_ptr<FarEnd> OpenSerialDevice(const std::string& path, std::string& error,
                                         bool& badInput) {
    badInput = false;
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        badInput = e == ENOENT || e == ENOTDIR || e == EACCES || e == EISDIR;
        error = path + ": " + Errno(e);
        return nullptr;
    }
    termios2 saved{};
    if (::ioctl(fd, TCGETS2, &saved) != 0) {
        int e = errno;
        ::close(fd);
        badInput = e == ENOTTY;
        error = path + (e == ENOTTY ? ": not a serial device (not a terminal)" : ": " + Errno(e));
        return nullptr;
    }
    // One program on a line at a time: two runs would mix their bytes, and the one that ended
    // last would put back the settings the other had made. The lock is the one serial terminal
    // programs take, and goes with the descriptor.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        ::close(fd);
        error = path + " is in use: another program holds it";
        return nullptr;
    }
    return std::make_unique<SerialDevice>(path, fd, saved);
}

std::unique_ptr<FarEnd> CreatePseudoTerminal(std::string& error) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    char name[128];
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
        ::ptsname_r(master, name, sizeof name) != 0) {
        error = "cannot create a pseudo-terminal: " + Errno();
        if (master >= 0) ::close(master);
        return nullptr;
    }
    auto pty = std::make_unique<PseudoTerminal>(name, master);
    // Raw before anyone opens it, so that nothing is echoed or translated, whatever arrives
    // first.
    std::string e = pty->setFormat(LineFormat{});
    if (!e.empty()) {
        error = e;
        return nullptr;
    }
    // Opening and closing the other side once makes the master report a hang-up until a
    // program opens it, which is how waitForPeer sees one come.
    int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        error = std::string("cannot open ") + name + ": " + Errno();
        return nullptr;
    }
    ::close(slave);
    return pty;
}

std::unique_ptr<FarEnd> ConnectTcp(const std::string& hostPort, std::string& error,
                                   bool& badInput) {
    std::string host, port;
    badInput = false;
    if (!SplitHostPort(hostPort, true, host, port) || std::stoul(port) == 0) {
        error = hostPort + ": not HOST:PORT (a port from 1 to 65535)";
        badInput = true;
        return nullptr;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    int r = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &addresses);
    if (r != 0) {
        error = hostPort + ": " + ::gai_strerror(r);
        badInput = r == EAI_NONAME;
        return nullptr;
    }
    return std::make_unique<TcpSocket>(hostPort, addresses);
}

std::unique_ptr<FarEnd> ListenTcp(const std::string& where, std::string& error, bool& badInput) {
    std::string host, port;
    badInput = false;
    if (!SplitHostPort(where, false, host, port)) {
        error = where + ": not PORT or HOST:PORT (a port from 0 to 65535)";
        badInput = true;
        return nullptr;
    }
    // Only this machine can reach a listener unless the user names an interface.
    if (host.empty()) host = "127.0.0.1";
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* addresses = nullptr;
    int r = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &addresses);
    if (r != 0) {
        error = where + ": " + ::gai_strerror(r);
        badInput = r == EAI_NONAME;
        return nullptr;
    }
    std::string last = "no address";
    for (addrinfo* a = addresses; a; a = a->ai_next) {
        int s =
            ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0) {
            last = Errno();
            continue;
        }
        int one = 1;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(s, a->ai_addr, a->ai_addrlen) != 0 || ::listen(s, 1) != 0) {
            last = Errno();
            ::close(s);
            continue;
        }
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        ::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &length);
        ::freeaddrinfo(addresses);
        return std::make_unique<TcpSocket>(
            TcpSocket::AddressText(reinterpret_cast<sockaddr*>(&bound), length), s);
    }
    ::freeaddrinfo(addresses);
    error = "cannot listen on " + where + ": " + last;
    return nullptr;
}

}  // namespace oxal::host
