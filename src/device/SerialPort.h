#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// The serial link to the touch-sensor hardware, on POSIX termios.
//
// The port is opened for exclusive use (TIOCEXCL plus an advisory flock, since
// TIOCEXCL does not stop root), in raw mode at 1,000,000 baud, 8 data bits, no
// parity, 1 stop bit, no flow control, with DTR and RTS raised where the device
// supports modem lines (a pseudo-terminal does not, which is fine). Reads do
// not wait: they return at once with what has arrived, unless the I/O thread
// has switched the port to blocking reads for the time it streams.
//
// Threads: open() and close() are called on the message thread, and never while
// another thread is inside read() or waitForData() (the device stops its I/O
// thread before it closes the port). read() and waitForData() are called on the
// device's I/O thread. write() is called on the I/O, LED and message threads; it
// is serialised by a lock of its own, and close() takes the same lock so that a
// port is never closed under a write. isOpen() may be called from any thread.
class SerialPort {
public:
    SerialPort() = default;
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens and configures the serial device at path, closing any port this
    // object had open first. On failure returns false and sets error to a
    // message such as "Could not open /dev/ttyACM0: Device or resource busy".
    // Message thread.
    bool open(const std::string& path, std::string& error);

    // Releases the port (and its exclusive claim). Does nothing when closed.
    // Message thread.
    void close();

    // Whether a port is open. Any thread.
    bool isOpen() const;

    // Returns at once (see setBlockingReads()): the number of bytes read (> 0),
    // 0 when nothing has arrived, or -1 when the port is not open, has gone
    // away (hang-up, EIO) or failed; errno then tells why. I/O thread.
    int read(std::uint8_t* buffer, int maxBytes);

    // Switches reads between returning at once (the default, off) and waiting
    // for the first byte (on: the descriptor blocks, VMIN 1, VTIME 0). While on,
    // read() sleeps until at least one byte has arrived and then returns what
    // has, saving the poll before each read; a signal delivered to the reading
    // thread makes it return 0. Writes then block too until the port takes
    // the bytes. False when the port is not open or cannot be switched. I/O
    // thread, while it is the only reader.
    bool setBlockingReads(bool on);

    // Waits up to timeoutMs for data or a hang-up. True when read() should be
    // called (data, hang-up, error, or no port open); false on timeout or
    // interruption. I/O thread.
    bool waitForData(int timeoutMs);

    // Writes all length bytes, retrying short and would-block writes, then waits
    // until the output has been transmitted (tcdrain). False on failure, with
    // errno telling why. I/O, LED and message threads.
    bool write(const std::uint8_t* data, int length);

    // Paths of the serial ports a sensor device may be on, in the order they are
    // offered to the user. On Linux: the /dev/serial/by-id links first (sorted),
    // then /dev/ttyACM* and /dev/ttyUSB* (each sorted, numbers in numeric order).
    // Only paths that exist as character devices are listed. Any thread.
    static std::vector<std::string> listCandidatePorts();

private:
    void closeDescriptor();

    std::atomic<int> descriptor{-1};
    std::atomic<bool> blockingReads{false};
    std::string openPath;
    juce::CriticalSection writeLock;
};
